/*
 * Generates a throwaway self-signed certificate with OpenSSL and runs a cpp-httplib HTTPS server
 * on a loopback port in a background thread. Every GET, POST and DELETE goes through handle, which
 * records the request under the mutex and answers with the responder set by respond, or else with
 * an empty device list. The destructor first sets `released_` and wakes any handler blocked in
 * hold, then stops the server and joins its thread, so a held request can't keep the join waiting.
 */
#include "api/tls_server.h"

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace tavilon::testing {

TestCertificate::TestCertificate() {
  key_ = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  cert_ = X509_new();
  if (key_ == nullptr || cert_ == nullptr) throw std::runtime_error("no test key");
  // Version value 2 means X.509 v3, which the extensions added below require.
  X509_set_version(cert_, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert_), 1);
  // Valid from an hour ago until a day ahead, so a small clock difference can't make the
  // certificate not yet valid.
  X509_gmtime_adj(X509_getm_notBefore(cert_), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert_), 24 * 3600);
  X509_set_pubkey(cert_, key_);
  X509_NAME* name = X509_get_subject_name(cert_);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Tavilon test server"), -1, -1,
                             0);
  X509_set_issuer_name(cert_, name);
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, cert_, cert_, nullptr, nullptr, 0);
  // Issuer equals subject and the certificate is signed with its own key, which makes it
  // self-signed. CA:TRUE lets it act as its own authority, and the IP entries are what hostname
  // checks match for the two loopback addresses.
  for (const auto& [nid, value] : {std::pair{NID_basic_constraints, "critical,CA:TRUE"},
                                   std::pair{NID_subject_alt_name, "IP:127.0.0.1,IP:127.0.0.2"}}) {
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    X509_add_ext(cert_, extension, -1);
    X509_EXTENSION_free(extension);
  }
  X509_sign(cert_, key_, EVP_sha256());
  // The data pointer belongs to the memory BIO, so the PEM text is copied into `pem_` before
  // BIO_free.
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert_);
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  pem_.assign(data, static_cast<size_t>(length));
  BIO_free(bio);
}

TestCertificate::~TestCertificate() {
  X509_free(cert_);
  EVP_PKEY_free(key_);
}

std::string RecordedRequest::header(const std::string& name) const {
  const auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

TlsServer::TlsServer(const TestCertificate& certificate, const std::string& host)
    : server_(certificate.cert(), certificate.key()) {
  const auto handler = [this](const httplib::Request& request, httplib::Response& response) {
    handle(request, response);
  };
  // The ".*" pattern sends every path of these three methods to handle.
  server_.Get(".*", handler);
  server_.Post(".*", handler);
  server_.Delete(".*", handler);
  // Binding first yields the chosen port before listening starts, so `origin_` is complete when
  // the constructor returns.
  const int port = server_.bind_to_any_port(host);
  if (port <= 0) throw std::runtime_error("test server can't bind " + host);
  origin_ = "https://" + host + ":" + std::to_string(port);
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  // stop() before the loop runs would be lost and leave the thread listening forever.
  while (!server_.is_running()) std::this_thread::yield();
}

TlsServer::~TlsServer() {
  {
    // `released_` is set under the mutex before the notify, so a handler about to wait in hold
    // can't miss the wake-up.
    const std::lock_guard lock(mutex_);
    released_ = true;
  }
  released_cv_.notify_all();
  server_.stop();
  thread_.join();
}

void TlsServer::respond(Responder responder) {
  const std::lock_guard lock(mutex_);
  responder_ = std::move(responder);
}

std::vector<RecordedRequest> TlsServer::requests() const {
  const std::lock_guard lock(mutex_);
  return requests_;
}

void TlsServer::hold() const {
  std::unique_lock lock(mutex_);
  released_cv_.wait(lock, [this] { return released_; });
}

void TlsServer::handle(const httplib::Request& request, httplib::Response& response) {
  // The responder is copied under the lock and called outside it. A responder that blocks in hold
  // therefore doesn't hold the mutex needed by respond, requests or the destructor.
  Responder responder;
  {
    const std::lock_guard lock(mutex_);
    requests_.push_back({request.method, request.target, request.headers, request.body});
    responder = responder_;
  }
  if (responder) {
    responder(request, response);
  } else {
    response.set_content(R"({"devices":[]})", "application/json");
  }
}

}  // namespace tavilon::testing
