/*
 * Implements the shared test helpers. TempDir makes a unique folder with mkdtemp and removes it
 * recursively when destroyed. write and read_file move whole files as raw bytes, while names_in
 * and mode_of inspect folders and permissions. Listener binds a loopback TCP socket to a port the
 * kernel chooses. Each object owns its resource for its lifetime, so a test needs no cleanup calls
 * of its own.
 */
#include "support/test.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tavilon::test {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp. mkdtemp overwrites the trailing XXXXXX in place,
  // which is why the pattern is a mutable string and its data() is passed.
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/tavilon-test-XXXXXX";
  if (!::mkdtemp(pattern.data()))
    throw std::runtime_error("mkdtemp failed: " + std::string(std::strerror(errno)));
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code overload keeps the destructor from throwing when the folder is already gone or
  // cannot be removed.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::write(std::string_view name, std::string_view text) const {
  const std::filesystem::path target = path_ / name;
  // trunc replaces any earlier contents, and binary keeps bytes such as \r\n exactly as given.
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  return target;
}

std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  // Streaming rdbuf copies the whole file, so an empty file gives an empty string, not nullopt.
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    out.push_back(entry.path().filename());
  }
  // directory_iterator yields entries in no set order, so sorting makes the result comparable with
  // a literal list.
  std::sort(out.begin(), out.end());
  return out;
}

unsigned mode_of(const std::filesystem::path& path) {
  struct stat st {};
  // A failing lstat records a test failure but still returns, giving 0 from the zeroed st_mode.
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  // The 07777 mask keeps the permission bits with set-user-ID, set-group-ID and sticky, and drops
  // the file type.
  return st.st_mode & 07777;
}

Listener::Listener(int family, int backlog) {
  fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The zeroed storage leaves port 0, so bind picks a free port, which getsockname reads back
  // below.
  sockaddr_storage storage{};
  socklen_t length;
  if (family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    length = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&storage);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof *a;
  }
  // The && chain stops at the first step that fails, so ok_ is false when any of socket, bind,
  // listen or getsockname fails.
  ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&storage), length) == 0 &&
        ::listen(fd_, backlog) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&storage), &length) == 0;
  // Any failure leaves port 0 in the storage, so port_ is 0 then.
  port_ = family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port)
                             : ntohs(reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
}

Listener::~Listener() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace tavilon::test
