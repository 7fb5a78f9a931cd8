// libcurl, loaded the first time something speaks HTTP. Linked, libcurl and the two dozen
// libraries under it (TLS, Kerberos, LDAP, SSH, RTMP) took a quarter of the program's start,
// before anything needed them.
#pragma once

#include <curl/curl.h>

#include <memory>

#include "records/result.h"

namespace tavilon {

// The calls the program makes, with libcurl's own signatures.
struct CurlLibrary {
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_reset) easy_reset;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_perform) easy_perform;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_url) url;
  decltype(&::curl_url_cleanup) url_cleanup;
  decltype(&::curl_url_set) url_set;
  decltype(&::curl_url_get) url_get;
  decltype(&::curl_free) free;
};

// The system's libcurl, loaded once by the first caller and never unloaded; or why it could
// not be loaded. Any thread.
Result<const CurlLibrary*> curl_library();

// An easy handle with the library it came from, which it goes back to when destroyed.
class CurlEasy {
 public:
  // The library, loaded if need be, and a new handle from it; or why there is none.
  static Result<CurlEasy> open();

  const CurlLibrary& lib() const { return *lib_; }
  CURL* get() const { return handle_.get(); }

 private:
  struct Cleanup {
    const CurlLibrary* lib;
    void operator()(CURL* handle) const { lib->easy_cleanup(handle); }
  };
  CurlEasy(const CurlLibrary* lib, CURL* handle) : lib_(lib), handle_(handle, Cleanup{lib}) {}

  const CurlLibrary* lib_;
  std::unique_ptr<CURL, Cleanup> handle_;
};

// Loads the library named `soname` through the dynamic loader's usual search.
Result<CurlLibrary> load_curl_library(const char* soname);

}  // namespace tavilon
