// The page's files, compiled into the executable Brotli-compressed and unpacked when served.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tavilon {

struct PackedAsset {
  const char* path;  // "/index.html", "/assets/..."
  const unsigned char* data;
  size_t size;
};

// The generated table; defined by the build from the built page.
std::span<const PackedAsset> packed_assets();

struct Asset {
  std::string mime;
  std::string body;  // decompressed
};

// The file at `path` of a page address ("/" means "/index.html"); none for anything else.
std::optional<Asset> find_asset(std::string_view path);

// The MIME type served for a file name, by its extension.
std::string mime_for_path(std::string_view path);

}  // namespace tavilon
