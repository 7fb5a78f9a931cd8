#include <gtest/gtest.h>

#include "diagnostics/diagnostics.h"
#include "diagnostics/loopback_server.h"
#include "http/fetch_helper.h"
#include "records/version.h"
#include "tailscale/runner.h"

namespace tavilon {
namespace {

using testing::closed_port;
using testing::Gate;
using testing::kTestFetchHelper;
using testing::LoopbackCertificate;
using testing::LoopbackServer;
using namespace std::string_view_literals;

TEST(ParseIpInfo, AcceptedAnswers) {
  struct Case {
    const char* body;
    const char* ip;
    const char* city;
    const char* org;
  };
  const Case cases[] = {
      {R"({"ip":"203.0.113.7","city":"Utrecht","region":"Utrecht","country":"NL",)"
       R"("org":"AS1 Example","loc":"52.1,5.1","timezone":"Europe/Amsterdam","extra":{"a":[1,null]}})",
       "203.0.113.7", "Utrecht", "AS1 Example"},
      {" \t\r\n{\"ip\":\" 1.2.3.4 \"}\n ", " 1.2.3.4 ", "", ""},
      {R"({"error":{"title":"Rate limit"},"status":429})", "", "", ""},
      {R"(["198.51.100.1","Oslo"])", "198.51.100.1", "Oslo", ""},
      {R"(["a","b","c","d","e"])", "a", "b", "e"},
      {R"({"ip":"","ip2":"x"})", "", "", ""},
      // Keys the reader does not read may repeat, and their values only have to be
      // well-formed.
      {R"({"ip":"1.2.3.4","x":1,"x":{"a":1,"a":1e400}})", "1.2.3.4", "", ""},
  };
  for (const Case& c : cases) {
    const auto info = parse_ip_info(c.body);
    ASSERT_TRUE(info.has_value()) << c.body;
    EXPECT_EQ(info->ip, c.ip) << c.body;
    EXPECT_EQ(info->city, c.city) << c.body;
    EXPECT_EQ(info->org, c.org) << c.body;
  }
}

TEST(ParseIpInfo, RefusedAnswers) {
  const std::string_view cases[] = {
      R"({"ip":"1.2.3.4","city":null})",
      R"({"ip":"1.2.3.4","ip":"5.6.7.8"})",
      "{\"ip\":\"203.0.113.9\"}\0<html>"sv,
      R"({"ip":"1.2.3.4"} trailing)",
      R"({"ip":"1.2.3.4"}{})",
      R"({"ip":1234})",
      R"({"ip":{"v4":"1.2.3.4"}})",
      R"(["a","b","c","d","e","f"])",
      R"(["a",1])",
      R"("1.2.3.4")",
      "\xEF\xBB\xBF{\"ip\":\"1.2.3.4\"}",
      "{\"ip\":\"\xFF\"}",
      R"({"ip":"1.2.3.4")",
      "",
      "<html>Too Many Requests</html>",
  };
  for (const std::string_view body : cases) {
    EXPECT_FALSE(parse_ip_info(body).has_value()) << body;
  }
  // Nesting is limited to 128 levels, also inside a value the reader skips.
  const auto nested = [](int levels) {
    return R"({"ip":"1.2.3.4","x":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') +
           "}";
  };
  EXPECT_TRUE(parse_ip_info(nested(128)).has_value());
  EXPECT_FALSE(parse_ip_info(nested(129)).has_value());
}

TEST(TraceValue, FirstLineWithTheKeyWins) {
  const std::string trace = "fl=1\r\nh=1.1.1.1\r\nipx=9\r\nip=192.0.2.5\r\nloc=DE\r\nip=7\r\n";
  EXPECT_EQ(trace_value(trace, "ip"), "192.0.2.5");
  EXPECT_EQ(trace_value(trace, "loc"), "DE");
  EXPECT_EQ(trace_value(trace, "colo"), "");
  EXPECT_EQ(trace_value("ip=\nip=192.0.2.5\n", "ip"), "");
  EXPECT_EQ(trace_value("a=1\nip=192.0.2.9", "ip"), "192.0.2.9");
  EXPECT_EQ(trace_value("ip= spaced \r", "ip"), " spaced \r");  // only CR before LF is dropped
  EXPECT_EQ(trace_value("", "ip"), "");
}

// The limit of a request that is meant to be answered: far beyond what an answer from a
// loopback server takes, helper's start included, however busy the machine, so only a fault
// reaches it.
constexpr std::chrono::milliseconds kAnswered{30000};
// The limit of a request to a source that never answers: the whole wait of the test, and still
// far beyond what the other source's answer takes.
constexpr std::chrono::milliseconds kGivenUp{5000};

// Two loopback sources whose answers each test sets.
class PublicIpLookup : public ::testing::Test {
 protected:
  void TearDown() override { gate_.release(); }

