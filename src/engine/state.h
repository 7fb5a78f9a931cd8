// The one shared state of the running program. Built once at start-up, shared by reference
// counting between the shell, the monitor thread, the tray and every command.
//
// Locks: `settings_mutex` is held only around one read-modify-write of the stored settings and
// the publish of its result; inside it the store's connection mutex and `snapshot_mutex` may be
// taken, never the other way round. The store's connection mutex, `snapshot_mutex`,
// `tailscale_path_cache.mutex`, `keep_awake_mutex` and `runtime_mutex` are each taken alone,
// never one inside another. None of these is held across a wait for a tool, the network, a
// timer or `op_lock`. `op_lock` is the only lock held across waits. A published list's own lock
// (in SharedList, around its kept text) follows the same rule.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/services.h"
#include "platform/account.h"
#include "platform/clock.h"
#include "platform/keep_awake.h"
#include "platform/shell.h"
#include "records/snapshot.h"
#include "store/store.h"
#include "tailscale/child.h"
#include "tailscale/runner.h"

namespace tavilon {

// 255 in `prev_host_state` / `prev_client_state`: nothing published yet.
inline constexpr uint8_t kNoState = 255;

struct EngineRuntime {
  std::optional<int64_t> key_expiry_warned_day;  // UTC day number of the last warning
  std::optional<ChildProcess> signin_child;      // the running sign-in, kept by its command
  std::optional<std::string> public_ip_route;    // "host", "local" or a gateway id
  std::optional<std::vector<ApiDevice>> admin_device_cache;
  std::optional<std::string> last_backend_state;
  std::optional<Instant> started_at;
  std::optional<Instant> last_auto_up;
  std::optional<Instant> last_auto_set;
  std::optional<Instant> last_ping;
  std::optional<Instant> last_vpn_scan;
  std::optional<Instant> last_policy_read;
  std::optional<Instant> last_admin_fetch;
  std::optional<Instant> public_ip_retry_at;  // no lookup on the same route before it
  std::optional<Instant> last_tick;           // monotonic reading at the end of the previous pass
  std::optional<Instant> quiet_until;
  std::optional<std::chrono::nanoseconds> last_tick_wall;  // wall reading, same moment
  std::optional<Instant> last_tick_asleep;                 // boottime - monotonic, same moment
  bool seen_exit_node = false;
  bool seen_advertising = false;
  bool fallback_active = false;
  bool had_blocking_conflict = false;
  uint8_t prev_host_state = kNoState;
  uint8_t prev_client_state = kNoState;
};

// A mutex with one holder and no data whose waiters are served in the order they asked.
class OpLock {
 public:
  void lock() {
    std::unique_lock<std::mutex> lock(mutex_);
    const uint64_t ticket = next_ticket_++;
    cv_.wait(lock, [&] { return serving_ == ticket; });
  }
  void unlock() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++serving_;
    }
    cv_.notify_all();
  }
  // Holders plus waiters; for tests that must know a thread has queued.
  uint64_t queued() {
    std::lock_guard<std::mutex> lock(mutex_);
    return next_ticket_ - serving_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  uint64_t next_ticket_ = 0;
  uint64_t serving_ = 0;
};

// Stores at most one wake-up while nobody waits.
class MonitorWake {
 public:
  void notify() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stored_ = true;
    }
    cv_.notify_all();
  }
  // Until a wake-up (stored or new, which it consumes) or until the clock reaches `deadline`.
  // Returns whether a wake-up ended the wait. A wake-up that comes with the deadline stays
  // stored for the next wait.
  bool wait_until(Clock& clock, Instant deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stored_) {
      if (!clock.wait_until(cv_, lock, deadline) && clock.monotonic() >= deadline) return false;
    }
    stored_ = false;
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stored_ = false;
};

// The receiving side of the keep-awake thread: releasing the sender ends its wait.
struct KeepAwakeChannel {
  std::mutex mutex;
  std::condition_variable cv;
  bool closed = false;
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
      std::lock_guard<std::mutex> lock(channel_->mutex);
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
  // Who Tailscale's daemon sees asking for changes; set once before the Engine is shared.
  Account account = this_account();

  std::unique_ptr<Store> db;  // guarded by its own connection mutex

  std::mutex settings_mutex;  // see update_settings

  std::mutex snapshot_mutex;
  Snapshot current_snapshot;

  ToolPathCache tailscale_path_cache;  // guarded by its own mutex

  std::mutex keep_awake_mutex;
  std::optional<KeepAwakeSender> keep_awake_sender;

  std::mutex runtime_mutex;
  EngineRuntime runtime;

  OpLock op_lock;
  MonitorWake monitor_wake;
};

// Holds `op_lock` for a scope.
class OpGuard {
 public:
  explicit OpGuard(OpLock& lock) : lock_(lock) { lock_.lock(); }
  ~OpGuard() { lock_.unlock(); }
  OpGuard(const OpGuard&) = delete;
  OpGuard& operator=(const OpGuard&) = delete;

 private:
  OpLock& lock_;
};

}  // namespace tavilon
