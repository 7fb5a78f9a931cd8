// Recording stand-ins for what the engine reaches of the world: clocks, the desktop shell,
// the idle inhibitor and the neighbouring services.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "engine/neighbours.h"
#include "platform/clock.h"
#include "platform/keep_awake.h"
#include "platform/shell.h"
#include "records/snapshot.h"
#include "store/store.h"

namespace tavilon::test {

using namespace std::chrono_literals;

// Time moves only when a test moves it, or when the engine waits or pauses: a wait that no
// wake-up ends jumps the clocks to its deadline at once.
class FakeClock final : public Clock {
 public:
  // Starts at an arbitrary moment: 2026-03-01 10:00:00 UTC.
  FakeClock() : wall_(std::chrono::seconds(1'772'359'200)) {}

  Instant monotonic() override {
    std::lock_guard<std::mutex> lock(mu_);
    return mono_;
  }
  Instant boottime() override {
    std::lock_guard<std::mutex> lock(mu_);
    return mono_ + asleep_;
  }
  std::chrono::nanoseconds wall() override {
    std::lock_guard<std::mutex> lock(mu_);
    return wall_;
  }
  bool wait_until(std::condition_variable&, std::unique_lock<std::mutex>&,
                  Instant deadline) override {
    std::lock_guard<std::mutex> lock(mu_);
    waits_.push_back(deadline - mono_);
    if (deadline > mono_) {
      wall_ += deadline - mono_;
      mono_ = deadline;
    }
    return false;
  }
  void sleep_for(std::chrono::nanoseconds d) override {
    std::lock_guard<std::mutex> lock(mu_);
    sleeps_.push_back(d);
    mono_ += d;
    wall_ += d;
  }

  // Awake time passing: every clock moves.
  void advance(std::chrono::nanoseconds d) {
    std::lock_guard<std::mutex> lock(mu_);
    mono_ += d;
    wall_ += d;
  }
  // Suspended: the monotonic clock stands still.
  void suspend(std::chrono::nanoseconds d) {
    std::lock_guard<std::mutex> lock(mu_);
    asleep_ += d;
    wall_ += d;
  }
  // The user sets the wall clock.
  void shift_wall(std::chrono::nanoseconds d) {
    std::lock_guard<std::mutex> lock(mu_);
    wall_ += d;
  }
  void set_wall_unix_ms(int64_t ms) {
    std::lock_guard<std::mutex> lock(mu_);
    wall_ = std::chrono::milliseconds(ms);
  }
  std::vector<std::chrono::nanoseconds> waits() {
    std::lock_guard<std::mutex> lock(mu_);
    return waits_;
  }
  std::vector<std::chrono::nanoseconds> sleeps() {
    std::lock_guard<std::mutex> lock(mu_);
    return sleeps_;
  }

 private:
  std::mutex mu_;
  Instant mono_{std::chrono::hours(1)};
  Instant asleep_{0};
  std::chrono::nanoseconds wall_;
  std::vector<std::chrono::nanoseconds> waits_;
  std::vector<std::chrono::nanoseconds> sleeps_;
};

struct Notification {
  std::string title;
  std::string body;
  bool operator==(const Notification&) const = default;
};

inline void PrintTo(const Notification& n, std::ostream* os) { *os << n.title << " / " << n.body; }

struct Emitted {
  std::string event;
  std::string payload;
};

// Keeps everything it is handed, in the order it came; it drops no copy that comes late.
class RecordingShell final : public Shell {
 public:
  Result<void> emit(std::string_view event, std::string payload_json) override {
    std::lock_guard<std::mutex> lock(mu_);
    emitted_.push_back({std::string(event), std::move(payload_json)});
    return {};
  }
  void emit_snapshot(uint64_t sequence, std::string json) override {
    std::lock_guard<std::mutex> lock(mu_);
    emitted_.push_back({"snapshot", std::move(json)});
    snapshot_sequences_.push_back(sequence);
  }
  void page_has_snapshot(uint64_t sequence) override {
    std::lock_guard<std::mutex> lock(mu_);
    page_has_.push_back(sequence);
  }
  void update_tray(uint64_t sequence, const Snapshot& snapshot) override {
    std::lock_guard<std::mutex> lock(mu_);
    trays_.push_back(snapshot);
    tray_sequences_.push_back(sequence);
  }
  // While held, waits for the release before it shows (a notification service that does not
  // answer); a minute at most, so a test that fails still ends.
  Result<void> notify(std::string_view title, std::string_view body) override {
    std::unique_lock<std::mutex> lock(mu_);
    if (holding_) {
      ++held_notes_;
      cv_.notify_all();
      cv_.wait_for(lock, 60s, [&] { return !holding_; });
      --held_notes_;
    }
    notes_.push_back({std::string(title), std::string(body)});
    return {};
  }
  void show_main_window() override {
    std::lock_guard<std::mutex> lock(mu_);
    ++windows_shown_;
  }

  std::vector<Emitted> emitted() {
    std::lock_guard<std::mutex> lock(mu_);
    return emitted_;
  }
  std::vector<std::string> payloads(std::string_view event) {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> out;
    for (const Emitted& e : emitted_) {
      if (e.event == event) out.push_back(e.payload);
    }
    return out;
  }
  std::vector<Snapshot> trays() {
    std::lock_guard<std::mutex> lock(mu_);
    return trays_;
  }
  // The numbers of the copies sent as "snapshot" and given to the tray, in the order of
  // payloads("snapshot") and trays().
  std::vector<uint64_t> snapshot_sequences() {
    std::lock_guard<std::mutex> lock(mu_);
    return snapshot_sequences_;
  }
  std::vector<uint64_t> tray_sequences() {
    std::lock_guard<std::mutex> lock(mu_);
    return tray_sequences_;
  }
  // The numbers the page's own requests were answered with.
  std::vector<uint64_t> page_has() {
    std::lock_guard<std::mutex> lock(mu_);
    return page_has_;
  }
  std::vector<Notification> notes() {
    std::lock_guard<std::mutex> lock(mu_);
    return notes_;
  }
  void hold_notifications() {
    std::lock_guard<std::mutex> lock(mu_);
    holding_ = true;
  }
  void release_notifications() {
    std::lock_guard<std::mutex> lock(mu_);
    holding_ = false;
    cv_.notify_all();
  }
  // Until a notification waits in the hold; false when none comes within a generous bound.
  bool wait_for_held_notification() {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return held_notes_ > 0; });
  }
  int windows_shown() {
    std::lock_guard<std::mutex> lock(mu_);
    return windows_shown_;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mu_);
    emitted_.clear();
    snapshot_sequences_.clear();
    trays_.clear();
    tray_sequences_.clear();
    notes_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<Emitted> emitted_;
  std::vector<uint64_t> snapshot_sequences_;
  std::vector<uint64_t> page_has_;
  std::vector<Snapshot> trays_;
  std::vector<uint64_t> tray_sequences_;
  std::vector<Notification> notes_;
  std::condition_variable cv_;
  bool holding_ = false;
  int held_notes_ = 0;
  int windows_shown_ = 0;
};

// Counts inhibitors asked for and still held; grants them unless told why not.
class RecordingKeepAwake final : public KeepAwake,
                                 public std::enable_shared_from_this<RecordingKeepAwake> {
 public:
  Result<std::unique_ptr<Inhibition>> inhibit(const std::string& reason) override {
    std::lock_guard<std::mutex> lock(mu_);
    ++taken_;
    reason_ = reason;
    cv_.notify_all();
    if (refusal_) return Error{*refusal_};
    ++held_;
    return std::unique_ptr<Inhibition>(std::make_unique<Held>(shared_from_this()));
  }
  // From the next ask on: refused with these words, or (none) granted.
  void refuse(std::optional<std::string> why) {
    std::lock_guard<std::mutex> lock(mu_);
    refusal_ = std::move(why);
  }
  // Asked for, granted or not.
  int taken() {
    std::lock_guard<std::mutex> lock(mu_);
    return taken_;
  }
  // Until `held` inhibitors are held (the keep-awake thread works on its own); false when
  // that does not happen within a generous bound.
  bool wait_held(int held) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return held_ == held; });
  }

 private:
  struct Held final : Inhibition {
    explicit Held(std::shared_ptr<RecordingKeepAwake> owner) : owner(std::move(owner)) {}
    ~Held() override {
      std::lock_guard<std::mutex> lock(owner->mu_);
      --owner->held_;
      owner->cv_.notify_all();
    }
    std::shared_ptr<RecordingKeepAwake> owner;
  };

  std::mutex mu_;
  std::condition_variable cv_;
  int taken_ = 0;
  int held_ = 0;
  std::string reason_;
  std::optional<std::string> refusal_;
};

