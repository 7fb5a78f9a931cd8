// The plain stretch of a JSON string: bytes that stand for themselves between the quotes.
#pragma once

namespace tavilon {

// The first byte at or after `p` (before `end`) that a JSON string cannot carry as it is, or
// that needs a closer look: a quote, a backslash, a control character or a non-ASCII byte.
// `end` when there is none.
const char* json_plain_run_end(const char* p, const char* end);

}  // namespace tavilon
