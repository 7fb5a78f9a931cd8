// Reading and changing the runtime block, each under its mutex alone.
#include <algorithm>
#include <utility>

#include "engine/pass.h"
#include "engine/periods.h"

namespace tavilon {

// Elapsed time is truncated to whole seconds, and a clock earlier than the slot counts as zero.
// Example with a period of 60 s and the slot at 100 s: at 130 s elapsed is 30, so the action is
// refused and the slot stays. At 170 s it is allowed and the slot becomes 170 s. A refusal never
// moves the slot.
bool throttle_allows(std::optional<Instant>& slot, Instant now, std::chrono::seconds period) {
  if (slot) {
    const Instant elapsed = now > *slot ? now - *slot : Instant::zero();
    if (std::chrono::duration_cast<std::chrono::seconds>(elapsed) < period) return false;
  }
  slot = now;
  return true;
}

// These read the monotonic clock and defer to EngineMemory, which takes its own mutex.
bool quiet_now(Engine& engine) { return engine.memory.quiet_at(engine.clock->monotonic()); }

bool within_start_window(Engine& engine) {
  return engine.memory.within_start_window(engine.clock->monotonic(), periods::kStartWindow);
}

bool throttle(Engine& engine, Stamp stamp, std::chrono::seconds period) {
  return engine.memory.throttle(stamp, engine.clock->monotonic(), period);
}

bool flag(Engine& engine, Flag which) { return engine.flags[static_cast<size_t>(which)]; }

// Returns the flag and clears it, so each setting is observed once.
bool take_flag(Engine& engine, Flag which) {
  return std::exchange(engine.flags[static_cast<size_t>(which)], false);
}

void set_flag(Engine& engine, Flag which, bool value) {
  engine.flags[static_cast<size_t>(which)] = value;
}

bool EngineMemory::throttle(Stamp stamp, Instant now, std::chrono::seconds period) {
  MutexLock lock(mutex_);
  return throttle_allows(stamps_[static_cast<size_t>(stamp)], now, period);
}

std::optional<Instant> EngineMemory::stamp(Stamp stamp) const {
  MutexLock lock(mutex_);
  return stamps_[static_cast<size_t>(stamp)];
}

void EngineMemory::set_stamp(Stamp stamp, std::optional<Instant> at) {
  MutexLock lock(mutex_);
  stamps_[static_cast<size_t>(stamp)] = at;
}

void EngineMemory::set_started_at(Instant at) {
  MutexLock lock(mutex_);
  started_at_ = at;
}

bool EngineMemory::within_start_window(Instant now, std::chrono::seconds window) const {
  MutexLock lock(mutex_);
  // With no start recorded, or a clock reading before it, the time counts as inside the window.
  if (!started_at_ || now < *started_at_) return true;
  return std::chrono::duration_cast<std::chrono::seconds>(now - *started_at_) < window;
}

std::optional<Instant> EngineMemory::quiet_until() const {
  MutexLock lock(mutex_);
  return quiet_until_;
}

void EngineMemory::set_quiet_until(std::optional<Instant> until) {
  MutexLock lock(mutex_);
  quiet_until_ = until;
}

bool EngineMemory::quiet_at(Instant now) const {
  MutexLock lock(mutex_);
  // Quiet only strictly before `quiet_until_`; with none set it is never quiet.
  return quiet_until_ && now < *quiet_until_;
}

// None means no lookup is needed: the route is unchanged and either the answer is not stale or the
// retry time has not come. Otherwise the route is recorded and the result says whether it changed.
// Example: same route, stale, retry at 50 s: at 40 s the result is none; at 60 s it is false.
std::optional<bool> EngineMemory::start_public_ip_lookup(const std::string& route, bool stale,
                                                         Instant now) {
  MutexLock lock(mutex_);
  const bool changed = public_ip_route_ != route;
  const bool waiting = public_ip_retry_at_ && now < *public_ip_retry_at_;
  if (!changed && (!stale || waiting)) return std::nullopt;
  public_ip_route_ = route;
  return changed;
}

void EngineMemory::set_public_ip_retry(std::optional<Instant> at) {
  MutexLock lock(mutex_);
  public_ip_retry_at_ = at;
}

void EngineMemory::forget_public_ip_route() {
  MutexLock lock(mutex_);
  public_ip_route_.reset();
}

std::optional<ClockReadings> EngineMemory::last_pass_end() const {
  MutexLock lock(mutex_);
  return last_pass_end_;
}

void EngineMemory::set_last_pass_end(const ClockReadings& readings) {
  MutexLock lock(mutex_);
  last_pass_end_ = readings;
}

bool EngineMemory::note_status_size(size_t answer_bytes) {
  MutexLock lock(mutex_);
  // A shrink needs the largest answer seen to be at least kLargeRun and the new one at most half
  // of it. Then the largest resets to the new size; otherwise it only grows. If the largest is
  // 1000 bytes and that is at least kLargeRun, a 400-byte answer is a shrink. This pass and the
  // next both return true.
  const bool shrank = largest_status_ >= kLargeRun && answer_bytes <= largest_status_ / 2;
  largest_status_ = shrank ? answer_bytes : std::max(largest_status_, answer_bytes);
  // The pass after gives back what the main thread let go of meanwhile: the tray's and the
  // page's copies of the lists that pass replaced.
  const bool after_shrink = std::exchange(shrank_last_pass_, shrank);
  return shrank || after_shrink;
}

std::optional<std::string> EngineMemory::exchange_backend_state(std::string state) {
  MutexLock lock(mutex_);
  return std::exchange(last_backend_state_, std::move(state));
}

// True only on the first call for a given day, so the warning is given at most once per day value.
bool EngineMemory::mark_key_expiry_warned(int64_t day) {
  MutexLock lock(mutex_);
  if (key_expiry_warned_day_ == day) return false;
  key_expiry_warned_day_ = day;
  return true;
}

SeenStates EngineMemory::exchange_seen(SeenStates now) {
  MutexLock lock(mutex_);
  return std::exchange(seen_, std::move(now));
}

std::optional<std::vector<ApiDevice>> EngineMemory::admin_devices() const {
  MutexLock lock(mutex_);
  return admin_device_cache_;
}

std::optional<ApiDevice> EngineMemory::find_admin_device(const std::string& node_id) const {
  MutexLock lock(mutex_);
  if (!admin_device_cache_) return std::nullopt;
  for (const ApiDevice& d : *admin_device_cache_) {
    if (d.node_id == node_id) return d;
  }
  return std::nullopt;
}

void EngineMemory::set_admin_devices(std::optional<std::vector<ApiDevice>> devices) {
  MutexLock lock(mutex_);
  admin_device_cache_ = std::move(devices);
  // A new cache clears the remembered failure, so the next failure is reported again.
  admin_fetch_error_.reset();
}

// True only when the error differs from the last one remembered, so a repeating failure is
// reported once.
bool EngineMemory::note_admin_fetch_failure(const std::string& error) {
  MutexLock lock(mutex_);
  if (admin_fetch_error_ == error) return false;
  admin_fetch_error_ = error;
  return true;
}

// Each call takes a new number, written to `number` when given. The kept sign-in is handed back to
// the caller, and the former node is forgotten.
std::optional<KeptSignIn> EngineMemory::begin_signin(uint64_t* number) {
  std::optional<KeptSignIn> before;
  {
    MutexLock lock(mutex_);
    ++signins_begun_;
    if (number) *number = signins_begun_;
    before = std::exchange(signin_, std::nullopt);
    signin_former_node_.clear();
  }
  return before;
}

// Stores the running sign-in with the node signed in before it, and hands back any sign-in it
// replaces.
std::optional<KeptSignIn> EngineMemory::keep_signin(KeptSignIn sign_in, std::string former_node) {
  std::optional<KeptSignIn> before;
  {
    MutexLock lock(mutex_);
    before = std::exchange(signin_, std::move(sign_in));
    signin_former_node_ = std::move(former_node);
  }
  return before;
}

std::optional<EndedSignIn> EngineMemory::take_ended_signin() {
  MutexLock lock(mutex_);
  // A look that does not wait: has the child exited?
  if (!signin_ || !signin_->child.has_exited()) return std::nullopt;
  // `number` is the counter at the moment of taking, which signin_is later compares against.
  EndedSignIn ended{.sign_in = std::move(*signin_),
                    .number = signins_begun_,
                    .end = {},
                    .said = {},
                    .former_node = std::move(signin_former_node_)};
  signin_.reset();
  return ended;
}

// A node that is already known only counts as signed in when it differs from the former one.
// Former "A" with node "B" is done; former "A" with node "A" is not. With no former node, any
// signed-in node is done.
bool shows_signin_done(const std::string& former_node, bool signed_in, const std::string& node) {
  return signed_in && (former_node.empty() || former_node != node);
}

// Returns the sign-in's number once, on the pass that first shows it done. It returns none when no
// sign-in is kept or one was already marked.
std::optional<uint64_t> EngineMemory::note_signin_status(bool signed_in, const std::string& node) {
  MutexLock lock(mutex_);
  if (!signin_ || signin_->signed_in) return std::nullopt;
  // Signed out since it began: whatever signs in next is this sign-in.
  if (!signed_in) signin_former_node_.clear();
  if (!shows_signin_done(signin_former_node_, signed_in, node)) return std::nullopt;
  signin_->signed_in = true;
  return signin_->number;
}

// True only when no sign-in has begun since `ended` was taken.
bool EngineMemory::signin_is(const EndedSignIn& ended) const {
  MutexLock lock(mutex_);
  return ended.number == signins_begun_;
}

}  // namespace tavilon
