/*
 * Serves the page's files from the generated packed table. find_asset maps an address path to its
 * table entry by exact match, unpacks that entry's Brotli data on every call, and pairs the result
 * with a MIME type chosen by file extension. Nothing is cached, so each request pays for
 * decompression.
 */
#include "assets/assets.h"

#include <brotli/decode.h>

#include <array>
#include <utility>

namespace tavilon {

namespace {

// Decodes in 64 KiB chunks until the decoder stops asking for more output. Truncated or corrupt
// data ends with a different result and gives none.
std::optional<std::string> unpack(const PackedAsset& a) {
  BrotliDecoderState* s = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!s) return std::nullopt;
  std::string out;
  size_t avail_in = a.size;
  const uint8_t* next_in = a.data;
  BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::array<uint8_t, 64 * 1024> buf;
    size_t avail_out = buf.size();
    uint8_t* next_out = buf.data();
    r = BrotliDecoderDecompressStream(s, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buf.data()), buf.size() - avail_out);
  }
  // The decoder is released before the result check, so every path frees it.
  BrotliDecoderDestroyInstance(s);
  if (r != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
  return out;
}

}  // namespace

std::string mime_for_path(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html"},      {".js", "text/javascript"},
      {".mjs", "text/javascript"}, {".css", "text/css"},
      {".svg", "image/svg+xml"},   {".png", "image/png"},
      {".ico", "image/x-icon"},    {".json", "application/json"},
      {".woff2", "font/woff2"},    {".webmanifest", "application/manifest+json"},
  };
  for (const auto& [ext, type] : kTypes) {
    // The first suffix match in table order wins. A name with no listed extension, such as
    // /favicon, gets the generic binary type.
    if (path.ends_with(ext)) return std::string(type);
  }
  return "application/octet-stream";
}

std::optional<Asset> find_asset(std::string_view path) {
  // Both the empty path and / serve the index page.
  if (path.empty() || path == "/") path = "/index.html";
  for (const PackedAsset& a : packed_assets()) {
    if (path == a.path) {
      auto body = unpack(a);
      // A table entry whose data fails to unpack is reported the same way as a missing file.
      if (!body) return std::nullopt;
      return Asset{mime_for_path(path), std::move(*body)};
    }
  }
  return std::nullopt;
}

}  // namespace tavilon
