#include "platform/signals.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <thread>
#include <utility>

namespace tavilon {

namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

// The write end of the signal thread's pipe. A signal handler is given no context, so this is
// the one thing it can reach: set once, before any handler is installed.
std::atomic<int> signal_pipe{-1};

// Async-signal-safe: one byte, the signal's number, for the signal thread to act on.
void on_signal(int number) {
  const int saved = errno;
  const auto byte = static_cast<unsigned char>(number);
  (void)!write(signal_pipe.load(std::memory_order_relaxed), &byte, 1);
  errno = saved;
}

// Ends the process as `number` would have without a handler.
[[noreturn]] void end_by(int number) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(number, &action, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, number);
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  raise(number);
  _exit(128 + number);
}

}  // namespace

SignalAction termination_signal_action(std::optional<std::chrono::nanoseconds> first,
                                       std::chrono::nanoseconds now,
                                       std::chrono::nanoseconds grace) {
  if (!first) return SignalAction::kQuit;
  return now - *first < grace ? SignalAction::kIgnore : SignalAction::kEnd;
}

void quit_on_termination_signals(std::function<void()> on_first, std::function<void()> before_end,
                                 std::chrono::milliseconds grace) {
  int fds[2];
  // Without a pipe the signals keep their default action: they end the program at once.
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  // A handler must never block, even on a flood of signals.
  fcntl(fds[1], F_SETFL, O_NONBLOCK);
  signal_pipe.store(fds[1]);
  std::thread([read_end = fds[0], on_first = std::move(on_first),
               before_end = std::move(before_end), grace] {
    std::optional<std::chrono::nanoseconds> first;
    while (true) {
      unsigned char number = 0;
      const ssize_t n = read(read_end, &number, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n != 1) return;
      const std::chrono::nanoseconds now = std::chrono::steady_clock::now().time_since_epoch();
      switch (termination_signal_action(first, now, grace)) {
        case SignalAction::kQuit:
          first = now;
          on_first();
          break;
        case SignalAction::kIgnore:
          break;
        case SignalAction::kEnd:
          if (before_end) before_end();
          end_by(number);
      }
    }
  }).detach();
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int s : kSignals) sigaction(s, &action, nullptr);
}

}  // namespace tavilon
