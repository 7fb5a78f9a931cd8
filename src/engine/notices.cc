// The sender of the engine's notifications.
#include "engine/notices.h"

#include <condition_variable>
#include <deque>
#include <system_error>
#include <thread>
#include <utility>

#include "locks/thread_safety.h"

namespace tavilon {

// Shared through a shared_ptr by the sender and its detached thread, so the thread can outlive the
// NoticeSender; the Line lasts until both have let go of it.
struct NoticeSender::Line {
  struct Notice {
    std::shared_ptr<Shell> shell;
    std::string title;
    std::string body;
  };

  Mutex mutex;
  std::condition_variable idle;
  std::deque<Notice> waiting TV_GUARDED_BY(mutex);
  // The thread runs: it ends once nothing waits.
  bool sending TV_GUARDED_BY(mutex) = false;
};

NoticeSender::NoticeSender() : line_(std::make_shared<Line>()) {}

// Only the queue is emptied: the running thread, if any, then finds nothing waiting and ends.
NoticeSender::~NoticeSender() {
  MutexLock lock(line_->mutex);
  line_->waiting.clear();
}

void NoticeSender::send(std::shared_ptr<Shell> shell, std::string title, std::string body) {
  MutexLock lock(line_->mutex);
  // With kNoticesWaiting (8) waiting, a ninth send drops the oldest first, so eight still wait.
  if (line_->waiting.size() == kNoticesWaiting) line_->waiting.pop_front();
  line_->waiting.push_back({std::move(shell), std::move(title), std::move(body)});
  if (line_->sending) return;
  try {
    std::thread([line = line_] { serve(line); }).detach();
    // Set only once the thread exists; if its constructor throws, `sending` stays false and the
    // next send tries again.
    line_->sending = true;
  } catch (const std::system_error&) {
    // No thread now: the notification waits for the next send to start one.
  }
}

bool NoticeSender::wait_sent(std::chrono::milliseconds limit) {
  UniqueLock lock(line_->mutex);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (line_->sending) {
    if (line_->idle.wait_until(lock.get(), deadline) == std::cv_status::timeout) {
      // Timed out: the answer is whatever the flag says at this moment.
      return !line_->sending;
    }
  }
  return true;
}

void NoticeSender::serve(const std::shared_ptr<Line>& line) {
  for (;;) {
    Line::Notice next;
    {
      MutexLock lock(line->mutex);
      if (line->waiting.empty()) {
        // Cleared under the same lock send checks, so a send after this starts a new thread rather
        // than counting on this one.
        line->sending = false;
        line->idle.notify_all();
        return;
      }
      // Moved out under the lock; notify runs outside it, so send never waits for the shell.
      next = std::move(line->waiting.front());
      line->waiting.pop_front();
    }
    (void)next.shell->notify(next.title, next.body);
  }
}

}  // namespace tavilon