class FakeServices final : public Services {
 public:
  std::vector<Conflict> detect_conflicts(const std::vector<std::string>& ips) override {
    std::lock_guard<std::mutex> lock(mu_);
    ++scans_;
    scanned_ips_ = ips;
    return conflicts_;
  }
  NetworkInfo read_network_info(const std::vector<std::string>&) override {
    run_hook(network_hook_);
    std::lock_guard<std::mutex> lock(mu_);
    return network_;
  }
  std::optional<PublicIp> lookup_public_ip() override {
    run_hook(lookup_hook_);
    std::lock_guard<std::mutex> lock(mu_);
    ++lookups_;
    return public_ip_;
  }
  std::optional<std::string> load_api_token() override {
    run_hook(token_hook_);
    std::optional<std::string> token;
    {
      std::lock_guard<std::mutex> lock(mu_);
      token = token_;
    }
    run_hook(token_read_hook_);
    return token;
  }
  std::unique_ptr<AdminApi> new_api_client(const std::string&) override {
    return std::make_unique<Api>(*this);
  }

  // Runs `hook` once, inside the next read_network_info: a pass calls it holding op_lock.
  void on_next_network_read(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(mu_);
    network_hook_ = std::move(hook);
  }
  // Runs `hook` once, inside the next load_api_token: a pass calls it after it has saved its
  // settings and before it publishes.
  void on_next_token_load(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(mu_);
    token_hook_ = std::move(hook);
  }

