/*
 * Scans forward for the first byte that a JSON string cannot take as it is, for the reader's
 * string loop. With SSE2 it tests whole 16-byte blocks, and the byte loop finishes the tail.
 * Without SSE2 the byte loop covers the whole range, using kStop, which marks the same bytes.
 */
#include "json/plain.h"

#include <array>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tavilon {
namespace {

constexpr std::array<uint8_t, 256> kStop = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 1;
  t['"'] = 1;
  t['\\'] = 1;
  return t;
}();

}  // namespace

const char* json_plain_run_end(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // A signed compare catches control characters and bytes >= 0x80 at once.
    const __m128i stop =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                     _mm_cmplt_epi8(v, space));
    const int mask = _mm_movemask_epi8(stop);
    // movemask puts byte i's result in bit i, so the lowest set bit is the first stopping byte: a
    // mask of 0b100 returns p + 2.
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  while (p < end && !kStop[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

}  // namespace tavilon
