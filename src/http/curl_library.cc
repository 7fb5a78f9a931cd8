/*
 * Opens libcurl at run time through the dynamic loader, binds each entry point the program calls
 * into a CurlLibrary table, and runs libcurl's global set-up once. curl_library keeps that result
 * in a function-local static, so the first caller on any thread loads it and every later caller
 * gets the same table or the same error. A loaded library is never closed. CurlEasy::open takes
 * each new handle from that table.
 */
#include "http/curl_library.h"

#include <dlfcn.h>

#include <string>

namespace tavilon {

namespace {

// Looks `name` up; the first name not found goes to `missing`.
template <typename F>
void bind(void* lib, const char* name, F& out, std::string& missing) {
  // dlsym returns void*, cast to the function pointer type; null means the name was not found.
  out = reinterpret_cast<F>(dlsym(lib, name));
  // Only the first absent name is kept, so the error names one symbol even when several are
  // missing.
  if (!out && missing.empty()) missing = name;
}

}  // namespace

Result<CurlLibrary> load_curl_library(const char* soname) {
  void* lib = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!lib) return Error{dlerror()};
  CurlLibrary c{};
  std::string missing;
  bind(lib, "curl_easy_init", c.easy_init, missing);
  bind(lib, "curl_easy_cleanup", c.easy_cleanup, missing);
  bind(lib, "curl_easy_reset", c.easy_reset, missing);
  bind(lib, "curl_easy_setopt", c.easy_setopt, missing);
  bind(lib, "curl_easy_getinfo", c.easy_getinfo, missing);
  bind(lib, "curl_easy_perform", c.easy_perform, missing);
  bind(lib, "curl_easy_strerror", c.easy_strerror, missing);
  bind(lib, "curl_slist_append", c.slist_append, missing);
  bind(lib, "curl_slist_free_all", c.slist_free_all, missing);
  bind(lib, "curl_url", c.url, missing);
  bind(lib, "curl_url_cleanup", c.url_cleanup, missing);
  bind(lib, "curl_url_set", c.url_set, missing);
  bind(lib, "curl_url_get", c.url_get, missing);
  bind(lib, "curl_free", c.free, missing);
  // Bound like the others but kept out of the table, since only this load calls it.
  decltype(&::curl_global_init) global_init = nullptr;
  bind(lib, "curl_global_init", global_init, missing);
  // Any missing symbol unloads the library and fails the whole load; a partly bound table is never
  // returned.
  if (!missing.empty()) {
    dlclose(lib);
    return Error{std::string(soname) + ": no " + missing};
  }
  // Done here, once, rather than implicitly by the first curl_easy_init of each thread: not
  // every libcurl build makes that first set-up safe on two threads at once.
  if (const CURLcode code = global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
    // The message is built before dlclose, because easy_strerror lives in the library being
    // unloaded.
    std::string text = std::string(soname) + ": " + c.easy_strerror(code);
    dlclose(lib);
    return Error{text};
  }
  return c;
}

Result<const CurlLibrary*> curl_library() {
  // A function-local static is initialised once even with concurrent callers. A failed load is
  // kept too and never retried.
  static const Result<CurlLibrary> loaded = load_curl_library("libcurl.so.4");
  if (!loaded.ok()) return Error{loaded.error()};
  return &*loaded;
}

Result<CurlEasy> CurlEasy::open() {
  const auto lib = curl_library();
  if (!lib.ok()) return Error{lib.error()};
  CURL* handle = (*lib)->easy_init();
  if (handle == nullptr) return Error{(*lib)->easy_strerror(CURLE_FAILED_INIT)};
  return CurlEasy(*lib, handle);
}

}  // namespace tavilon
