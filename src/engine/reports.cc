// After each full pass: the messages for the changes that matter to the user.
#include <fmt/format.h>

#include <algorithm>

#include "engine/pass.h"

namespace tavilon {
namespace {

// Used in messages when the Snapshot has no gateway to name.
std::string gateway_name(const Snapshot& s) {
  return s.client.gateway ? s.client.gateway->name : "the gateway";
}

// The next public address lookup then counts as on a new route, so the address is looked up again
// after a connect or disconnect.
void unset_public_ip_route(Engine& engine) { engine.memory.forget_public_ip_route(); }

// The client's gateway no longer offers itself as one (its approval was withdrawn): it is not
// among the gateways of the same pass.
bool gateway_withdrawn(const Snapshot& s) {
  // Matched by id against the gateways of the same Snapshot, so a gateway missing from that list
  // counts as withdrawn.
  if (!s.client.gateway) return false;
  return std::none_of(s.gateways.begin(), s.gateways.end(),
                      [&](const GatewayEntry& g) { return g.id == s.client.gateway->id; });
}

// `back` picks the reconnection wording for both the log and the notification; the route is
// forgotten either way.
void report_connected(Engine& engine, const std::string& name, bool back) {
  log_event(engine, "info", fmt::format("{} {}.", back ? "Reconnected to" : "Connected to", name));
  notify_user(engine, back ? "Reconnected" : "Connected",
              fmt::format("Your internet traffic now goes through {}.", name));
  unset_public_ip_route(engine);
}

// Only three changes are told: reaching online from any other state, online to awaiting approval,
// and starting to awaiting approval. Any other pair, such as starting to online's reverse, says
// nothing.
void report_host(Engine& engine, HostState now, HostState before) {
  if (now == HostState::kOnline && before != HostState::kOnline) {
    log_event(engine, "info", "Gateway is online. Approved devices can connect.");
    notify_user(engine, "Gateway online",
                "Approved devices can now route their traffic through this computer.");
  } else if (now == HostState::kAwaitingApproval && before == HostState::kOnline) {
    log_event(engine, "warn", "Gateway approval was revoked in the admin console.");
    notify_user(engine, "Gateway approval removed", "An administrator turned off this gateway.");
  } else if (now == HostState::kAwaitingApproval && before == HostState::kStarting) {
    log_event(engine, "info", "Sharing started. Waiting for an administrator to approve it.");
  }
}

// `before_gateway`: the id of the client's gateway then.
void report_client(Engine& engine, const Snapshot& s, ClientState before,
                   const std::optional<std::string>& before_gateway) {
  // `before` comes from the previous report, so each change is told once, on the pass that first
  // shows it.
  const ClientState now = s.client.state;
  const std::string name = gateway_name(s);
  using CS = ClientState;
  if (now == CS::kDisconnected && before == CS::kConnected) {
    log_event(engine, "info", "Disconnected.");
    unset_public_ip_route(engine);
  } else if (now == CS::kConnected && (before == CS::kGatewayOffline || before == CS::kFallback)) {
    // Back on the gateway it lost; one the user picked meanwhile is a new connection.
    report_connected(engine, name, s.client.gateway && before_gateway == s.client.gateway->id);
  } else if (now == CS::kConnected && (before == CS::kDisconnected || before == CS::kConnecting ||
                                       before == CS::kNeedsAttention)) {
    report_connected(engine, name, false);
  } else if (now == CS::kGatewayOffline && before == CS::kConnected) {
    // An offline gateway that has also left the gateway list is told as no longer approved instead
    // of as not responding.
    if (gateway_withdrawn(s)) {
      log_event(engine, "warn", fmt::format("{} is no longer approved as a gateway.", name));
      notify_user(engine, "Gateway not approved",
                  fmt::format("{} is no longer approved as a gateway. Internet traffic is paused "
                              "until it's approved again.",
                              name));
      return;
    }
    log_event(engine, "warn", fmt::format("{} stopped responding.", name));
    notify_user(
        engine, "Gateway offline",
        fmt::format("{} isn't responding. Internet traffic is paused until it's back.", name));
  } else if (now == CS::kFallback && before != CS::kFallback) {
    // Entering fallback gives a notification only; the log entry for it is left to other code.
    if (gateway_withdrawn(s)) {
      notify_user(engine, "Gateway not approved",
                  fmt::format("{} is no longer approved as a gateway. Using this network's "
                              "internet until it's approved again.",
                              name));
      return;
    }
    notify_user(
        engine, "Gateway offline",
        fmt::format("{} isn't responding. Using this network's internet until it's back.", name));
  }
}

}  // namespace

void report_transitions(Engine& engine) {
  // A copy, so the reports below run without holding the Snapshot lock.
  const Snapshot s = copy_snapshot(engine);
  const bool blocking = std::any_of(s.conflicts.begin(), s.conflicts.end(), [](const Conflict& c) {
    return c.severity == Severity::kBlocking;
  });
  std::optional<std::string> gateway;
  if (s.client.gateway) gateway = s.client.gateway->id;
  // Stores this pass's states and hands back the last ones; on the first report those are empty,
  // so nothing is told then.
  const SeenStates before =
      engine.memory.exchange_seen({s.host.state, s.client.state, blocking, std::move(gateway)});
  // Only the current mode's machine is reported; changes in the other mode's state pass silently.
  if (s.mode == Mode::kHost) {
    if (before.host) report_host(engine, s.host.state, *before.host);
  } else if (s.mode == Mode::kClient && before.client) {
    // Before a mode is chosen, what a pass shows is no news of ours to tell.
    report_client(engine, s, *before.client, before.client_gateway);
  }
  // Told only when a blocking conflict appears: false then true logs and notifies once, and true
  // on later passes stays silent until it clears.
  if (!before.blocking_conflict && blocking) {
    std::string products;
    // Only blocking products are named, joined as "A, B".
    for (const Conflict& c : s.conflicts) {
      if (c.severity != Severity::kBlocking) continue;
      if (!products.empty()) products += ", ";
      products += c.product;
    }
    log_event(engine, "warn",
              fmt::format("Another VPN is routing this computer's traffic: {}.", products));
    notify_user(
        engine, "Another VPN is active",
        fmt::format("{} is routing your traffic. Disconnect it to avoid problems.", products));
  }
}

}  // namespace tavilon
