// A disk that fills up on the test's word: an SQLite file system over the real one whose writes
// fail as writes to a full disk do, so SQLite answers SQLITE_FULL exactly as it would there.
// Open a database on it as "file:PATH?vfs=full-disk".
#pragma once

#include <string>

namespace tavilon::test {

class FullDisk {
 public:
  // Registers the file system (once per process) and starts with room to spare.
  FullDisk();
  ~FullDisk();  // room again
  FullDisk(const FullDisk&) = delete;
  FullDisk& operator=(const FullDisk&) = delete;

  void fill();
  void free_space();

  // The URI of the database at `path` on this disk.
  static std::string uri(const std::string& path);
};

}  // namespace tavilon::test
