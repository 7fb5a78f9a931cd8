// The helper's half, run in this process against loopback servers.
#include "http/transfer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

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
using testing::LoopbackCertificate;
using testing::LoopbackServer;

// A plain and a TLS server with the same routes; /rN sends the client N more redirects on.
class TransferTest : public ::testing::Test {
 protected:
  // Runs once before any test in the suite. It sets up libcurl globally before any request is made
  // and makes the one certificate that every test's TLS server shares.
  static void SetUpTestSuite() {
    ASSERT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_OK);
    cert_ = LoopbackCertificate::make();
  }
  static void TearDownTestSuite() {
    // If making the certificate failed, cert_ is empty and there is nothing to remove.
    if (cert_) cert_->remove();
  }

  // Both servers get the same routes, so a redirect on the TLS server can point at the plain one.
  // Every route bumps requests_, so a test can show that nothing went out by finding it still at
  // zero.
  TransferTest() {
    for (LoopbackServer* server : {&plain_, &tls_}) {
      httplib::Server& r = server->routes();
      r.Get("/ok", [this](const httplib::Request&, httplib::Response& res) {
        ++requests_;
        res.set_content("hello", "text/plain");
      });
      r.Get("/missing", [this](const httplib::Request&, httplib::Response& res) {
        ++requests_;
        res.status = 404;
        res.set_content("no such page", "text/plain");
      });
      r.Get("/big", [this](const httplib::Request&, httplib::Response& res) {
        ++requests_;
        res.set_content(std::string(2000, 'b'), "text/plain");
      });
      r.Get("/refused-big", [this](const httplib::Request&, httplib::Response& res) {
        ++requests_;
        res.status = 502;
        res.set_content(std::string(2000, 'r'), "Text/HTML; charset=UTF-8");
      });
      // A redirect with a page of its own, as servers send them.
      r.Get(R"(/r(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
        ++requests_;
        // The number after /r is how many more redirects are left: /r9 goes to /r8 and on down to
        // /r0, which goes to /ok. That is ten redirects before a 200.
        const int left = std::stoi(req.matches[1]);
        res.set_redirect(left == 0 ? "/ok" : "/r" + std::to_string(left - 1), 302);
        // At 3000 bytes, this page is larger than the 1000-byte max_body some cases set, so a
        // redirect's page counting against the cap would show up.
        res.set_content(std::string(3000, 'm'), "text/html");
      });
      r.Get("/to-plain", [this](const httplib::Request&, httplib::Response& res) {
        ++requests_;
        // This is an absolute address on the plain server, so following it would leave https.
        res.set_redirect(plain_.base() + "/ok", 302);
      });
    }
    // The checks only record a failure here. The test still runs, and its own checks then fail.
    EXPECT_TRUE(cert_.has_value());
    EXPECT_TRUE(plain_.start() && tls_.start());
  }
  // This removes the whole per-process directory above folder_, along with anything a request
  // saved there.
  ~TransferTest() override { fs::remove_all(folder_.parent_path()); }

  // get aims at the TLS server, trusts the loopback certificate and defaults to hop-by-hop
  // redirects. It dereferences cert_, so it needs the certificate to have been made.
  HttpRequest get(const std::string& path, Redirects redirects = Redirects::kHopByHop) const {
    HttpRequest r;
    r.url = tls_.base() + path;
    r.redirects = redirects;
    r.ca_file = cert_->cert;
    r.timeout = std::chrono::milliseconds(10000);
    return r;
  }

  static inline std::optional<LoopbackCertificate> cert_;
  LoopbackServer plain_;
  // Without a certificate, the TLS server gets nullptr.
  LoopbackServer tls_{cert_ ? &*cert_ : nullptr};
  std::atomic<int> requests_{0};
  // The process id keeps test runs in separate processes out of each other's folders.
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
    // shape turns the request into one that needs the option, for example an extra PEM for
    // CAINFO_BLOB or a save target for MAXFILESIZE_LARGE. An option listed twice is needed in both
    // redirect modes.
    void (*shape)(HttpRequest&, const fs::path& folder);
  };
  const auto hop_by_hop = [](HttpRequest&, const fs::path&) {};
  const auto by_libcurl = [](HttpRequest& r, const fs::path&) {
    r.redirects = Redirects::kByLibcurl;
  };
  const auto extra = [](HttpRequest& r, const fs::path&) { r.extra_ca_pem = "-----BEGIN"; };
  const auto save = [](HttpRequest& r, const fs::path& folder) {
    r.redirects = Redirects::kByLibcurl;
    r.save_folder = folder;
    r.save_name = "file.exe";
  };
  const auto token = [](HttpRequest& r, const fs::path&) { r.authorization = "Bearer secret"; };
  const Case cases[] = {
      {CURLOPT_PROTOCOLS_STR, "PROTOCOLS_STR", hop_by_hop},
      {CURLOPT_PROTOCOLS_STR, "PROTOCOLS_STR", by_libcurl},
      {CURLOPT_REDIR_PROTOCOLS_STR, "REDIR_PROTOCOLS_STR", by_libcurl},
      {CURLOPT_REDIR_PROTOCOLS_STR, "REDIR_PROTOCOLS_STR", save},
      {CURLOPT_MAXREDIRS, "MAXREDIRS", by_libcurl},
      {CURLOPT_FOLLOWLOCATION, "FOLLOWLOCATION", hop_by_hop},
      {CURLOPT_FOLLOWLOCATION, "FOLLOWLOCATION", by_libcurl},
      {CURLOPT_CAINFO, "CAINFO", hop_by_hop},
      {CURLOPT_CAINFO_BLOB, "CAINFO_BLOB", extra},
      {CURLOPT_MAXFILESIZE_LARGE, "MAXFILESIZE_LARGE", save},
      {CURLOPT_TIMEOUT_MS, "TIMEOUT_MS", hop_by_hop},
      {CURLOPT_NOSIGNAL, "NOSIGNAL", hop_by_hop},
      {CURLOPT_HTTPHEADER, "HTTPHEADER", token},
      {CURLOPT_WRITEFUNCTION, "WRITEFUNCTION", hop_by_hop},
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
      // A refused save leaves the folder as it was.
      EXPECT_TRUE(fs::is_empty(folder_));
    }
  }
  // Across all cases, not one request reached a server.
  EXPECT_EQ(requests_, 0);

  // Every option taken: the same request goes out.
  const HttpResponse taken = perform_request(get("/ok"), [](CURLoption) { return true; });
  EXPECT_EQ(taken.failure, HttpFailure::kNone) << taken.error;
  EXPECT_EQ(taken.body, "hello");
  EXPECT_EQ(requests_, 1);
}

