// Small helpers shared by the tests of every room: temporary folders, files, loopback sockets.
#pragma once

#include <sys/socket.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavilon::test {

// A fresh private folder under $TMPDIR (or /tmp), removed with everything in it on
// destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path file(std::string_view name) const { return path_ / name; }
  // Writes `text` to path()/name, replacing the file; returns the full path.
  std::filesystem::path write(std::string_view name, std::string_view text) const;

 private:
  std::filesystem::path path_;
};

// Reads a whole file; no value when it cannot be read.
std::optional<std::string> read_file(const std::filesystem::path& path);

// The names in `folder`, sorted.
std::vector<std::string> names_in(const std::filesystem::path& folder);

// The permission bits of `path` itself (a link is not followed); a failure when there is none.
unsigned mode_of(const std::filesystem::path& path);

// A listening TCP socket on the loopback address of `family` (AF_INET or AF_INET6). The
// kernel completes connections to it; nobody accepts them unless the test does. Closed with the
// object.
class Listener {
 public:
  explicit Listener(int family = AF_INET, int backlog = 64);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  bool ok() const { return ok_; }
  int fd() const { return fd_; }
  std::string port() const { return std::to_string(port_); }
  // "127.0.0.1:PORT" (IPv4 only).
  std::string target() const { return "127.0.0.1:" + port(); }

 private:
  int fd_ = -1;
  bool ok_ = false;
  int port_ = 0;
};

}  // namespace tavilon::test
