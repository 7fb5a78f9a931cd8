/*
 * Checks that libcurl is loaded once from the system and shared by every easy handle, and that a
 * load which fails says which library it tried and why. A library that opens but lacks a curl
 * symbol is refused, as is one that does not open.
 */
#include "http/curl_library.h"

#include <gtest/gtest.h>

#include <string>

namespace tavilon {
namespace {

TEST(CurlLibraryTest, TheSystemLibraryLoadsOnceAndMakesHandles) {
  const auto first = curl_library();
  ASSERT_TRUE(first.ok()) << first.error();
  const auto again = curl_library();
  ASSERT_TRUE(again.ok());
  // Both calls give the same pointer, so the second one reuses the first load and does not load
  // again.
  EXPECT_EQ(*first, *again);

  const auto handle = CurlEasy::open();
  ASSERT_TRUE(handle.ok()) << handle.error();
  ASSERT_NE(handle->get(), nullptr);
  const CurlLibrary& lib = handle->lib();
  // The handle keeps the library that made it, and that is the shared one.
  EXPECT_EQ(&lib, *first);
  EXPECT_EQ(lib.easy_setopt(handle->get(), CURLOPT_TIMEOUT_MS, 1000L), CURLE_OK);
  EXPECT_STREQ(lib.easy_strerror(CURLE_OK), "No error");
}

TEST(CurlLibraryTest, ALibraryThatIsNotThereOrNotCurlSaysWhich) {
  struct Case {
    const char* soname;
    std::string says;
  } const cases[] = {
      {"libtavilon-no-such-curl.so.4", "libtavilon-no-such-curl.so.4: cannot open shared object"},
      {"libm.so.6", "libm.so.6: no curl_easy_init"},
  };
  for (const Case& c : cases) {
    const auto loaded = load_curl_library(c.soname);
    ASSERT_FALSE(loaded.ok()) << c.soname;
    // Matching a substring leaves room for whatever detail the loader adds after the library's
    // name.
    EXPECT_NE(loaded.error().find(c.says), std::string::npos) << loaded.error();
  }
}

}  // namespace
}  // namespace tavilon
