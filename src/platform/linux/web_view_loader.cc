#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/linux/web_view.h"

// Where an installed program's modules live, relative to its own folder; the build sets it from
// the install folders.
#ifndef TAVILON_MODULE_DIR
#define TAVILON_MODULE_DIR "../lib/tavilon/modules"
#endif

namespace tavilon {

Result<WindowFactory> load_web_view_module() {
  char exe[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return Error{std::string("cannot find the program's folder: ") + strerror(errno)};
  std::string folder(exe, static_cast<size_t>(n));
  folder.resize(folder.rfind('/') + 1);

  // Beside the program in the build folder, in the module folder once installed. A module that
  // is there but does not load is the answer; only a missing one sends the search on.
  const std::string candidates[] = {folder + kWebViewModule,
                                    folder + TAVILON_MODULE_DIR "/" + kWebViewModule};
  std::string missing;
  for (const std::string& path : candidates) {
    // Bound at once, so that a missing symbol is an error here rather than a crash later.
    // WebKit registers types and threads that cannot be unloaded, so the handle is never closed.
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) {
      const std::string error = dlerror();
      if (access(path.c_str(), F_OK) == 0) return Error{error};
      missing += (missing.empty() ? "" : "; ") + error;
      continue;
    }
    void* make = dlsym(module, kWindowFactory);
    if (!make) {
      const char* error = dlerror();
      return Error{error ? error : path + ": no " + kWindowFactory};
    }
    return reinterpret_cast<WindowFactory>(make);
  }
  return Error{missing};
}

}  // namespace tavilon