// Followed by libcurl or hop by hop, redirects go up to ten deep, to https only, and a
// redirect's own page is read past.
TEST_F(TransferTest, RedirectsAreFollowedToHttpsAndTenDeepEitherWay) {
  struct Case {
    std::string path;
    HttpFailure failure;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"/r0", HttpFailure::kNone, ""},
      {"/r9", HttpFailure::kNone, ""},
      {"/r10", HttpFailure::kRedirect, ""},
      {"/to-plain", HttpFailure::kRedirect, ""},
  };
  // Each case runs under both redirect modes, and their results must agree except for /to-plain.
  for (const Redirects redirects : {Redirects::kByLibcurl, Redirects::kHopByHop}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.path + (redirects == Redirects::kHopByHop ? " hop by hop" : " by libcurl"));
      const HttpResponse response = perform_request(get(c.path, redirects));
      if (c.failure == HttpFailure::kNone) {
        EXPECT_EQ(response.failure, HttpFailure::kNone) << response.error;
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(response.body, "hello");
      } else if (c.path == "/to-plain" && redirects == Redirects::kByLibcurl) {
        EXPECT_EQ(response.failure, HttpFailure::kRefused);
        EXPECT_THAT(response.error, HasSubstr("Protocol \"http\" not supported"));
      } else {
        EXPECT_EQ(response.failure, HttpFailure::kRedirect);
        // A redirect that is not followed hands back no body, not even the redirect's own page.
        EXPECT_EQ(response.body, "");
      }
    }
  }
  // Hop by hop, the answer says where it stopped.
  const HttpResponse stopped = perform_request(get("/to-plain"));
  EXPECT_EQ(stopped.url, tls_.base() + "/to-plain");
  EXPECT_EQ(stopped.redirect, plain_.base() + "/ok");
  const HttpResponse deep = perform_request(get("/r10"));
  // /r10 follows ten redirects down to /r0. The eleventh, from /r0 to /ok, is the one not taken,
  // so url is /r0 and redirect is where it pointed.
  EXPECT_EQ(deep.url, tls_.base() + "/r0");
  EXPECT_EQ(deep.redirect, tls_.base() + "/ok");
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
    // cut is what body_cut should say, true only when a refusal's body was cut at
    // max_refusal_body.
    bool cut = false;
  };
  const auto plain = [](HttpRequest&) {};
  // read_success_body only drops a success's body, as the /missing case shows.
  const auto no_success_body = [](HttpRequest& r) { r.read_success_body = false; };
  const auto small = [](HttpRequest& r) { r.max_body = 1000; };
  // max_refusal_body applies only to non-success answers. max_body does not limit a refusal's
  // body, so /refused-big comes back whole under small.
  const auto small_refusal = [](HttpRequest& r) { r.max_refusal_body = 1000; };
  const std::vector<Case> cases = {
      {"a success", "/ok", plain, HttpFailure::kNone, 200, "hello"},
      {"a success whose body is not wanted", "/ok", no_success_body, HttpFailure::kNone, 200, ""},
      {"a refusal's body is read even so", "/missing", no_success_body, HttpFailure::kNone, 404,
       "no such page"},
      {"a body past the cap", "/big", small, HttpFailure::kTooLarge, 200, ""},
      {"a redirect's page does not count against the cap", "/r1", small, HttpFailure::kNone, 200,
       "hello"},
      {"a refusal's body past its bound is cut there", "/refused-big", small_refusal,
       HttpFailure::kNone, 502, std::string(1000, 'r'), true},
      {"a refusal's body at its bound is whole", "/refused-big",
       [](HttpRequest& r) { r.max_refusal_body = 2000; }, HttpFailure::kNone, 502,
       std::string(2000, 'r')},
      {"a refusal has a bound of its own", "/refused-big", small, HttpFailure::kNone, 502,
       std::string(2000, 'r')},
      {"a success has none of it", "/big", small_refusal, HttpFailure::kNone, 200,
       std::string(2000, 'b')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    HttpRequest request = get(c.path);
    c.shape(request);
    const HttpResponse response = perform_request(request);
    EXPECT_EQ(response.failure, c.failure) << response.error;
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.body);
    EXPECT_EQ(response.body_cut, c.cut);
  }
}

