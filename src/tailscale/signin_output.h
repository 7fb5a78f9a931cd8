// The sign-in child's output, passed line by line from its two pipes to the sign-in command,
// and the sign-in address found in it.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tailscale/child.h"

namespace tavilon {

struct SigninChannelState;

// One sending end of the sign-in channel. Copies are further senders; the channel closes
// once every sender is gone and the queued lines are taken.
class SigninSender {
 public:
  SigninSender(const SigninSender& other);
  SigninSender(SigninSender&& other) noexcept = default;
  SigninSender& operator=(const SigninSender&) = delete;
  SigninSender& operator=(SigninSender&&) = delete;
  ~SigninSender();

  // Waits while the channel is full. False, and the line dropped, once the receiver is gone.
  bool send(std::string line);

 private:
  friend std::pair<SigninSender, class SigninReceiver> make_signin_channel(size_t capacity);
  explicit SigninSender(std::shared_ptr<SigninChannelState> state);
  std::shared_ptr<SigninChannelState> state_;
};

class SigninWords;

// The receiving end. Releasing it makes every waiting and later send fail at once.
class SigninReceiver {
 public:
  enum class Status { kLine, kClosed, kTimedOut };

  SigninReceiver(SigninReceiver&& other) noexcept = default;
  SigninReceiver(const SigninReceiver&) = delete;
  SigninReceiver& operator=(const SigninReceiver&) = delete;
  SigninReceiver& operator=(SigninReceiver&&) = delete;
  ~SigninReceiver();

  // The next line, waiting no later than `deadline`.
  Status receive(std::string& line, std::chrono::steady_clock::time_point deadline);

 private:
  friend std::pair<SigninSender, SigninReceiver> make_signin_channel(size_t capacity);
  friend class SigninWords;
  explicit SigninReceiver(std::shared_ptr<SigninChannelState> state);
  std::shared_ptr<SigninChannelState> state_;
};

// What the child says once nobody waits for its lines: made of the receiver when the sign-in
// command stops listening, it takes the lines still queued and every later one without making a
// sender wait, so the child is never held up, and keeps them as SigninHeard::said keeps its.
// Releasing it makes every later send fail at once, as releasing the receiver does.
class SigninWords {
 public:
  explicit SigninWords(SigninReceiver receiver);
  SigninWords(SigninWords&& other) noexcept = default;
  SigninWords& operator=(SigninWords&& other) noexcept;  // lets the one it held go
  SigninWords(const SigninWords&) = delete;
  SigninWords& operator=(const SigninWords&) = delete;
  ~SigninWords();

  // The words kept, once every sender is gone (both outputs ended) or `deadline` has passed.
  std::string said(std::chrono::steady_clock::time_point deadline);

 private:
  std::shared_ptr<SigninChannelState> state_;
};

// A channel with room for `capacity` lines (the sign-in command uses 32).
std::pair<SigninSender, SigninReceiver> make_signin_channel(size_t capacity = 32);

// Reads one pipe to its end, sending each line (without "\n" and a "\r" before it) with
// invalid UTF-8 replaced, cut to a readable length (readable_excerpt); a line longer than
// 64 KiB is skipped. Reading goes on after the receiver is gone, so the child never blocks on a
// full pipe.
void forward_signin_lines(UniqueFd pipe, SigninSender sender);

// Takes both pipes of `child` and reads each on a detached thread, stdout's first. A reader
// that cannot start closes its pipe, and the result is false.
bool start_signin_readers(ChildProcess& child, const SigninSender& sender);

// The text from the first "https://" of `line` to the whitespace after it, when it is longer
// than the marker alone and was not cut off with the line.
std::optional<std::string> find_signin_address(std::string_view line);

// How much of what the sign-in child says besides an address is kept: a refusal is a few
// lines, and a child that goes on printing costs no more than this.
inline constexpr size_t kSigninSaidBytes = 1024;

// What the sign-in child printed until its address, or until it stopped or the wait ended.
struct SigninHeard {
  std::optional<std::string> address;
  // The lines without an address, joined by "\n", cut at kSigninSaidBytes: the tool's words
  // when it stops without one.
  std::string said;
};

// Takes lines until one holds an address, the channel closes, or `deadline` passes.
SigninHeard wait_for_signin_address(SigninReceiver& receiver,
                                    std::chrono::steady_clock::time_point deadline);

}  // namespace tavilon
