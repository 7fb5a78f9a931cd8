// The helper's half, run in this process against loopback servers.
#include "http/transfer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "diagnostics/loopback_server.h"

namespace tavilon {
namespace {

namespace fs = std::filesystem;
using testing::closed_port;
using ::testing::HasSubstr;
using testing::LoopbackServer;

class TransferTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_OK); }

  TransferTest() {
    server_.routes().Get("/ok", [this](const httplib::Request&, httplib::Response& res) {
      ++requests_;
      res.set_content("hello", "text/plain");
    });
    server_.routes().Get("/missing", [this](const httplib::Request&, httplib::Response& res) {
      ++requests_;
      res.status = 404;
      res.set_content("no such page", "text/plain");
    });
    server_.routes().Get("/moved", [this](const httplib::Request&, httplib::Response& res) {
      ++requests_;
      res.set_redirect("/ok", 302);
      res.set_content("moved along", "text/plain");
    });
    server_.routes().Get("/big", [this](const httplib::Request&, httplib::Response& res) {
      ++requests_;
      res.set_content(std::string(2000, 'b'), "text/plain");
    });
    EXPECT_TRUE(server_.start());
  }
  ~TransferTest() override { fs::remove_all(folder_.parent_path()); }

  HttpRequest get(const std::string& path) const {
    HttpRequest r;
    r.url = server_.base() + path;
    r.timeout = std::chrono::milliseconds(5000);
    return r;
  }

  LoopbackServer server_;
  std::atomic<int> requests_{0};
  const fs::path folder_ =
      fs::temp_directory_path() / ("tv_transfer_" + std::to_string(::getpid())) / "Tavilon";
};

// The rules on protocols, redirects, trust and size rest on options an older libcurl does not
// know (the protocol lists came in 7.85): one that is not taken must stop the request, never
// let it go out without the rule.
TEST_F(TransferTest, AnOptionNotTakenRefusesTheRequestBeforeAnythingIsSent) {
  struct Case {
    CURLoption option;
    const char* name;
    void (*shape)(HttpRequest&, const fs::path& folder);
  };
  const auto plain = [](HttpRequest&, const fs::path&) {};
  const auto follow = [](HttpRequest& r, const fs::path&) { r.follow_redirects = true; };
  const auto trust = [](HttpRequest& r, const fs::path&) { r.ca_file = "/dev/null"; };
  const auto extra = [](HttpRequest& r, const fs::path&) { r.extra_ca_pem = "-----BEGIN"; };
  const auto save = [](HttpRequest& r, const fs::path& folder) {
    r.follow_redirects = true;
    r.save_folder = folder;
    r.save_name = "file.exe";
  };
  const auto token = [](HttpRequest& r, const fs::path&) {
    r.headers = {"Authorization: Bearer secret"};
  };
  const Case cases[] = {
      {CURLOPT_PROTOCOLS_STR, "PROTOCOLS_STR", plain},
      {CURLOPT_PROTOCOLS_STR, "PROTOCOLS_STR", follow},
      {CURLOPT_REDIR_PROTOCOLS_STR, "REDIR_PROTOCOLS_STR", follow},
      {CURLOPT_REDIR_PROTOCOLS_STR, "REDIR_PROTOCOLS_STR", save},
      {CURLOPT_MAXREDIRS, "MAXREDIRS", follow},
      {CURLOPT_FOLLOWLOCATION, "FOLLOWLOCATION", plain},
      {CURLOPT_FOLLOWLOCATION, "FOLLOWLOCATION", follow},
      {CURLOPT_CAINFO, "CAINFO", trust},
      {CURLOPT_CAINFO_BLOB, "CAINFO_BLOB", extra},
      {CURLOPT_MAXFILESIZE_LARGE, "MAXFILESIZE_LARGE", save},
      {CURLOPT_TIMEOUT_MS, "TIMEOUT_MS", plain},
      {CURLOPT_NOSIGNAL, "NOSIGNAL", plain},
      {CURLOPT_HTTPHEADER, "HTTPHEADER", token},
      {CURLOPT_WRITEFUNCTION, "WRITEFUNCTION", plain},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest request = get("/ok");
    c.shape(request, folder_);
    const HttpResponse response =
        perform_request(request, [&](CURLoption option) { return option != c.option; });
    EXPECT_EQ(response.failure, HttpFailure::kRefused);
    EXPECT_THAT(response.error, HasSubstr(std::string("CURLOPT_") + c.name));
    EXPECT_EQ(response.status, 0);
    if (!request.save_folder.empty()) {
      EXPECT_TRUE(fs::is_empty(folder_));
    }
  }
  EXPECT_EQ(requests_, 0);

  // Every option taken: the same requests go out.
  const HttpResponse taken = perform_request(get("/ok"), [](CURLoption) { return true; });
  EXPECT_EQ(taken.failure, HttpFailure::kNone) << taken.error;
  EXPECT_EQ(taken.body, "hello");
  EXPECT_EQ(requests_, 1);
}

