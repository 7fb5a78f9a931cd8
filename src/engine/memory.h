// What the engine remembers between passes and between commands: stamps of its rate-limited
// actions, what the last pass and report saw, the admin device list, the running sign-in. Every
// read and change goes through one method, which holds the block's own mutex for that step
// alone. What must stay true across a pass's steps (Flag, engine/state.h) is not kept here.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/api.h"
#include "locks/thread_safety.h"
#include "platform/clock.h"
#include "records/snapshot.h"
#include "tailscale/child.h"
#include "tailscale/signin_output.h"

namespace tavilon {

// The stamps of the rate-limited actions: a due action is stamped when it starts, so a
// failing one waits its period out too.
enum class Stamp : size_t {
  kAutoUp,  // bringing Tailscale up, by the host or the client
  // Every automatic option change (advertising, reconnecting, falling back, the local-network
  // repair) shares one stamp, so one change settles before the next reads the preferences.
  kAutoSet,
  kPing,
  kVpnScan,
  kPolicyRead,
  kAdminFetch,
  kCount
};

// The three clocks read together at the end of a pass.
struct ClockReadings {
  Instant monotonic;
  std::chrono::nanoseconds wall;
  Instant asleep;  // boottime - monotonic: grows only while suspended
};

// The sign-in its command keeps running until the next one, and what the passes learn of it.
struct KeptSignIn {
  ChildProcess child;
  SigninWords words;  // what it says after its address
  bool through_prompt = false;
  bool signed_in = false;  // a pass saw Tailscale show this sign-in done while it ran
  uint64_t number = 0;     // of the sign-ins begun, this one's
};

// Whether a status that shows an account signed in (`signed_in`) on `node` shows a sign-in done:
// one made after it began. `former_node`: for one begun to change accounts while one was signed
// in, the node of that sign-in, which is not this one's (empty: none).
bool shows_signin_done(const std::string& former_node, bool signed_in, const std::string& node);

// A kept sign-in whose child has ended, taken from the memory by a pass.
struct EndedSignIn {
  KeptSignIn sign_in;
  uint64_t number = 0;      // of the sign-ins begun until it was taken (EngineMemory::signin_is)
  ExitStatus end;           // once reaped
  std::string said;         // its words after its address, once its outputs ended
  std::string former_node;  // as kept (shows_signin_done)
};

// The states the last report saw; none before the first.
struct SeenStates {
  std::optional<HostState> host;
  std::optional<ClientState> client;
  bool blocking_conflict = false;
  std::optional<std::string> client_gateway;  // the id of the client's gateway
};

class EngineMemory {
 public:
  // throttle_allows (engine.h) on one stamp.
  bool throttle(Stamp stamp, Instant now, std::chrono::seconds period) TV_EXCLUDES(mutex_);
  std::optional<Instant> stamp(Stamp stamp) const TV_EXCLUDES(mutex_);
  void set_stamp(Stamp stamp, std::optional<Instant> at) TV_EXCLUDES(mutex_);

  void set_started_at(Instant at) TV_EXCLUDES(mutex_);
  // Less than `window` whole seconds since set_started_at; true before it or when the clock
  // went back.
  bool within_start_window(Instant now, std::chrono::seconds window) const TV_EXCLUDES(mutex_);

  std::optional<Instant> quiet_until() const TV_EXCLUDES(mutex_);
  void set_quiet_until(std::optional<Instant> until) TV_EXCLUDES(mutex_);
  bool quiet_at(Instant now) const TV_EXCLUDES(mutex_);

  // Whether the public address is to be looked up for `route` now: on a route other than the
  // last one looked up for, or when the known address is `stale` and no retry is pending at
  // `now`. Due: records `route` and says whether it changed. Not due: none.
  std::optional<bool> start_public_ip_lookup(const std::string& route, bool stale, Instant now)
      TV_EXCLUDES(mutex_);
  // No lookup on the same route before `at` (none: no wait).
  void set_public_ip_retry(std::optional<Instant> at) TV_EXCLUDES(mutex_);
  // The next lookup counts as on a new route.
  void forget_public_ip_route() TV_EXCLUDES(mutex_);

  std::optional<ClockReadings> last_pass_end() const TV_EXCLUDES(mutex_);
  void set_last_pass_end(const ClockReadings& readings) TV_EXCLUDES(mutex_);

  // Notes the size of the status answer a pass's snapshot now comes from (0: none). True when
  // the pass let go of a much larger one (the largest noted since was a megabyte or more and
  // this one is half of it at most), and for the pass after it: what that one took is free in
  // the heap then, and worth giving back; a tailnet that keeps its size gives nothing back,
  // pass after pass, for the next one to fault in again.
  bool note_status_size(size_t answer_bytes) TV_EXCLUDES(mutex_);

