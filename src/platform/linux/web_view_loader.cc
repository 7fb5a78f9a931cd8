#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/linux/web_view.h"

namespace tavilon {

Result<WebViewFactory> load_web_view_module() {
  char exe[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return Error{std::string("cannot find the program's folder: ") + strerror(errno)};
  std::string path(exe, static_cast<size_t>(n));
  path = path.substr(0, path.rfind('/') + 1) + kWebViewModule;

  // Bound at once, so that a missing symbol is an error here rather than a crash later. WebKit
  // registers types and threads that cannot be unloaded, so the handle is never closed.
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) return Error{dlerror()};
  void* make = dlsym(module, kWebViewFactory);
  if (!make) {
    const char* error = dlerror();
    return Error{error ? error : path + ": no " + kWebViewFactory};
  }
  return reinterpret_cast<WebViewFactory>(make);
}

}  // namespace tavilon
