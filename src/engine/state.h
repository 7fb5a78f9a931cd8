// The one shared state of the running program. Built once at start-up, shared by reference
// counting between the shell, the monitor thread, the tray and every command, which reach it
// only through engine/engine.h: this header is the engine room's own (and its tests').
//
// Locks: `settings_mutex` is held only around one read-modify-write of the stored settings and
// the publish of its result; inside it the store's connection mutex, `snapshot_mutex` and
// `keep_awake_mutex` may be taken, never the other way round. Apart from that, the store's
// connection mutex, `snapshot_mutex`, `tailscale_path_cache.mutex`, `keep_awake_mutex` and
// the mutex inside `memory` are each taken alone, never one inside another. None of these is
// held across a wait for a tool, the network, a timer or `op_lock`. `op_lock` is held across
// waits, and so is `patch_turn`: a settings patch that may run the tool holds it from its read
// to its store, across that tool call; it is taken before the settings lock and never with
// `op_lock`. A published list's own lock (in SharedList, around its kept text) is taken alone.
// The fields each mutex guards say so (TV_GUARDED_BY), and clang checks it in the
// ThreadSanitizer build.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/memory.h"
#include "engine/neighbours.h"
#include "locks/thread_safety.h"
#include "platform/account.h"
#include "platform/clock.h"
#include "platform/keep_awake.h"
#include "platform/shell.h"
#include "records/snapshot.h"
#include "store/store.h"
#include "tailscale/child.h"
#include "tailscale/runner.h"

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

// The receiving side of the keep-awake thread: releasing the sender ends its wait.
struct KeepAwakeChannel {
  Mutex mutex;
  std::condition_variable cv;
  bool closed TV_GUARDED_BY(mutex) = false;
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

 private:
  std::shared_ptr<KeepAwakeChannel> channel_;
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

  std::unique_ptr<Store> db;  // guarded by its own connection mutex

  Mutex settings_mutex;  // see update_settings

  Mutex snapshot_mutex;
  Snapshot current_snapshot TV_GUARDED_BY(snapshot_mutex);
  // The number of the last change of current_snapshot. Each publish takes the next one with
  // its change, so the shell and the tray can tell a copy that reaches them after a newer one.
  uint64_t snapshot_sequence TV_GUARDED_BY(snapshot_mutex) = 0;
  // The page has asked for the whole Snapshot (it does once it has loaded); until then no
  // publish writes the Snapshot's text for it.
  bool page_listens TV_GUARDED_BY(snapshot_mutex) = false;

  ToolPathCache tailscale_path_cache;  // guarded by its own mutex

  Mutex keep_awake_mutex;
  std::optional<KeepAwakeSender> keep_awake_sender TV_GUARDED_BY(keep_awake_mutex);

  EngineMemory memory;  // guarded by its own mutex

  OpLock op_lock;
  // Taken in turn by the settings patches that may carry a switch to Tailscale (see
  // apply_settings_patch); the others never wait for it.
  OpLock patch_turn;
  MonitorWake monitor_wake;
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

}  // namespace tavilon