  // Stores the backend state a pass read; returns the one stored before.
  std::optional<std::string> exchange_backend_state(std::string state) TV_EXCLUDES(mutex_);
  // Records a sign-in expiry warning on UTC day `day`; false when one was given that day.
  bool mark_key_expiry_warned(int64_t day) TV_EXCLUDES(mutex_);
  // Stores the states a report saw; returns the ones stored before.
  SeenStates exchange_seen(SeenStates now) TV_EXCLUDES(mutex_);

  // The devices last read from the admin API; none when unknown.
  std::optional<std::vector<ApiDevice>> admin_devices() const TV_EXCLUDES(mutex_);
  std::optional<ApiDevice> find_admin_device(const std::string& node_id) const TV_EXCLUDES(mutex_);
  // A list read (or none, the token gone) also ends a run of failed re-fetches.
  void set_admin_devices(std::optional<std::vector<ApiDevice>> devices) TV_EXCLUDES(mutex_);
  // Notes that re-fetching the admin list failed with `error`. True when that is news: the
  // first failure of a run, or one that says something else than the one before.
  bool note_admin_fetch_failure(const std::string& error) TV_EXCLUDES(mutex_);

  // A sign-in begins: returns the one kept, so it is released (killed and reaped) outside the
  // mutex, and counts the new one, so the end of one a pass took before is no longer news.
  // `number`: where the new one's number goes.
  std::optional<KeptSignIn> begin_signin(uint64_t* number = nullptr) TV_EXCLUDES(mutex_);
  // Keeps the running sign-in, with the node signed in before it (shows_signin_done) until
  // Tailscale shows none signed in. Returns one kept meanwhile by a sign-in that overlapped it,
  // to be released outside the mutex.
  std::optional<KeptSignIn> keep_signin(KeptSignIn sign_in, std::string former_node)
      TV_EXCLUDES(mutex_);
  // The kept sign-in once its child has ended (not yet reaped, or reaped by the quit); none
  // while it runs. It is no longer kept then.
  std::optional<EndedSignIn> take_ended_signin() TV_EXCLUDES(mutex_);
  // What a pass read: whether Tailscale shows an account signed in, and on which node. Once that
  // shows the kept sign-in done (shows_signin_done), its end says nothing; returns its number
  // when it does so first.
  std::optional<uint64_t> note_signin_status(bool signed_in, const std::string& node)
      TV_EXCLUDES(mutex_);
  // No sign-in has begun since `ended` was taken.
  bool signin_is(const EndedSignIn& ended) const TV_EXCLUDES(mutex_);
  // `look` on the kept sign-in (none: no sign-in), under the mutex.
  template <class Look>
  auto inspect_signin(Look&& look) const TV_EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    return std::forward<Look>(look)(signin_);
  }

 private:
  mutable Mutex mutex_;  // taken alone, for one step, never across a wait
  std::array<std::optional<Instant>, static_cast<size_t>(Stamp::kCount)> stamps_
      TV_GUARDED_BY(mutex_);
  std::optional<Instant> started_at_ TV_GUARDED_BY(mutex_);
  std::optional<Instant> quiet_until_ TV_GUARDED_BY(mutex_);
  std::optional<std::string> public_ip_route_ TV_GUARDED_BY(mutex_);  // "host", "local" or an id
  std::optional<Instant> public_ip_retry_at_ TV_GUARDED_BY(mutex_);
  std::optional<ClockReadings> last_pass_end_ TV_GUARDED_BY(mutex_);
  size_t largest_status_ TV_GUARDED_BY(mutex_) = 0;
  bool shrank_last_pass_ TV_GUARDED_BY(mutex_) = false;
  std::optional<std::string> last_backend_state_ TV_GUARDED_BY(mutex_);
  std::optional<int64_t> key_expiry_warned_day_ TV_GUARDED_BY(mutex_);
  SeenStates seen_ TV_GUARDED_BY(mutex_);
  std::optional<std::vector<ApiDevice>> admin_device_cache_ TV_GUARDED_BY(mutex_);
  // The failing re-fetches' text since the last list read; none while they succeed.
  std::optional<std::string> admin_fetch_error_ TV_GUARDED_BY(mutex_);
  std::optional<KeptSignIn> signin_ TV_GUARDED_BY(mutex_);
  std::string signin_former_node_ TV_GUARDED_BY(mutex_);  // of the kept sign-in
  uint64_t signins_begun_ TV_GUARDED_BY(mutex_) = 0;
};

}  // namespace tavilon