  // A source that answers `body` with `status` on `path`.
  void answer(LoopbackServer& server, const char* path, std::string body, int status = 200) {
    server.routes().Get(path, [body, status](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, "application/json");
    });
  }
  // A source that never answers within the limit.
  void hang(LoopbackServer& server, const char* path) {
    server.routes().Get(path, [this](const httplib::Request&, httplib::Response& res) {
      gate_.wait();
      res.set_content("{\"ip\":\"192.0.2.1\"}", "application/json");
    });
  }
  PublicIpSources sources(const std::string& info, const std::string& trace,
                          std::chrono::milliseconds limit = kAnswered) {
    PublicIpSources s;
    s.fetch_helper = kTestFetchHelper;
    s.info_base = info;
    s.trace_base = trace;
    s.limit = limit;
    return s;
  }
  static std::string closed() { return "http://127.0.0.1:" + std::to_string(closed_port()); }

  Gate gate_;
  LoopbackServer info_;
  LoopbackServer trace_;
};

TEST_F(PublicIpLookup, InformationServiceAnswers) {
  std::string agent;
  info_.routes().Get("/json", [&](const httplib::Request& req, httplib::Response& res) {
    agent = req.get_header_value("User-Agent");
    res.set_content(R"({"ip":"203.0.113.7","city":"Utrecht","region":"Utrecht",)"
                    R"("country":"NL","org":"AS1 Example","loc":"52.1,5.1"})",
                    "application/json");
  });
  ASSERT_TRUE(info_.start());
  const int64_t before = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  const auto ip = lookup_public_ip(sources(info_.base(), closed()));
  ASSERT_TRUE(ip.has_value());
  EXPECT_EQ(*ip, (PublicIp{"203.0.113.7", "Utrecht", "Utrecht", "NL", "AS1 Example", ip->checked_at,
                           std::nullopt}));
  EXPECT_GE(ip->checked_at, before);
  EXPECT_EQ(agent, std::string("Tavilon/") + kAppVersion);
}

TEST_F(PublicIpLookup, EachUnusableAnswerFallsBackToTheTrace) {
  struct Case {
    const char* why;
    std::string body;
    int status;
  };
  const Case cases[] = {
      {"no ip", R"({"city":"Oslo"})", 200},
      {"rate limited", R"({"ip":"","error":"Too many requests"})", 429},
      {"null city", R"({"ip":"203.0.113.7","city":null})", 200},
      {"key twice", R"({"ip":"203.0.113.7","ip":"203.0.113.8"})", 200},
      {"text after the object", R"({"ip":"203.0.113.7"} and more)", 200},
      {"not JSON", "<html>bad gateway</html>", 502},
      {"huge", "{\"ip\":\"203.0.113.7\",\"pad\":\"" + std::string(2 << 20, 'x') + "\"}", 200},
      // An "ip" that is no address is none.
      {"markup for an ip", R"({"ip":"<img src=x onerror=alert(1)>","city":"Oslo"})", 200},
      {"a name for an ip", R"({"ip":"example.com"})", 200},
      {"an ip among blanks", R"({"ip":" 203.0.113.7 "})", 200},
      {"an ip and more after a NUL", R"({"ip":"203.0.113.7\u0000<b>"})", 200},
      {"an address and its prefix", R"({"ip":"2001:db8::7/64"})", 200},
  };
  LoopbackServer trace;
  answer(trace, "/cdn-cgi/trace", "fl=1\r\nip=192.0.2.5\r\nts=1\r\nloc=DE\r\n", 404);
  ASSERT_TRUE(trace.start());
  for (const Case& c : cases) {
    LoopbackServer info;
    answer(info, "/json", c.body, c.status);
    ASSERT_TRUE(info.start());
    const auto ip = lookup_public_ip(sources(info.base(), trace.base()));
    ASSERT_TRUE(ip.has_value()) << c.why;
    EXPECT_EQ(ip->ip, "192.0.2.5") << c.why;
    EXPECT_EQ(ip->country, "DE") << c.why;
    EXPECT_EQ(ip->city + ip->region + ip->org, "") << c.why;
    EXPECT_FALSE(ip->through.has_value()) << c.why;
  }
}

// A service's places stand in rows, the Snapshot and the self-test as readable texts: on one
// line, without controls or escape sequences, cut to a line or two.
TEST_F(PublicIpLookup, PlacesAreCleanedAndCut) {
  const std::string c400(kReadableBytes, 'c');
  const struct {
    const char* why;
    std::string info;    // the information service's answer; empty: it gives none
    std::string trace;   // the trace's
    std::string places;  // city|region|country|org
  } rows[] = {
      {"a city of 200 KB",
       R"({"ip":"203.0.113.7","city":")" + std::string(200 * 1024, 'c') + R"(","org":"AS1"})", "",
       c400 + "…|||AS1"},
      {"controls, line breaks and escapes",
       R"({"ip":"203.0.113.7","region":"North\u001b[31m\u0000\r\nHolland\u2028",)"
       R"("country":"\tNL\u001b]0;x\u0007","org":"AS1 \u202eelpmaxE\u202c Inc"})",
       "", "|North Holland|NL|AS1 elpmaxE Inc"},
      {"the trace's", "", "ip=192.0.2.5\r\nloc=D\x1b[0mE\xE2\x80\xAE\r\n", "||DE|"},
  };
  for (const auto& row : rows) {
    LoopbackServer info;
    LoopbackServer trace;
    answer(info, "/json", row.info);
    answer(trace, "/cdn-cgi/trace", row.trace);
    ASSERT_TRUE(info.start() && trace.start());
    const auto ip = lookup_public_ip(sources(info.base(), trace.base()));
    ASSERT_TRUE(ip.has_value()) << row.why;
    EXPECT_EQ(ip->city + "|" + ip->region + "|" + ip->country + "|" + ip->org, row.places)
        << row.why;
  }
}

TEST_F(PublicIpLookup, UnreachableInformationServiceFallsBack) {
  answer(trace_, "/cdn-cgi/trace", "ip=2001:db8::5\n");
  ASSERT_TRUE(trace_.start());
  const auto ip = lookup_public_ip(sources(closed(), trace_.base()));
  ASSERT_TRUE(ip.has_value());
  EXPECT_EQ(ip->ip, "2001:db8::5");
  EXPECT_EQ(ip->country, "");
}

TEST_F(PublicIpLookup, SlowInformationServiceFallsBackAfterItsLimit) {
  hang(info_, "/json");
  answer(trace_, "/cdn-cgi/trace", "ip=192.0.2.8\nloc=SE\n");
  ASSERT_TRUE(info_.start() && trace_.start());
  const auto ip = lookup_public_ip(sources(info_.base(), trace_.base(), kGivenUp));
  ASSERT_TRUE(ip.has_value());
  EXPECT_EQ(ip->ip, "192.0.2.8");
}

TEST_F(PublicIpLookup, TraceWithoutUsableIpGivesNothing) {
  const char* bodies[] = {"ip=\nip=192.0.2.5\nloc=DE\n", "ipv4=192.0.2.5\nloc=DE\n", "",
                          "ip=<img src=x onerror=alert(1)>\nloc=DE\n", "ip=192.0.2.256\n"};
  answer(info_, "/json", "{}");
  ASSERT_TRUE(info_.start());
  for (const char* body : bodies) {
    LoopbackServer trace;
    answer(trace, "/cdn-cgi/trace", body);
    ASSERT_TRUE(trace.start());
    EXPECT_FALSE(lookup_public_ip(sources(info_.base(), trace.base())).has_value()) << body;
  }
}

TEST_F(PublicIpLookup, BothSourcesFailing) {
  EXPECT_FALSE(lookup_public_ip(sources(closed(), closed())).has_value());
  hang(info_, "/json");
  hang(trace_, "/cdn-cgi/trace");
  ASSERT_TRUE(info_.start() && trace_.start());
  // Nothing comes back however long the wait: a short one says the same.
  EXPECT_FALSE(
      lookup_public_ip(sources(info_.base(), trace_.base(), std::chrono::milliseconds(500)))
          .has_value());
}

TEST(PublicIpLookupTls, AnswersOverHttpsWithATrustedCertificate) {
  const auto cert = LoopbackCertificate::make();
  if (!cert) GTEST_SKIP() << "the openssl command could not make a certificate";
  {
    LoopbackServer info(&*cert);
    info.routes().Get("/json", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"ip":"203.0.113.9","country":"FR"})", "application/json");
    });
    LoopbackServer trace(&*cert);
    trace.routes().Get("/cdn-cgi/trace", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("ip=192.0.2.77\nloc=BE\n", "text/plain");
    });
    ASSERT_TRUE(info.start() && trace.start());
    PublicIpSources s;
    s.fetch_helper = kTestFetchHelper;
    s.info_base = info.base();
    s.trace_base = trace.base();
    s.ca_file = cert->cert;
    s.limit = kAnswered;
    auto ip = lookup_public_ip(s);
    ASSERT_TRUE(ip.has_value());
    EXPECT_EQ(ip->ip, "203.0.113.9");

    // An untrusted certificate is a transport failure: the fall-back is asked, and fails
    // the same way.
    s.ca_file = "/dev/null";
    EXPECT_FALSE(lookup_public_ip(s).has_value());
  }
  cert->remove();
}

