// One pass of the monitor.
#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "engine/pass.h"
#include "tailscale/errors.h"
#include "tailscale/gateways.h"
#include "tailscale/output_bytes.h"
#include "tailscale/peer.h"

namespace tavilon {
namespace {

ClockReadings read_clocks(Clock& clock) {
  const Instant mono = clock.monotonic();
  const Instant boot = clock.boottime();
  return {mono, clock.wall(), boot - mono};
}

// Compares with the readings stored at the end of the previous pass, so a long pass (waiting
// for op_lock, slow tool calls) never reads as sleep.
bool woke_from_sleep(Engine& engine) {
  const ClockReadings now = read_clocks(*engine.clock);
  const std::optional<ClockReadings> last = engine.memory.last_pass_end();
  if (!last) return false;
  const auto wall_delta = std::max(now.wall - last->wall, std::chrono::nanoseconds(0));
  const auto mono_delta = std::max(now.monotonic - last->monotonic, Instant(0));
  if (wall_delta > mono_delta + periods::kWallJumpLimit || mono_delta > periods::kGapLimit) {
    return true;
  }
  return now.asleep - last->asleep > periods::kAsleepLimit;
}

struct ShownLists {
  SharedList<GatewayEntry> gateways;
  SharedList<Device> devices;
};

ShownLists shown_lists(Engine& engine) {
  MutexLock lock(engine.snapshot_mutex);
  return {engine.current_snapshot.gateways, engine.current_snapshot.devices};
}

bool shown_has_api_key(Engine& engine) {
  MutexLock lock(engine.snapshot_mutex);
  return engine.current_snapshot.has_api_key;
}

void mark_pass_end(Engine& engine) { engine.memory.set_last_pass_end(read_clocks(*engine.clock)); }

// Declared first in a pass, so it ends last, when the pass has let go of all it held.
struct PassEnd {
  Engine& engine;
  // The size of the status answer the pass's snapshot comes from, when it changed that.
  std::optional<size_t> status_bytes;

