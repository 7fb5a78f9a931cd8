// A stand-in for the tailscale tool that costs as little as a program can: it prints the
// fixed output kept beside it for its first argument ("status" prints status.out, "get"
// get.out...) and appends its arguments, one line, to calls.log there. Built static, as the
// real tool is, so that neither side of a comparison pays for a dynamic loader or a shell.
// Plain system calls only: no streams, no allocation.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

namespace {

void write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n <= 0) return;
    data += n;
    size -= static_cast<size_t>(n);
  }
}

// `folder` + "/" + `name` + `suffix` into `out`; false when it does not fit.
bool join(char* out, size_t room, const char* folder, size_t folder_size, const char* name,
          const char* suffix) {
  const size_t name_size = std::strlen(name);
  const size_t suffix_size = std::strlen(suffix);
  if (folder_size + 1 + name_size + suffix_size + 1 > room) return false;
  std::memcpy(out, folder, folder_size);
  out[folder_size] = '/';
  std::memcpy(out + folder_size + 1, name, name_size);
  std::memcpy(out + folder_size + 1 + name_size, suffix, suffix_size + 1);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const char* slash = std::strrchr(argv[0], '/');
  const char* folder = slash ? argv[0] : ".";
  const size_t folder_size = slash ? static_cast<size_t>(slash - argv[0]) : 1;
  char path[4096];

  if (join(path, sizeof path, folder, folder_size, "calls", ".log")) {
    const int log = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (log >= 0) {
      char line[1024];
      size_t used = 0;
      for (int i = 1; i < argc; ++i) {
        const size_t n = std::strlen(argv[i]);
        if (used + n + 2 > sizeof line) break;
        if (i > 1) line[used++] = ' ';
        std::memcpy(line + used, argv[i], n);
        used += n;
      }
      line[used++] = '\n';
      write_all(log, line, used);  // one write: lines of runs side by side stay whole
      ::close(log);
    }
  }

  if (argc < 2 || std::strchr(argv[1], '/') != nullptr ||
      !join(path, sizeof path, folder, folder_size, argv[1], ".out")) {
    write_all(2, "unknown command\n", 16);
    return 1;
  }
  const int in = ::open(path, O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    write_all(2, "unknown command\n", 16);
    return 1;
  }
  static char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n <= 0) break;
    write_all(1, buffer, static_cast<size_t>(n));
  }
  ::close(in);
  return 0;
}
