#include "diagnostics/loopback_server.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace tavilon::testing {

std::optional<LoopbackCertificate> LoopbackCertificate::make() {
  char pattern[] = "/tmp/tavilon-cert-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return std::nullopt;
  LoopbackCertificate c{pattern, std::string(pattern) + "/cert.pem",
                        std::string(pattern) + "/key.pem"};
  const std::string command =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1"
      " -addext subjectAltName=IP:127.0.0.1 -keyout " +
      c.key + " -out " + c.cert + " >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) {
    c.remove();
    return std::nullopt;
  }
  return c;
}

void LoopbackCertificate::remove() const {
  std::error_code error;
  std::filesystem::remove_all(dir, error);
}

LoopbackServer::LoopbackServer(const LoopbackCertificate* tls) : tls_(tls != nullptr) {
  if (tls != nullptr) {
    server_ = std::make_unique<httplib::SSLServer>(tls->cert.c_str(), tls->key.c_str());
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
}

LoopbackServer::~LoopbackServer() {
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

bool LoopbackServer::start() {
  if (!server_->is_valid()) return false;
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) return false;
  // The socket listens already; connections wait in its queue until the loop accepts them.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() before the loop runs would be lost and leave the thread listening forever: a test
  // that never reached the server hung in its destructor on a busy machine.
  while (!server_->is_running()) std::this_thread::yield();
  return true;
}

std::string LoopbackServer::base() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

int closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

}  // namespace tavilon::testing