// Redirects are followed as a common HTTP client follows them: up to ten, to https only.
TEST(PublicIpLookupTls, FollowsUpToTenRedirectsToHttps) {
  const auto cert = LoopbackCertificate::make();
  if (!cert) GTEST_SKIP() << "the openssl command could not make a certificate";
  {
    const auto full_answer = [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"ip":"203.0.113.9","city":"Lyon","region":"Rhone","country":"FR",)"
                      R"("org":"AS2 Example"})",
                      "application/json");
    };
    LoopbackServer plain;
    plain.routes().Get("/json", full_answer);
    LoopbackServer info(&*cert);
    info.routes().Get("/json", full_answer);
    // /rN/json sends the client N more redirects on before the answer.
    info.routes().Get(R"(/r(\d+)/json)", [](const httplib::Request& req, httplib::Response& res) {
      const int left = std::stoi(req.matches[1]);
      res.set_redirect(left == 0 ? "/json" : "/r" + std::to_string(left - 1) + "/json", 302);
    });
    info.routes().Get("/plain/json", [&](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(plain.base() + "/json", 302);
    });
    LoopbackServer trace(&*cert);
    trace.routes().Get("/cdn-cgi/trace", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("ip=192.0.2.77\nloc=BE\n", "text/plain");
    });
    ASSERT_TRUE(plain.start() && info.start() && trace.start());
    struct Case {
      const char* first;  // the path before "/json"
      const char* ip;     // the trace's address when the answer was not reached
    } cases[] = {
        {"/r0", "203.0.113.9"},
        {"/r9", "203.0.113.9"},
        {"/r10", "192.0.2.77"},
        {"/plain", "192.0.2.77"},
    };
    for (const Case& c : cases) {
      PublicIpSources s;
      s.fetch_helper = kTestFetchHelper;
      s.info_base = info.base() + c.first;
      s.trace_base = trace.base();
      s.ca_file = cert->cert;
      s.limit = kAnswered;
      const auto ip = lookup_public_ip(s);
      ASSERT_TRUE(ip.has_value()) << c.first;
      EXPECT_EQ(ip->ip, c.ip) << c.first;
      if (ip->ip == std::string("203.0.113.9")) {
        EXPECT_EQ(ip->city + "|" + ip->region + "|" + ip->org, "Lyon|Rhone|AS2 Example");
      }
    }
  }
  cert->remove();
}

// The test servers' own fault: a server dropped before its loop had started kept listening,
// and its destructor waited for ever.
TEST(LoopbackServerTest, ServerDroppedRightAfterStartEnds) {
  for (int i = 0; i < 300; ++i) {
    LoopbackServer server;
    ASSERT_TRUE(server.start());
  }
}

}  // namespace
}  // namespace tavilon
