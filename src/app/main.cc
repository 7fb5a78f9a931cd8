#include <cstdio>

#include "app/snapshot.h"

int main() {
  std::printf("Tavilon %s\n", tavilon::kAppVersion);
  return 0;
}
