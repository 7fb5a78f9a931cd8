// The one shared state of the running program. Built once at start-up, shared by reference
// counting between the shell, the monitor thread, the tray and every command, which reach it
// only through engine/engine.h: this header is the engine room's own (and its tests').
//
// Locks: `settings_mutex` is held only around one read-modify-write of the stored settings and
// the publish of its result; inside it the store's connection mutex, `snapshot_mutex` and
// `keep_awake_mutex` may be taken, never the other way round. Apart from that, the store's
// connection mutex, `snapshot_mutex`, `tailscale_path_cache.mutex`, `keep_awake_mutex`, the
// mutex inside `memory` and the one inside `notices` are each taken alone, never one inside
// another. None of these is held across a wait for a tool, the network, a timer or `op_lock`.
// `op_lock` is held across waits, and so is `patch_turn`: a settings patch that may run the tool
// holds it from its read to its store, across that tool call; it is taken before the settings
// lock and never with `op_lock`. A published list's own lock (in SharedList, around its kept
// text) is taken alone.
// What each lock guards is written at its declaration below, and on the fields it guards
// (TV_GUARDED_BY), which clang checks in the ThreadSanitizer build.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/memory.h"
#include "engine/neighbours.h"
#include "engine/notices.h"
#include "locks/thread_safety.h"
#include "platform/account.h"
#include "platform/clock.h"
#include "platform/keep_awake.h"
#include "platform/shell.h"
#include "records/snapshot.h"
#include "store/store.h"
#include "tailscale/child.h"
#include "tailscale/runner.h"
#include "tailscale/status.h"

namespace tavilon {

// A mutex with one holder and no data whose waiters are served in the order they asked.
class TV_CAPABILITY("op lock") OpLock {
 public:
  void lock() TV_ACQUIRE() {
    UniqueLock lock(mutex_);
    const uint64_t ticket = next_ticket_++;
    while (serving_ != ticket) cv_.wait(lock.get());
  }
  void unlock() TV_RELEASE() {
    {
      MutexLock lock(mutex_);
      ++serving_;
    }
    cv_.notify_all();
  }
  // Holders plus waiters; for tests that must know a thread has queued.
  uint64_t queued() {
    MutexLock lock(mutex_);
    return next_ticket_ - serving_;
  }

 private:
  Mutex mutex_;
  std::condition_variable cv_;
  uint64_t next_ticket_ TV_GUARDED_BY(mutex_) = 0;
  uint64_t serving_ TV_GUARDED_BY(mutex_) = 0;
};

// Stores at most one wake-up while nobody waits.
class MonitorWake {
 public:
  void notify() {
    {
      MutexLock lock(mutex_);
      stored_ = true;
    }
    cv_.notify_all();
  }
  // Until a wake-up (stored or new, which it consumes) or until the clock reaches `deadline`.
  // Returns whether a wake-up ended the wait. A wake-up that comes with the deadline stays
  // stored for the next wait.
  bool wait_until(Clock& clock, Instant deadline) {
    UniqueLock lock(mutex_);
    while (!stored_) {
      if (!clock.wait_until(cv_, lock.get(), deadline) && clock.monotonic() >= deadline) {
        return false;
      }
    }
    stored_ = false;
    return true;
  }

 private:
  Mutex mutex_;
  std::condition_variable cv_;
  bool stored_ TV_GUARDED_BY(mutex_) = false;
};

// The receiving side of the keep-awake thread: releasing the sender ends its wait. The thread
// puts the system's answer here; one that holds nothing ends without waiting.
struct KeepAwakeChannel {
  Mutex mutex;
  std::condition_variable cv;
  bool closed TV_GUARDED_BY(mutex) = false;
  // None until the system answered; then granted, or why not.
  std::optional<Result<void>> answer TV_GUARDED_BY(mutex);
};

// The sending end of the keep-awake thread's channel; destroying it ends the thread.
class KeepAwakeSender {
 public:
  explicit KeepAwakeSender(std::shared_ptr<KeepAwakeChannel> channel)
      : channel_(std::move(channel)) {}
  KeepAwakeSender(KeepAwakeSender&&) = default;
  KeepAwakeSender& operator=(KeepAwakeSender&&) = default;
  ~KeepAwakeSender() {
    if (!channel_) return;
    {
      MutexLock lock(channel_->mutex);
      channel_->closed = true;
    }
    channel_->cv.notify_all();
  }

  std::optional<Result<void>> answer() const {
    MutexLock lock(channel_->mutex);
    return channel_->answer;
  }
  const std::shared_ptr<KeepAwakeChannel>& channel() const { return channel_; }

 private:
  std::shared_ptr<KeepAwakeChannel> channel_;
};

// What the passes and the operations have learnt about changes made outside the program. Each
// is read in one step of a pass and changed in a later one, or by an operation between passes,
// so they live under op_lock rather than under a mutex of one step.
enum class Flag : size_t {
  kSeenExitNode,     // an exit node was in use at some pass since the program last chose one
  kSeenAdvertising,  // this computer advertised itself since the program last changed it
  kCount
};

struct Engine {
  // What the engine reaches of the world. Shared so a detached thread may outlive a test's
  // Engine without dangling.
  std::shared_ptr<Shell> shell;
  std::shared_ptr<Clock> clock;
  std::shared_ptr<Services> services;
  std::shared_ptr<KeepAwake> keep_awake;
  // Who Tailscale's daemon sees asking for changes.
  Account account;
  // How long a pass waits for the status; tests shorten it to see one come too late.
  std::chrono::seconds status_limit = kStatusLimit;