// Only the media type: what a reader of the body needs to know it.
TEST_F(TransferTest, AnAnswersMediaTypeComesBackInLowerCaseWithoutParameters) {
  HttpRequest request = get("/refused-big");
  // The server sends "Text/HTML; charset=UTF-8", and only "text/html" comes back.
  EXPECT_EQ(perform_request(request).content_type, "text/html");
  request = get("/ok");
  EXPECT_EQ(perform_request(request).content_type, "text/plain");
  request = get("/r1");
  // /r1 passes through a text/html redirect page, but the type is taken from the final /ok answer.
  EXPECT_EQ(perform_request(request).content_type, "text/plain") << "the last answer's";
}

TEST_F(TransferTest, WhatCannotBeAskedIsRefusedAndWhatIsNotThereHasNoAnswer) {
  struct Case {
    std::string url;
    std::string method;
    Redirects redirects;
    HttpFailure failure;
    std::string error;
  };
  // The test expects this port to have no listener, so a connection there fails and gives
  // kNoAnswer.
  const std::string closed = "http://127.0.0.1:" + std::to_string(closed_port());
  const std::vector<Case> cases = {
      {"not an address", "GET", Redirects::kHopByHop, HttpFailure::kRefused,
       "the address does not parse"},
      {"ftp://127.0.0.1/x", "GET", Redirects::kHopByHop, HttpFailure::kRefused,
       "Protocol \"ftp\" not supported"},
      {tls_.base() + "/ok", "PUT", Redirects::kHopByHop, HttpFailure::kRefused,
       "no such method: PUT"},
      // libcurl's own rule for a credential on a redirect is not ours to rely on.
      {tls_.base() + "/ok", "GET", Redirects::kByLibcurl, HttpFailure::kRefused,
       "an authorization goes only with redirects followed hop by hop"},
      {closed + "/ok", "GET", Redirects::kHopByHop, HttpFailure::kNoAnswer,
       "Failed to connect to 127.0.0.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    HttpRequest request;
    request.url = c.url;
    request.method = c.method;
    request.redirects = c.redirects;
    // Every case carries a credential. It is what gets the kByLibcurl case refused, since its
    // address, method and protocol are all fine.
    request.authorization = "Bearer secret";
    const HttpResponse response = perform_request(request);
    EXPECT_EQ(response.failure, c.failure);
    EXPECT_THAT(response.error, HasSubstr(c.error));
    EXPECT_EQ(response.status, 0);
  }
  // Refused and unanswered requests alike leave both servers untouched.
  EXPECT_EQ(requests_, 0);
}

}  // namespace
}  // namespace tavilon
