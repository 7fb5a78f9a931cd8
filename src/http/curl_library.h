// libcurl, loaded the first time something speaks HTTP. Linked, libcurl and the two dozen
// libraries under it (TLS, Kerberos, LDAP, SSH, RTMP) took a quarter of the program's start,
// before anything needed them.
#pragma once

#include <curl/curl.h>

#include <memory>

#include "app/result.h"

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

// An easy handle that goes back to the library it came from.
struct CurlEasyCleanup {
  const CurlLibrary* lib = nullptr;
  void operator()(CURL* handle) const { lib->easy_cleanup(handle); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyCleanup>;

// The system's libcurl, loaded once by the first caller and never unloaded; or why it could
// not be loaded. Any thread.
Result<const CurlLibrary*> curl_library();

// Loads the library named `soname` through the dynamic loader's usual search.
Result<CurlLibrary> load_curl_library(const char* soname);

}  // namespace tavilon
