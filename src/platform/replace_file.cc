/*
 * Writes `text` to a newly created file in the target's folder, syncs it, then renames it over the
 * target. Each temporary name is random and opened with O_EXCL and O_NOFOLLOW, so an existing file
 * or link of that name is never written into; at most 100 names are tried. A failed write, sync or
 * rename unlinks the temporary file and returns that errno's text.
 */
#include "platform/replace_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

namespace tavilon {

Result<void> replace_file(const std::filesystem::path& target, std::string_view text) {
  // Nor a name made from the target's: any legal name must leave room for it.
  std::filesystem::path tmp;
  int fd = -1;
  std::random_device random;
  for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
    tmp = target;
    tmp.replace_filename(fmt::format(".tavilon-{:08x}", random()));
    fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0 && errno != EEXIST) return Error{std::strerror(errno)};
  }
  // All 100 attempts hit existing names.
  if (fd < 0) return Error{std::strerror(EEXIST)};
  // A file the user made private stays so.
  struct stat old {};
  if (stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode)) fchmod(fd, old.st_mode & 07777);
  int failure = 0;
  size_t done = 0;
  while (failure == 0 && done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n > 0) done += static_cast<size_t>(n);
    // EINTR retries the write; a zero-byte write counts as EIO, so the loop cannot spin.
    if (n < 0 && errno != EINTR) failure = errno;
    if (n == 0) failure = EIO;
  }
  if (failure == 0 && fsync(fd) != 0) failure = errno;
  close(fd);
  if (failure == 0 && std::rename(tmp.c_str(), target.c_str()) != 0) failure = errno;
  if (failure != 0) {
    unlink(tmp.c_str());
    return Error{std::strerror(failure)};
  }
  return {};
}

}  // namespace tavilon