// What comes back of each kind of answer.
TEST_F(TransferTest, EachAnswerKeepsWhatItsCallerReads) {
  struct Case {
    const char* why;
    std::string path;
    void (*shape)(HttpRequest&);
    HttpFailure failure;
    long status;
    std::string body;
    std::string redirect_path;  // empty: no redirect comes back
  };
  const auto plain = [](HttpRequest&) {};
  const auto no_success_body = [](HttpRequest& r) { r.read_success_body = false; };
  const auto small = [](HttpRequest& r) { r.max_body = 1000; };
  const std::vector<Case> cases = {
      {"a success", "/ok", plain, HttpFailure::kNone, 200, "hello", ""},
      {"a success whose body is not wanted", "/ok", no_success_body, HttpFailure::kNone, 200, "",
       ""},
      {"a refusal's body is read even so", "/missing", no_success_body, HttpFailure::kNone, 404,
       "no such page", ""},
      {"a redirect comes back unread", "/moved", plain, HttpFailure::kNone, 302, "", "/ok"},
      {"a body past the cap", "/big", small, HttpFailure::kTooLarge, 200, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    HttpRequest request = get(c.path);
    c.shape(request);
    const HttpResponse response = perform_request(request);
    EXPECT_EQ(response.failure, c.failure) << response.error;
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.body);
    EXPECT_EQ(response.origin, server_.base());
    if (c.redirect_path.empty()) {
      EXPECT_EQ(response.redirect, "");
    } else {
      EXPECT_EQ(response.redirect, server_.base() + c.redirect_path);
      EXPECT_EQ(response.redirect_origin, server_.base());
    }
  }
}

// Followed by libcurl: to https only, a redirect's own body read past and dropped.
TEST_F(TransferTest, RedirectsAreFollowedToHttpsOnly) {
  const std::optional<testing::LoopbackCertificate> cert = testing::LoopbackCertificate::make();
  ASSERT_TRUE(cert.has_value());
  {
    LoopbackServer tls(&*cert);
    tls.routes().Get("/ok", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("hello over tls", "text/plain");
    });
    tls.routes().Get("/moved", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/ok", 301);
      res.set_content(std::string(5000, 'm'), "text/html");
    });
    tls.routes().Get("/to-plain", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(server_.base() + "/ok", 302);
    });
    ASSERT_TRUE(tls.start());
    HttpRequest request;
    request.follow_redirects = true;
    request.ca_file = cert->cert;
    request.max_body = 100;
    request.url = tls.base() + "/moved";
    const HttpResponse followed = perform_request(request);
    EXPECT_EQ(followed.failure, HttpFailure::kNone) << followed.error;
    EXPECT_EQ(followed.status, 200);
    EXPECT_EQ(followed.body, "hello over tls");

    request.url = tls.base() + "/to-plain";
    const HttpResponse refused = perform_request(request);
    EXPECT_EQ(refused.failure, HttpFailure::kRefused);
    EXPECT_THAT(refused.error, HasSubstr("Protocol \"http\" not supported"));
    EXPECT_EQ(requests_, 0);
  }
  cert->remove();
}

TEST_F(TransferTest, WhatCannotBeAskedIsRefusedAndWhatIsNotThereHasNoAnswer) {
  struct Case {
    std::string url;
    std::string method;
    HttpFailure failure;
    std::string error;
  };
  const std::string closed = "http://127.0.0.1:" + std::to_string(closed_port());
  const std::vector<Case> cases = {
      {"not an address", "GET", HttpFailure::kRefused, "the address does not parse"},
      {"ftp://127.0.0.1/x", "GET", HttpFailure::kRefused, "Protocol \"ftp\" not supported"},
      {server_.base() + "/ok", "PUT", HttpFailure::kRefused, "no such method: PUT"},
      {closed + "/ok", "GET", HttpFailure::kNoAnswer, "Failed to connect to 127.0.0.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    HttpRequest request;
    request.url = c.url;
    request.method = c.method;
    const HttpResponse response = perform_request(request);
    EXPECT_EQ(response.failure, c.failure);
    EXPECT_THAT(response.error, HasSubstr(c.error));
    EXPECT_EQ(response.status, 0);
  }
  EXPECT_EQ(requests_, 0);

  // An origin is written in lower case with its port, whatever the address's spelling.
  const std::string port = std::to_string(closed_port());
  HttpRequest upper;
  upper.url = "HTTP://127.0.0.1:" + port + "/Path";
  const HttpResponse response = perform_request(upper);
  EXPECT_EQ(response.failure, HttpFailure::kNoAnswer);
  EXPECT_EQ(response.origin, "http://127.0.0.1:" + port);
}

}  // namespace
}  // namespace tavilon