  std::unique_ptr<Store> db;  // guarded by its own connection mutex

  // Held around each read-modify-write of the settings (save_settings in publish.cc, the only
  // writer of the store's settings row) and the publish of its result, so writers never undo
  // each other and the Snapshot's `settings` and `mode` follow the row in the order it was
  // written. What it guards lives in other rooms' types (the row in `db`, whose own mutex
  // covers one statement; the copy in `current_snapshot`, under `snapshot_mutex`), so no field
  // here names it.
  Mutex settings_mutex;

  Mutex snapshot_mutex;
  Snapshot current_snapshot TV_GUARDED_BY(snapshot_mutex);
  // The number of the last change of current_snapshot. Each publish takes the next one with
  // its change, so the shell and the tray can tell a copy that reaches them after a newer one.
  uint64_t snapshot_sequence TV_GUARDED_BY(snapshot_mutex) = 0;
  // The page has asked for the whole Snapshot (it does once it has loaded); until then no
  // publish writes the Snapshot's text for it.
  bool page_listens TV_GUARDED_BY(snapshot_mutex) = false;
  // The Snapshot whose text the page was last given (its lists shared, not copied): a change
  // that leaves all of it but the stamp as it was is not written and sent again.
  std::optional<Snapshot> page_snapshot TV_GUARDED_BY(snapshot_mutex);

  ToolPathCache tailscale_path_cache;  // guarded by its own mutex

  Mutex keep_awake_mutex;
  std::optional<KeepAwakeSender> keep_awake_sender TV_GUARDED_BY(keep_awake_mutex);
  // When the running keep-awake thread asked the system; a refused ask is made again after
  // periods::kKeepAwakeRetry.
  Instant keep_awake_asked TV_GUARDED_BY(keep_awake_mutex) = {};
  // Why sleep is not blocked, from the last refusal since keep-awake was switched on; kept
  // while it is asked again, gone with a grant or with keep-awake.
  std::optional<std::string> keep_awake_failure TV_GUARDED_BY(keep_awake_mutex);
  // That failure is in the activity log: one entry until keep-awake is granted or off.
  bool keep_awake_failure_logged TV_GUARDED_BY(keep_awake_mutex) = false;

  EngineMemory memory;  // guarded by its own mutex

  // Held by a pass (monitor_tick) and by the operations that change Tailscale's exit node or
  // sharing or sign out (connect_gateway, leave_gateway, begin_hosting, end_hosting, set_mode,
  // sign_out) across their tool runs and waits, so what one of them read from the tool is still
  // true when it acts on it. The machines a pass runs say TV_REQUIRES(op_lock).
  OpLock op_lock;
  std::array<bool, static_cast<size_t>(Flag::kCount)> flags TV_GUARDED_BY(op_lock) = {};
  // The gateway whose exit node the program cleared because it was lost (offline, or no longer
  // approved), while this network's internet stands in for it; none otherwise. Learnt and
  // changed as the flags are.
  std::optional<std::string> fallback_from TV_GUARDED_BY(op_lock);
  // Guards no data: it orders the settings patches that may carry a switch to Tailscale (see
  // apply_settings_patch), each holding it from its read of the settings to their store, so
  // their tool calls and stored rows follow the patches' order. Other patches never take it.
  OpLock patch_turn;
  MonitorWake monitor_wake;
  // The notifications of passes and operations leave through it, never waiting for the service.
  NoticeSender notices;
};

// Holds `op_lock` for a scope.
class TV_SCOPED_CAPABILITY OpGuard {
 public:
  explicit OpGuard(OpLock& lock) TV_ACQUIRE(lock) : lock_(lock) { lock_.lock(); }
  ~OpGuard() TV_RELEASE() { lock_.unlock(); }
  OpGuard(const OpGuard&) = delete;
  OpGuard& operator=(const OpGuard&) = delete;

 private:
  OpLock& lock_;
};

// The functions that take op_lock (or the patch turn), declared again where the analysis can
// name the lock: a call of one while the lock is held, inside a pass or another operation, does
// not build, since one thread cannot take the ticket lock twice. engine.h declares them for the
// rooms above, which cannot hold either lock.
void monitor_loop(Engine& engine, const std::function<bool()>& keep_running)
    TV_EXCLUDES(engine.op_lock);
void monitor_tick(Engine& engine) TV_EXCLUDES(engine.op_lock);
Result<void> begin_hosting(Engine& engine) TV_EXCLUDES(engine.op_lock);
Result<void> end_hosting(Engine& engine) TV_EXCLUDES(engine.op_lock);
Result<void> connect_gateway(Engine& engine, std::optional<std::string> gateway_id)
    TV_EXCLUDES(engine.op_lock);
Result<void> leave_gateway(Engine& engine) TV_EXCLUDES(engine.op_lock);
// Connects while connected.
Result<void> select_gateway(Engine& engine, const std::string& gateway_id)
    TV_EXCLUDES(engine.op_lock);
Result<void> set_mode(Engine& engine, Mode mode) TV_EXCLUDES(engine.op_lock);
Result<void> sign_out(Engine& engine, std::chrono::seconds limit) TV_EXCLUDES(engine.op_lock);
// Takes the patch turn, which is never held with op_lock.
Result<Settings> apply_settings_patch(Engine& engine, const SettingsPatch& patch)
    TV_EXCLUDES(engine.op_lock, engine.patch_turn);

}  // namespace tavilon
