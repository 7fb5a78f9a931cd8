// A loopback HTTPS server for the administration client's tests. Its certificate and key are
// made afresh in memory for each test run; the client trusts them through its extra
// authority. Every request is recorded with its raw target, headers and body.
#pragma once

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavilon::testing {

// A self-signed certificate for 127.0.0.1 and 127.0.0.2.
class TestCertificate {
 public:
  TestCertificate();
  ~TestCertificate();
  TestCertificate(const TestCertificate&) = delete;
  TestCertificate& operator=(const TestCertificate&) = delete;

  X509* cert() const { return cert_; }
  EVP_PKEY* key() const { return key_; }
  const std::string& pem() const { return pem_; }

 private:
  EVP_PKEY* key_ = nullptr;
  X509* cert_ = nullptr;
  std::string pem_;
};

struct RecordedRequest {
  std::string method;
  std::string target;  // as sent: path and query, still percent-encoded
  httplib::Headers headers;
  std::string body;

  std::string header(const std::string& name) const;
  bool has_header(const std::string& name) const { return headers.count(name) > 0; }
};

using Responder = std::function<void(const httplib::Request&, httplib::Response&)>;

class TlsServer {
 public:
  // Listens on `host` at a free port.
  TlsServer(const TestCertificate& certificate, const std::string& host = "127.0.0.1");
  ~TlsServer();

  // "https://host:port"
  const std::string& origin() const { return origin_; }
  // Answers every later request; the default answers 200 with {"devices":[]}.
  void respond(Responder responder);
  std::vector<RecordedRequest> requests() const;

  // For answers that must never finish: blocks until the server is torn down.
  void hold() const;

 private:
  void handle(const httplib::Request& request, httplib::Response& response);

  httplib::SSLServer server_;
  std::string origin_;
  mutable std::mutex mutex_;
  mutable std::condition_variable released_cv_;
  bool released_ = false;
  Responder responder_;
  std::vector<RecordedRequest> requests_;
  std::thread thread_;
};

}  // namespace tavilon::testing