  ~PassEnd() {
    mark_pass_end(engine);
    // The last status, the snapshot parts made from it and what reading it left free.
    if (status_bytes && engine.memory.note_status_size(*status_bytes)) give_back_free_memory();
  }
};

// Without the tool nothing is shared or used that anyone can see: the host is published off
// and the client not connected, so the hold and both sessions end with them. The wishes to
// share and to connect stay, so all of it comes back with the tool.
void publish_not_installed(Engine& engine) {
  set_keep_awake(engine, false);
  engine.db->end_session("host");
  engine.db->end_session("client");
  publish(engine, [](Snapshot& s) {
    s.tailscale = TailscaleInfo{};
    s.client = ClientStatus{};
    s.client.state = ClientState::kNeedsAttention;
    s.client.message = "Install Tailscale to continue.";
    s.host = HostStatus{};
    s.gateways.clear();
    s.devices.clear();
  });
}

// Whether the Snapshot says already that Tailscale's status could not be read, for `sentence`.
bool shows_unreadable(Engine& engine, const std::string& sentence) {
  MutexLock lock(engine.snapshot_mutex);
  const TailscaleInfo& shown = engine.current_snapshot.tailscale;
  return shown.unreadable && shown.error == sentence;
}

// One status not read from a Tailscale that runs, after one that was read, is most likely a slow
// moment of its own: what the last one showed stands, marked as not current, and nothing is
// said. The second in a row is said.
bool hold_last_status(Engine& engine, const std::string& error_text) {
  if (!status_unread_while_running(error_text)) return false;
  {
    MutexLock lock(engine.snapshot_mutex);
    const TailscaleInfo& shown = engine.current_snapshot.tailscale;
    if (!shown.running || shown.stale) return false;
  }
  publish(engine, [](Snapshot& s) { s.tailscale.stale = true; });
  return true;
}

void publish_status_failure(Engine& engine, const std::filesystem::path& tool,
                            const std::string& error_text) {
  // An answer too large to read, or none in time, comes from a Tailscale that runs; its
  // sentence is ours, and is logged once, when it starts.
  const bool unreadable = status_unread_while_running(error_text);
  const std::string sentence = unreadable ? error_text : describe_cli_error(error_text);
  if (unreadable && !shows_unreadable(engine, sentence)) log_event(engine, "warn", sentence);
  auto version = cli_version(tool);
  std::string version_text = version ? *version : "";
  publish(engine, [&](Snapshot& s) {
    s.tailscale = TailscaleInfo{};
    s.tailscale.installed = true;
    s.tailscale.version = std::move(version_text);
    s.tailscale.error = sentence;
    s.tailscale.unreadable = unreadable;
    s.client.state = ClientState::kNeedsAttention;
    s.client.message = sentence;
    s.host.state = s.settings.want_hosting ? HostState::kNeedsAttention : HostState::kOff;
  });
}

bool network_changed(const NetworkInfo& before, const NetworkInfo& now) {
  if (before.interface.empty() || !now.local_ip || now.via_tailscale) return false;
  return !before.local_ip || before.local_ip != now.local_ip || before.gateway_ip != now.gateway_ip;
}

void check_network(Engine& engine, const NetworkInfo& now) {
  const NetworkInfo before = copy_snapshot(engine).network;
  if (!network_changed(before, now)) return;
  log_event(engine, "info",
            fmt::format("Network changed: now on {} ({}).", now.kind, *now.local_ip));
  quiet_for(engine, periods::kQuietAfterNetworkChange);
  engine.memory.set_stamp(Stamp::kPing, std::nullopt);
  engine.memory.forget_public_ip_route();
}

}  // namespace

bool shows_signed_in(const BackendState& state) {
  switch (state.kind()) {
    case Backend::kNeedsMachineAuth:
    case Backend::kStopped:
    case Backend::kStarting:
    case Backend::kRunning:
      return true;
    case Backend::kUnknown:
    case Backend::kNoState:
    case Backend::kInUseOtherUser:
    case Backend::kNeedsLogin:
      return false;
  }
  return false;
}

namespace {

void report_backend_state(Engine& engine, const BackendState& state) {
  const std::optional<std::string> previous = engine.memory.exchange_backend_state(state.text());
  if (previous == state.text()) return;
  if (state.kind() == Backend::kStopped) {
    if (previous) log_event(engine, "info", "Tailscale was turned off.");
  } else if (state.kind() == Backend::kRunning) {
    if (previous) log_event(engine, "info", "Tailscale is running.");
  } else if (state.kind() == Backend::kNeedsLogin) {
    log_event(engine, "warn", "Tailscale needs you to sign in.");
    notify_user(engine, "Sign in to Tailscale", "Tavilon can't connect until you sign in again.");
  } else if (state.kind() == Backend::kNeedsMachineAuth) {
    log_event(engine, "warn", "This device is waiting for administrator approval.");
    notify_user(engine, "Waiting for approval",
                "An administrator needs to approve this device in Tailscale.");
  }
}

void warn_key_expiry(Engine& engine, const Status& status) {
  if (!status.self) return;
  const int64_t now_ms = engine.clock->wall_unix_ms();
  const std::optional<int64_t> days_left = key_expiry_days(*status.self, now_ms);
  if (!days_left) return;
  const int64_t today = now_ms / 86'400'000;
  // From the last days before expiry, once a UTC day.
  if (std::chrono::days(*days_left) >= periods::kKeyExpiryWarning) return;
  if (!engine.memory.mark_key_expiry_warned(today)) return;
  // An expired key is "0 day(s)" in the notice, however long ago it expired.
  const int64_t days = std::max<int64_t>(*days_left, 0);
  notify_user(engine, "Tailscale sign-in expires soon",
              fmt::format("This device's sign-in expires in {} day(s). Sign in again to stay "
                          "connected.",
                          days));
}

}  // namespace

void monitor_tick(Engine& engine) {
  PassEnd pass_end{engine, std::nullopt};
  if (woke_from_sleep(engine)) {
    log_event(engine, "info", "Woke from sleep. Checking the connection.");
    quiet_for(engine, periods::kQuietAfterWake);
    engine.memory.set_stamp(Stamp::kPing, std::nullopt);
  }

  const std::optional<std::filesystem::path> tool =
      resolve_tailscale_path(engine.tailscale_path_cache);
  if (!tool) {
    publish_not_installed(engine);
    pass_end.status_bytes = 0;
    return;
  }

  // Taken before the status is read: a sign-in that ended before Tailscale shows the account
  // signed in failed.
  std::optional<EndedSignIn> ended_signin = take_ended_signin(engine);
  std::optional<uint64_t> signin_done;  // the number of the kept sign-in the status shows done

  Status status;
  Settings settings;
  TailscaleInfo info;
  NetworkInfo network;
  HostStatus host;
  ClientStatus client;
  {
    OpGuard op(engine.op_lock);
    size_t status_bytes = 0;
    Result<Status> read = cli_status(*tool, &status_bytes, engine.status_limit);
    const bool signed_in = read && shows_signed_in(read->backend_state);
    const std::string node = read && read->self ? read->self->id : "";
    if (read) signin_done = engine.memory.note_signin_status(signed_in, node);
    if (ended_signin) report_signin_end(engine, std::move(*ended_signin), signed_in, node);
    if (!read) {
      if (!hold_last_status(engine, read.error())) {
        publish_status_failure(engine, *tool, read.error());
      }
      return;
    }
    status = std::move(*read);
    pass_end.status_bytes = status_bytes;
    Result<Prefs> prefs = cli_prefs(*tool);
    const Settings before = engine.db->load_settings();
    settings = before;
    info = build_tailscale_info(status, engine.clock->wall_unix_ms());
    // Unreadable preferences are no sign of a refusal to come.
    info.can_change =
        !prefs || may_change_tailscale(*prefs, engine.account.login, engine.account.root);
    const std::vector<std::string> addresses =
        status.tailscale_ips.value_or(std::vector<std::string>{});
    network = engine.services->read_network_info(addresses);
    check_network(engine, network);
    report_backend_state(engine, status.backend_state);
    warn_key_expiry(engine, status);

    if (settings.mode == Mode::kHost) {
      if (prefs) {
        host = step_host(engine, *tool, status, *prefs, settings);
      } else {
        // Unreadable preferences say nothing about sharing: keep what was shown.
        host = copy_snapshot(engine).host;
        show_keep_awake(engine, host);
      }
    } else {
      client = step_client(engine, *tool, status, prefs ? &*prefs : nullptr, settings);
      set_keep_awake(engine, false);
    }

    // Only the fields the machines changed go back, onto what is stored now, so a change
    // saved by anyone else during the pass survives; the Snapshot gets the stored settings.
    const Settings changed = settings;
    settings = sync_settings(engine, [&](Settings& fresh) {
                 fresh = merge_changes(SettingOwner::kEngine, std::move(fresh), before, changed);
               }).stored;
  }

  // A list the same as the one shown is kept, never held a second time beside it, and the status
  // is let go of before anything is published: a large tailnet's status and its lists twice over
  // are never held at once.
  const ShownLists shown = shown_lists(engine);
  const SharedList<GatewayEntry> gateways = same_or_made(
      shown.gateways, gateway_peers(status), [](const Peer* p) { return build_gateway(*p); });
  const SharedList<Device> devices = same_or_made(shown.devices, device_peers(status),
                                                  [](const Peer* p) { return build_device(*p); });
  const std::vector<std::string> addresses =
      status.tailscale_ips.value_or(std::vector<std::string>{});
  status = Status{};
  // A status of thousands of peers leaves its memory free in the heap, below the lists kept:
  // given back now, before the page's text of those lists is written beside them.
  if (pass_end.status_bytes > kHeapOutputBytes) give_back_free_memory();
  // The keyring is asked every pass, but only a change the pass finds there goes out: a key
  // saved or removed since it asked, and published by its command, stays as shown.
  const bool key_shown = shown_has_api_key(engine);
  const bool has_api_key = engine.services->load_api_token().has_value();

  // `mode` and `settings` are not the pass's to publish: they are in the Snapshot already,
  // and a change saved since must not be undone by this pass's older copy. The other parts
  // are the pass's alone (the slow refreshes, which change theirs, come after it).
  publish(engine, [&](Snapshot& s) {
    s.tailscale = std::move(info);
    s.gateways = gateways;
    s.devices = devices;
    if (has_api_key != key_shown) s.has_api_key = has_api_key;
    s.network = std::move(network);
    s.host = std::move(host);
    const bool same_gateway =
        (client.gateway ? std::optional<std::string>(client.gateway->id) : std::nullopt) ==
        (s.client.gateway ? std::optional<std::string>(s.client.gateway->id) : std::nullopt);
    if (client.state == ClientState::kConnected && same_gateway) {
      client.latency_ms = s.client.latency_ms;
      client.direct = s.client.direct;
      client.via = s.client.via;
    }
    s.client = std::move(client);
    if (s.signing_in && s.signing_in->number == signin_done) s.signing_in.reset();
  });

  report_transitions(engine);
  refresh_slow_checks(engine, *tool, addresses);
}

}  // namespace tavilon
