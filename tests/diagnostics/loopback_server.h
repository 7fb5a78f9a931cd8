// Plain and TLS HTTP servers on 127.0.0.1 for tests, and a certificate made for them.
#pragma once

#include <httplib.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace tavilon::testing {

// A self-signed certificate for 127.0.0.1, made by the openssl command in a temporary folder.
struct LoopbackCertificate {
  std::string dir;
  std::string cert;
  std::string key;

  static std::optional<LoopbackCertificate> make();
  void remove() const;
};

// Holds handlers back until released, so a test can make a server that never answers without
// leaving threads asleep after it.
class Gate {
 public:
  void wait() {
    std::unique_lock lock(mutex_);
    open_cv_.wait(lock, [&] { return open_; });
  }
  void release() {
    const std::lock_guard lock(mutex_);
    open_ = true;
    open_cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable open_cv_;
  bool open_ = false;
};

class LoopbackServer {
 public:
  // Plain HTTP, or HTTPS when a certificate is given.
  explicit LoopbackServer(const LoopbackCertificate* tls = nullptr);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // Add routes before start().
  httplib::Server& routes() { return *server_; }
  bool start();
  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT".
  std::string base() const;

 private:
  std::unique_ptr<httplib::Server> server_;
  bool tls_ = false;
  int port_ = -1;
  std::thread thread_;
};

// A loopback port with nothing listening on it.
int closed_port();

}  // namespace tavilon::testing
