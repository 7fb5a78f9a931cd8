// Fetching the Tailscale installer into a private folder. Windows, where Tailscale ships one
// installer file, uses it; Linux has no such file (the install command opens the download
// page), so in this program only the tests reach it. It stays so that a platform with an
// installer needs only to set `TailscaleCommandOptions::installer`.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "records/result.h"

namespace tavilon {

inline constexpr std::string_view kOfficialInstallerUrl =
    "https://pkgs.tailscale.com/stable/tailscale-setup-latest.exe";

// The user's temporary folder joined with "Tavilon".
std::filesystem::path default_download_folder();

struct InstallerDownload {
  std::string url = std::string(kOfficialInstallerUrl);
  std::filesystem::path folder = default_download_folder();
  std::string file_name = "tailscale-setup-latest.exe";
  // The whole request, body included.
  std::chrono::milliseconds timeout = std::chrono::seconds(600);
  // A larger body is refused; the installer is a few tens of megabytes.
  uint64_t max_bytes = uint64_t{256} << 20;
  // Certificates to trust instead of the system's; empty for the system's.
  std::string ca_file;
  // The program that fetches; empty: the program's own HTTP helper.
  std::filesystem::path fetch_helper;
};

// GETs the installer and streams it into a new file in `folder` (created 0700, with missing
// parents), renamed to `file_name` once complete, replacing an earlier file or link of that
// name without following it. Returns the saved file's path. The error is the HTTP client's
// text, "Download failed (404 Not Found)" for a status outside 200-299, or the file system's.
Result<std::filesystem::path> download_installer(const InstallerDownload& request);

// "404 Not Found": the code and its standard reason phrase (the code alone when it has none).
std::string http_status_text(long code);

}  // namespace tavilon
