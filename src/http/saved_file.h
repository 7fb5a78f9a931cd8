// Where the helper saves a downloaded body: a new file in a private folder, renamed into place
// once complete, so nobody else can swap what was fetched and a broken download replaces
// nothing.
#pragma once

#include <filesystem>
#include <string>

#include "records/result.h"
#include "tailscale/child.h"

namespace tavilon {

// "<path>: <the system's reason>".
std::string file_error_text(const std::filesystem::path& path, int error_number);

// The folder, created private (with missing parents) when missing and made private when it is
// ours. A link in its place, or a folder of another user, is refused.
Result<UniqueFd> open_private_folder(const std::filesystem::path& folder);

// A new file of ours with a temporary name in an open folder, removed again unless kept.
class SavedFile {
 public:
  static Result<SavedFile> create(int folder_fd, const std::filesystem::path& folder,
                                  const std::string& name);

  SavedFile(SavedFile&& other) noexcept;
  SavedFile(const SavedFile&) = delete;
  SavedFile& operator=(const SavedFile&) = delete;
  SavedFile& operator=(SavedFile&&) = delete;
  ~SavedFile();

  int fd() const { return fd_.get(); }
  // The final path, for what is said about the file.
  const std::filesystem::path& path() const { return path_; }

  // Flushes, closes and renames the file to its final name, replacing an earlier file or link
  // of that name without following it.
  Result<void> commit();

 private:
  SavedFile(int folder_fd, std::filesystem::path folder, std::string name, UniqueFd fd,
            std::string temp_name);

  int folder_fd_;
  std::filesystem::path folder_;
  std::string name_;
  std::filesystem::path path_;
  UniqueFd fd_;
  std::string temp_name_;  // empty once renamed
};

}  // namespace tavilon
