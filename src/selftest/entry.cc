#include "selftest/entry.h"

#include <cstdio>

namespace tavilon {

int self_test_main(const std::optional<std::string>&) {
  std::fputs("self-test: not built yet\n", stderr);
  return 2;
}

}  // namespace tavilon
