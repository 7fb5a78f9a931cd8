// Where we have no clone3 entry of our own, the child starts with vfork.
#include <errno.h>
#include <stddef.h>

long tavilon_clone3_vfork(void* args, size_t size) {
  (void)args;
  (void)size;
  return -ENOSYS;
}
