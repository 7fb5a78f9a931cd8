// A stand-in program for the runner's tests. Each argument is one step, done in order:
//   out:TEXT  err:TEXT   write TEXT to standard output / error
//   outhex:HEX           write raw bytes to standard output
//   big:N                write N bytes to each output, alternating in small pieces
//   flood:out|err|both   write to standard output, error or both without pause, never ending
//   burst:N              write N bytes to standard output in one write
//   file:PATH            write the file's bytes to standard output, errfile:PATH to standard
//                        error, in pieces of a megabyte
//   lines:N              write N bytes of numbered lines (numbered_lines) to standard output
//                        in pieces of uneven sizes, from one byte to beyond a pipe's buffer
//   echo-args            write every argument on a line of its own
//   fds                  write the open descriptors, in order, separated by spaces
//   stdin                read standard input to its end, then write "stdin:<bytes>"
//   pid:PATH             write this process's id to PATH
//   grandchild:PATH      start a process that keeps both outputs open and never exits,
//                        writing its id to PATH
//   close-linger         close both outputs and never exit
//   hang                 never exit
//   signals              write "pipe:D usr2:D blocked:N": the dispositions of SIGPIPE and
//                        SIGUSR2 (dfl, ign or handled) and how many signals are blocked
//   dispositions         write the dispositions of SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP,
//                        SIGCHLD, SIGUSR1 and SIGUSR2, in that order, separated by spaces
//   signal:N             end by signal N
//   become-root          set every user id to 0 (needs the set-user-ID bit on a root-owned
//                        copy), as pkexec does once the password is accepted
//   exit:N               exit with code N
// Unknown arguments are ignored. Without an exit step the code is 0.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "numbered_lines.h"

namespace {

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) std::_Exit(90);
    text.remove_prefix(static_cast<size_t>(n));
  }
}

void write_pid(const std::string& path, pid_t pid) { std::ofstream(path) << pid << "\n"; }

std::string disposition(int sig) {
  struct sigaction action {};
  ::sigaction(sig, nullptr, &action);
  if (action.sa_handler == SIG_DFL) return "dfl";
  return action.sa_handler == SIG_IGN ? "ign" : "handled";
}

int blocked_count() {
  sigset_t mask;
  ::sigprocmask(SIG_BLOCK, nullptr, &mask);
  int n = 0;
  for (int sig = 1; sig < NSIG; ++sig) n += sigismember(&mask, sig) == 1;
  return n;
}

// Asked of each number rather than read from /proc/self/fd: listing a folder takes a
// descriptor of its own, and a test may deny the calls that list one.
std::string open_descriptors() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  std::string text;
  for (rlim_t fd = 0; fd < limit.rlim_cur; ++fd) {
    if (::fcntl(static_cast<int>(fd), F_GETFD) < 0) continue;
    text += (text.empty() ? "" : " ") + std::to_string(fd);
  }
  return text;
}

[[noreturn]] void flood(bool out, bool err) {
  const std::string piece(1 << 20, 'f');
  for (;;) {
    if (out) write_all(1, piece);
    if (err) write_all(2, piece);
  }
}

[[noreturn]] void hang() {
  for (;;) ::pause();
}

std::string from_hex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const size_t colon = arg.find(':');
    const std::string_view verb = arg.substr(0, colon);
    const std::string value(colon == std::string_view::npos ? "" : arg.substr(colon + 1));
    if (verb == "out") {
      write_all(1, value);
    } else if (verb == "err") {
      write_all(2, value);
    } else if (verb == "outhex") {
      write_all(1, from_hex(value));
    } else if (verb == "big") {
      size_t left = std::stoul(value);
      const std::string piece(4096, 'x');
      while (left > 0) {
        const size_t n = left < piece.size() ? left : piece.size();
        write_all(1, std::string_view(piece).substr(0, n));
        write_all(2, std::string_view(piece).substr(0, n));
        left -= n;
      }
    } else if (verb == "flood") {
      flood(value != "err", value != "out");
    } else if (verb == "file" || verb == "errfile") {
      const int fd = ::open(value.c_str(), O_RDONLY);
      if (fd < 0) std::_Exit(91);
      std::string piece(1 << 20, '\0');
      ssize_t n;
      while ((n = ::read(fd, piece.data(), piece.size())) > 0) {
        write_all(verb == "file" ? 1 : 2,
                  std::string_view(piece).substr(0, static_cast<size_t>(n)));
      }
      ::close(fd);
    } else if (verb == "burst") {
      write_all(1, std::string(std::stoul(value), 'b'));
    } else if (verb == "lines") {
      const std::string text = tavilon::test::numbered_lines(std::stoul(value));
      constexpr size_t kPieces[] = {1, 7, 4095, 65535, 65536, 65537, 300000, 1 << 20, 3};
      size_t at = 0;
      for (size_t k = 0; at < text.size(); ++k) {
        const size_t n = std::min(kPieces[k % std::size(kPieces)], text.size() - at);
        write_all(1, std::string_view(text).substr(at, n));
        at += n;
      }
    } else if (verb == "echo-args") {
      for (int k = 1; k < argc; ++k) {
        write_all(1, argv[k]);
        write_all(1, "\n");
      }
    } else if (verb == "fds") {
      write_all(1, open_descriptors());
    } else if (verb == "stdin") {
      char buf[4096];
      size_t total = 0;
      ssize_t n;
      while ((n = ::read(0, buf, sizeof buf)) > 0) total += static_cast<size_t>(n);
      write_all(1, "stdin:" + std::to_string(total));
    } else if (verb == "pid") {
      write_pid(value, ::getpid());
    } else if (verb == "grandchild") {
      const pid_t pid = ::fork();
      if (pid == 0) hang();
      write_pid(value, pid);
    } else if (verb == "close-linger") {
      ::close(1);
      ::close(2);
      hang();
    } else if (verb == "hang") {
      hang();
    } else if (verb == "signals") {
      write_all(1, "pipe:" + disposition(SIGPIPE) + " usr2:" + disposition(SIGUSR2) +
                       " blocked:" + std::to_string(blocked_count()));
    } else if (verb == "dispositions") {
      std::string text;
      for (const int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD, SIGUSR1, SIGUSR2}) {
        text += (text.empty() ? "" : " ") + disposition(sig);
      }
      write_all(1, text);
    } else if (verb == "signal") {
      ::signal(std::stoi(value), SIG_DFL);
      ::raise(std::stoi(value));
    } else if (verb == "become-root") {
      if (::setresuid(0, 0, 0) != 0) return 91;
    } else if (verb == "exit") {
      return std::stoi(value);
    }
  }
  return 0;
}
