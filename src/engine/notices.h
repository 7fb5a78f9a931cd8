// The engine's desktop notifications, handed to the shell one at a time and in the order they
// were asked for, by a thread of their own that runs while any wait. The shell's notify waits for
// the notification service's answer; a service that is slow or never answers then holds up no
// pass and no operation (nor op_lock), only the notifications behind it.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "platform/shell.h"

namespace tavilon {

// Notifications waiting behind the one being shown, at most; past it the oldest waiting one is
// dropped, since the newest say what is true now. A service that never answers so keeps no more
// than these.
inline constexpr size_t kNoticesWaiting = 8;

class NoticeSender {
 public:
  NoticeSender();
  // Those not yet handed to the shell are dropped; one being shown finishes on its thread.
  ~NoticeSender();
  NoticeSender(const NoticeSender&) = delete;
  NoticeSender& operator=(const NoticeSender&) = delete;

  // Any thread; never waits for the shell.
  void send(std::shared_ptr<Shell> shell, std::string title, std::string body);
  // Until every notification sent so far has been handed to its shell and the shell has
  // returned, or `limit` has passed; whether that happened. For tests.
  bool wait_sent(std::chrono::milliseconds limit);

 private:
  struct Line;
  // The sending thread: hands the waiting notifications over until none waits.
  static void serve(const std::shared_ptr<Line>& line);

  std::shared_ptr<Line> line_;
};

}  // namespace tavilon
