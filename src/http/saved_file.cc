/*
 * Prepares where a downloaded body is saved. open_private_folder opens the folder as a descriptor
 * that the effective user owns and that has no group or other permissions. SavedFile::create then
 * makes a temporary file relative to that descriptor, and commit renames it to its final name
 * there. The folder descriptor must stay open for the SavedFile's life, since commit and the
 * destructor use it.
 */
#include "http/saved_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <system_error>
#include <utility>

namespace tavilon {

std::string file_error_text(const std::filesystem::path& path, int error_number) {
  return fmt::format("{}: {}", path.string(), system_error_text(error_number));
}

Result<UniqueFd> open_private_folder(const std::filesystem::path& folder) {
  std::error_code ignored;  // a missing parent shows up as the mkdir error below
  if (folder.has_parent_path()) std::filesystem::create_directories(folder.parent_path(), ignored);
  // EEXIST passes because an existing folder is checked below, through open and fstat.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return Error{file_error_text(folder, errno)};
  }
  // O_NOFOLLOW makes a symbolic link at the folder's name fail here instead of being entered.
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) return Error{file_error_text(folder, errno)};
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0) return Error{file_error_text(folder, errno)};
  if (st.st_uid != ::geteuid()) {
    return Error{fmt::format("{}: the folder belongs to another user", folder.string())};
  }
  // Only group and other bits are cleared: a 0755 folder becomes 0700.
  if ((st.st_mode & 077) != 0 && ::fchmod(dir.get(), 0700) != 0) {
    return Error{file_error_text(folder, errno)};
  }
  return dir;
}

Result<SavedFile> SavedFile::create(int folder_fd, const std::filesystem::path& folder,
                                    const std::string& name) {
  std::random_device random;
  for (int attempt = 0; attempt < 16; ++attempt) {
    // O_EXCL fails on a taken name with EEXIST, which draws a new random name; for example, name
    // "a.zip" and 0x1f give ".a.zip.0000001f".
    std::string temp_name = fmt::format(".{}.{:08x}", name, random());
    const int fd = ::openat(folder_fd, temp_name.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return SavedFile(folder_fd, folder, name, UniqueFd(fd), std::move(temp_name));
    if (errno != EEXIST) return Error{file_error_text(folder / temp_name, errno)};
  }
  return Error{file_error_text(folder / name, EEXIST)};
}

SavedFile::SavedFile(int folder_fd, std::filesystem::path folder, std::string name, UniqueFd fd,
                     std::string temp_name)
    : folder_fd_(folder_fd),
      folder_(std::move(folder)),
      name_(std::move(name)),
      path_(folder_ / name_),
      fd_(std::move(fd)),
      temp_name_(std::move(temp_name)) {}

SavedFile::SavedFile(SavedFile&& other) noexcept
    : folder_fd_(other.folder_fd_),
      folder_(std::move(other.folder_)),
      name_(std::move(other.name_)),
      path_(std::move(other.path_)),
      fd_(std::move(other.fd_)),
      temp_name_(std::exchange(other.temp_name_, "")) {}

SavedFile::~SavedFile() {
  if (!temp_name_.empty()) ::unlinkat(folder_fd_, temp_name_.c_str(), 0);
}

Result<void> SavedFile::commit() {
  if (::fsync(fd_.get()) != 0) return Error{file_error_text(folder_ / temp_name_, errno)};
  if (::close(fd_.release()) != 0) return Error{file_error_text(folder_ / temp_name_, errno)};
  // A failed rename leaves temp_name_ set, so the destructor still removes the temporary file.
  if (::renameat(folder_fd_, temp_name_.c_str(), folder_fd_, name_.c_str()) != 0) {
    return Error{file_error_text(path_, errno)};
  }
  temp_name_.clear();
  return {};
}

}  // namespace tavilon
