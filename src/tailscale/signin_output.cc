#include "tailscale/signin_output.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <system_error>
#include <thread>

#include "json/utf8.h"
#include "json/writer.h"
#include "locks/thread_safety.h"
#include "tailscale/runner.h"

namespace tavilon {

struct SigninChannelState {
  // A capacity of 0 becomes 1; otherwise send's wait on lines.size() >= capacity could never end.
  explicit SigninChannelState(size_t cap) : capacity(cap == 0 ? 1 : cap) {}

  Mutex mutex;  // taken alone
  std::condition_variable changed;
  std::deque<std::string> lines TV_GUARDED_BY(mutex);
  const size_t capacity;
  // Counts the live SigninSender objects. receive and said treat zero as the end of both outputs.
  size_t senders TV_GUARDED_BY(mutex) = 0;
  bool receiver_gone TV_GUARDED_BY(mutex) = false;
  // Lines are kept in `kept`, and no sender waits, once SigninWords has the receiver's place.
  bool keeping TV_GUARDED_BY(mutex) = false;
  std::string kept TV_GUARDED_BY(mutex);
};

namespace {

// Adds a line to what the child said without an address, as far as kSigninSaidBytes.
void add_said(std::string& said, std::string_view line) {
  // Each line after the first costs one byte for its "\n". For example, with 1020 bytes kept the
  // separator makes 1021, so at most 3 bytes of the next line fit.
  if (said.size() >= kSigninSaidBytes) return;
  if (!said.empty()) said += '\n';
  said += utf8_prefix(line, kSigninSaidBytes - said.size());
}

// Lets the senders go on without a receiver: each send fails from now on.
void let_senders_go(SigninChannelState& state) {
  {
    MutexLock lock(state.mutex);
    state.receiver_gone = true;
    // Queued lines are dropped, so nothing is delivered after the receiving side is gone.
    state.lines.clear();
    state.kept.clear();
  }
  state.changed.notify_all();
}

}  // namespace

std::pair<SigninSender, SigninReceiver> make_signin_channel(size_t capacity) {
  auto state = std::make_shared<SigninChannelState>(capacity);
  return {SigninSender(state), SigninReceiver(state)};
}

SigninSender::SigninSender(std::shared_ptr<SigninChannelState> state) : state_(std::move(state)) {
  MutexLock lock(state_->mutex);
  ++state_->senders;
}

SigninSender::SigninSender(const SigninSender& other) : SigninSender(other.state_) {}

SigninSender::~SigninSender() {
  if (!state_) return;  // moved from
  {
    MutexLock lock(state_->mutex);
    --state_->senders;
  }
  state_->changed.notify_all();
}

bool SigninSender::send(std::string line) {
  {
    UniqueLock lock(state_->mutex);
    // The wait also ends when keeping is set, so a full queue never holds a sender once
    // SigninWords has taken over.
    while (!state_->receiver_gone && !state_->keeping && state_->lines.size() >= state_->capacity) {
      state_->changed.wait(lock.get());
    }
    // receiver_gone is checked before keeping because let_senders_go may run after keeping was
    // set, and then the line must be refused.
    if (state_->receiver_gone) return false;
    if (state_->keeping) {
      add_said(state_->kept, line);
      return true;
    }
    state_->lines.push_back(std::move(line));
  }
  state_->changed.notify_all();
  return true;
}

SigninReceiver::SigninReceiver(std::shared_ptr<SigninChannelState> state)
    : state_(std::move(state)) {}

SigninReceiver::~SigninReceiver() {
  if (state_) let_senders_go(*state_);
}

SigninReceiver::Status SigninReceiver::receive(std::string& line,
                                               std::chrono::steady_clock::time_point deadline) {
  {
    UniqueLock lock(state_->mutex);
    // Queued lines are still handed out after the last sender has gone; only an empty queue ends
    // the wait early.
    while (state_->lines.empty() && state_->senders != 0) {
      if (state_->changed.wait_until(lock.get(), deadline) == std::cv_status::timeout) break;
    }
    // An empty queue means kClosed if no sender remains, and kTimedOut if the deadline passed
    // while one still could send.
    if (state_->lines.empty()) return state_->senders == 0 ? Status::kClosed : Status::kTimedOut;
    line = std::move(state_->lines.front());
    state_->lines.pop_front();
  }
  state_->changed.notify_all();
  return Status::kLine;
}

// Taking the receiver's state leaves the receiver empty, so its destructor does not run
// let_senders_go.
SigninWords::SigninWords(SigninReceiver receiver) : state_(std::move(receiver.state_)) {
  {
    MutexLock lock(state_->mutex);
    state_->keeping = true;
    // Lines still queued are folded into kept in their order before new ones arrive.
    for (const std::string& line : state_->lines) add_said(state_->kept, line);
    state_->lines.clear();
  }
  state_->changed.notify_all();  // senders waiting for room
}

SigninWords& SigninWords::operator=(SigninWords&& other) noexcept {
  if (this != &other) {
    if (state_) let_senders_go(*state_);
    state_ = std::move(other.state_);
  }
  return *this;
}

SigninWords::~SigninWords() {
  if (state_) let_senders_go(*state_);
}

std::string SigninWords::said(std::chrono::steady_clock::time_point deadline) {
  UniqueLock lock(state_->mutex);
  // Waits for both readers to end, but returns whatever was kept even when the deadline cuts the
  // wait short.
  while (state_->senders != 0) {
    if (state_->changed.wait_until(lock.get(), deadline) == std::cv_status::timeout) break;
  }
  return state_->kept;
}

namespace {

// A longer line holds no sign-in address; it is skipped rather than held in memory.
constexpr size_t kMaxLineBytes = 64 * 1024;

}  // namespace

void forward_signin_lines(UniqueFd pipe, SigninSender sender) {
  std::array<char, 8192> buf;
  std::string pending;
  bool listening = true;
  bool skipping = false;  // inside an overlong line, until its end
  const auto pass_on = [&](std::string_view line) {
    // After one failed send, listening stays false, but the loop keeps reading so the child can
    // still write.
    if (listening) listening = sender.send(readable_excerpt(replace_invalid_utf8(line)));
  };
  for (;;) {
    const ssize_t n = ::read(pipe.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    // End of file or a read error ends the reader, and its sender copy is released.
    if (n <= 0) break;
    pending.append(buf.data(), static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string_view line(pending.data() + start, nl - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (!skipping) pass_on(line);
      // The first newline ends an overlong line whose head was dropped, so the lines after it are
      // passed on again.
      skipping = false;
    }
    pending.erase(0, start);
    // For example, a 100 KiB line with no newline grows pending past 64 KiB, so pending is cleared
    // and the rest of that line up to its newline is skipped.
    if (pending.size() > kMaxLineBytes) {
      pending.clear();
      skipping = true;
    }
  }
  // A last line without a trailing newline is still passed on.
  if (!skipping && !pending.empty()) pass_on(pending);
}

bool start_signin_readers(ChildProcess& child, const SigninSender& sender) {
  bool started = true;
  for (UniqueFd* pipe : {&child.stdout_pipe(), &child.stderr_pipe()}) {
    try {
      // Each thread holds its own copy of sender, so the sender count stays above zero until both
      // readers end.
      std::thread(forward_signin_lines, std::move(*pipe), sender).detach();
    } catch (const std::system_error&) {
      pipe->reset();
      started = false;
    }
  }
  return started;
}

std::optional<std::string> find_signin_address(std::string_view line) {
  constexpr std::string_view kMarker = "https://";
  const size_t start = line.find(kMarker);
  if (start == std::string_view::npos) return std::nullopt;
  const size_t end = find_unicode_space(line, start);
  const std::string_view candidate =
      line.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  if (candidate.size() <= kMarker.size()) return std::nullopt;
  // One that runs into where a long line was cut is not whole.
  if (end == std::string_view::npos && candidate.ends_with("…")) return std::nullopt;
  return std::string(candidate);
}

SigninHeard wait_for_signin_address(SigninReceiver& receiver,
                                    std::chrono::steady_clock::time_point deadline) {
  SigninHeard heard;
  std::string line;
  // The loop stops on kClosed or kTimedOut. The line holding the address is not added to said.
  while (receiver.receive(line, deadline) == SigninReceiver::Status::kLine) {
    heard.address = find_signin_address(line);
    if (heard.address) break;
    add_said(heard.said, line);
  }
  return heard;
}

}  // namespace tavilon