  // Runs `hook` once, inside the next lookup_public_ip, before it answers.
  void on_next_lookup(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(mu_);
    lookup_hook_ = std::move(hook);
  }
  // Runs `hook` once, inside the next load_api_token, after it has read the token.
  void on_next_token_read(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(mu_);
    token_read_hook_ = std::move(hook);
  }

  void set_conflicts(std::vector<Conflict> c) {
    std::lock_guard<std::mutex> lock(mu_);
    conflicts_ = std::move(c);
  }
  void set_network(NetworkInfo n) {
    std::lock_guard<std::mutex> lock(mu_);
    network_ = std::move(n);
  }
  void set_public_ip(std::optional<PublicIp> p) {
    std::lock_guard<std::mutex> lock(mu_);
    public_ip_ = std::move(p);
  }
  void set_token(std::optional<std::string> t) {
    std::lock_guard<std::mutex> lock(mu_);
    token_ = std::move(t);
  }
  void set_devices(Result<std::vector<ApiDevice>> d) {
    std::lock_guard<std::mutex> lock(mu_);
    devices_ = std::move(d);
  }
  int scans() {
    std::lock_guard<std::mutex> lock(mu_);
    return scans_;
  }
  int lookups() {
    std::lock_guard<std::mutex> lock(mu_);
    return lookups_;
  }
  int fetches() {
    std::lock_guard<std::mutex> lock(mu_);
    return fetches_;
  }

 private:
  struct Api final : AdminApi {
    explicit Api(FakeServices& owner) : owner(owner) {}
    Result<std::vector<ApiDevice>> list_devices() override {
      std::lock_guard<std::mutex> lock(owner.mu_);
      ++owner.fetches_;
      return owner.devices_;
    }
    FakeServices& owner;
  };

  void run_hook(std::function<void()>& slot) {
    std::function<void()> hook;
    {
      std::lock_guard<std::mutex> lock(mu_);
      hook = std::exchange(slot, nullptr);
    }
    if (hook) hook();
  }

  std::mutex mu_;
  std::function<void()> network_hook_;
  std::function<void()> token_hook_;
  std::function<void()> token_read_hook_;
  std::function<void()> lookup_hook_;
  std::vector<Conflict> conflicts_;
  std::vector<std::string> scanned_ips_;
  NetworkInfo network_;
  std::optional<PublicIp> public_ip_;
  std::optional<std::string> token_;
  Result<std::vector<ApiDevice>> devices_ = std::vector<ApiDevice>{};
  int scans_ = 0;
  int lookups_ = 0;
  int fetches_ = 0;
};

// A store at `path` with the schema run, its times from `clock`, as the engine opens one.
inline std::unique_ptr<Store> open_schema_store(const std::string& path,
                                                std::shared_ptr<FakeClock> clock) {
  auto opened =
      Store::open(path, StoreOptions{kBusyTimeout, [clock] { return clock->wall_unix_ms(); }});
  if (!opened) throw std::runtime_error(opened.error());
  std::unique_ptr<Store> store = std::move(*opened);
  if (auto schema = store->run_schema(); !schema) throw std::runtime_error(schema.error());
  return store;
}

}  // namespace tavilon::test
