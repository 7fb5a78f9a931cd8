// The client role: what using a gateway looks like now, and its automatic actions.
#include <fmt/format.h>

#include "engine/pass.h"
#include "tailscale/cli_ops.h"
#include "tailscale/gateways.h"
#include "tailscale/peer.h"

namespace tavilon {
namespace {

constexpr const char* kFallbackMessage = "Using this network's internet until the gateway is back.";
constexpr const char* kUnapprovedFallbackMessage =
    "Using this network's internet until the gateway is approved again.";

ClientStatus attention(ClientStatus client, std::string message) {
  client.state = ClientState::kNeedsAttention;
  client.message = std::move(message);
  return client;
}

// Tailscale is given the stored choice either way: one made while no gateway was in reach is
// carried over once one is. No preferences (a failed read) say nothing about local-network
// access: nothing to repair.
void repair_lan_access(Engine& engine, const std::filesystem::path& tool, const Prefs* prefs,
                       const Settings& settings, bool quiet) TV_REQUIRES(engine.op_lock) {
  if (!prefs || prefs->exit_node_allow_lan_access == settings.allow_lan || quiet) return;
  if (!throttle(engine, Stamp::kAutoSet, periods::kLanRepair)) return;
  (void)cli_set(tool, {fmt::format("--exit-node-allow-lan-access={}", settings.allow_lan)});
}

ClientStatus exit_node_in_use(Engine& engine, const std::filesystem::path& tool,
                              const Status& status, const Prefs* prefs, Settings& settings,
                              const Peer& node, bool quiet) TV_REQUIRES(engine.op_lock) {
  set_flag(engine, Flag::kSeenExitNode, true);
  const std::string name = peer_display_name(node);
  if (!settings.gateway_id || *settings.gateway_id != node.id || !settings.want_connected) {
    if (!quiet) {
      log_event(engine, "info",
                fmt::format("Now using {} as the gateway (changed outside Tavilon).", name));
    }
    settings.gateway_id = node.id;
    settings.gateway_name = name;
    settings.want_connected = true;
  }
  ClientStatus client;
  client.gateway = build_gateway(node);
  const bool online = node.online && (!status.exit_node_status || status.exit_node_status->online);
  // Tailscale routes nothing through a peer that no longer offers itself as an exit node: a
  // gateway whose approval was withdrawn is lost, as an offline one is.
  const bool approved = peer_offers_exit_node(node);
  if (online && approved) {
    client.state = ClientState::kConnected;
    client.since = engine.db->begin_session("client", node.id);
    engine.fallback_from.reset();
    repair_lan_access(engine, tool, prefs, settings, quiet);
    return client;
  }
  client.state = ClientState::kGatewayOffline;
  client.message = approved
                       ? "The gateway isn't responding. Internet traffic is paused until it's back."
                       : fmt::format(
                             "{} isn't approved as a gateway right now. Internet traffic is "
                             "paused until it's approved again.",
                             name);
  if (settings.on_gateway_lost == OnGatewayLost::kLocal && !quiet &&
      throttle(engine, Stamp::kAutoSet, periods::kFallBack)) {
    if (cli_set(tool, {"--exit-node="})) {
      engine.fallback_from = node.id;
      log_event(engine, "warn",
                approved ? fmt::format("{} is offline. Using this network's internet until "
                                       "it's back.",
                                       name)
                         : fmt::format("{} is no longer approved as a gateway. Using this "
                                       "network's internet until it's approved again.",
                                       name));
      client.state = ClientState::kFallback;
      client.message = approved ? kFallbackMessage : kUnapprovedFallbackMessage;
    }
  }
  repair_lan_access(engine, tool, prefs, settings, quiet);
  return client;
}

// `chosen` is the peer of the stored gateway, looked up once by the caller: a large tailnet's
// map is slow to walk.
ClientStatus no_exit_node(Engine& engine, const std::filesystem::path& tool, const Peer* chosen,
                          Settings& settings, ClientStatus client, bool quiet)
    TV_REQUIRES(engine.op_lock) {
  engine.db->end_session("client");
  const std::optional<std::string> fallback = engine.fallback_from;
  const bool seen = take_flag(engine, Flag::kSeenExitNode);
  if (!settings.want_connected || !settings.gateway_id) {
    client.state = ClientState::kDisconnected;
    return client;
  }
  if (seen && !fallback && !quiet) {
    log_event(engine, "info",
              "Disconnected outside Tavilon (for example from the Tailscale menu).");
    settings.want_connected = false;
    client.state = ClientState::kDisconnected;
    return client;
  }
  const bool allowed = quiet || fallback.has_value() ||
                       (within_start_window(engine) && settings.auto_connect) ||
                       settings.auto_reconnect;
  if (chosen == nullptr) {
    return attention(std::move(client),
                     "The selected gateway is no longer available. Choose another.");
  }
  const std::string name = peer_display_name(*chosen);
  const bool offers = peer_offers_exit_node(*chosen);
  if (chosen->online && allowed && offers) {
    if (throttle(engine, Stamp::kAutoSet, periods::kReconnect)) {
      if (auto applied = apply_exit_node(tool, *chosen, settings.allow_lan); !applied) {
        log_event(engine, "error",
                  fmt::format("Couldn't connect to {}: {}", name, applied.error()));
        return attention(std::move(client), applied.error());
      }
      if (fallback) {
        engine.fallback_from.reset();
        // A gateway the user picked meanwhile is a new one, not the lost one back.
        log_event(engine, "info",
                  *fallback == chosen->id ? fmt::format("{} is back. Reconnected.", name)
                                          : fmt::format("Connecting to {}…", name));
      }
    }
    client.state = ClientState::kConnecting;
    return client;
  }
  if (fallback) {
    client.state = ClientState::kFallback;
    client.message = offers ? kFallbackMessage : kUnapprovedFallbackMessage;
    return client;
  }
  if (offers) {
    client.state = ClientState::kGatewayOffline;
    client.message = "The gateway is offline. Tavilon connects as soon as it's back.";
    return client;
  }
  return attention(std::move(client),
                   fmt::format("{} isn't approved as a gateway right now.", name));
}

ClientStatus client_pass(Engine& engine, const std::filesystem::path& tool, const Status& status,
                         const Prefs* prefs, Settings& settings, bool quiet)
    TV_REQUIRES(engine.op_lock) {
  ClientStatus client;
  const Peer* chosen = settings.gateway_id ? find_peer(status, *settings.gateway_id) : nullptr;
  if (chosen) {
    client.gateway = build_gateway(*chosen);
  } else if (settings.gateway_name) {
    GatewayEntry entry;
    entry.id = settings.gateway_id.value_or("");
    entry.name = *settings.gateway_name;
    client.gateway = entry;
  }

  const Backend backend = status.backend_state.kind();
  if (backend == Backend::kRunning) {
    // In use and stored are usually the same node: then the walk over the map is done.
    const bool chosen_in_use =
        chosen != nullptr && status.exit_node_status && status.exit_node_status->id == chosen->id;
    if (const Peer* node = chosen_in_use ? chosen : find_exit_node_peer(status)) {
      return exit_node_in_use(engine, tool, status, prefs, settings, *node, quiet);
    }
    return no_exit_node(engine, tool, chosen, settings, std::move(client), quiet);
  }
  if (backend == Backend::kStopped) {
    if (settings.want_connected && within_start_window(engine) && settings.auto_connect &&
        throttle(engine, Stamp::kAutoUp, periods::kClientAutoUp)) {
      log_event(engine, "info", "Turning Tailscale on to restore the connection.");
      if (auto up = cli_up(tool); !up) {
        log_event(engine, "error", fmt::format("Couldn't turn Tailscale on: {}", up.error()));
      }
      client.state = ClientState::kConnecting;
      return client;
    }
    return attention(std::move(client), "Tailscale is turned off.");
  }
  if (backend == Backend::kNeedsLogin)
    return attention(std::move(client), "Sign in to Tailscale to connect.");
  if (backend == Backend::kNeedsMachineAuth) {
    return attention(std::move(client), "An administrator needs to approve this device.");
  }
  client.state = ClientState::kConnecting;
  return client;
}

}  // namespace

ClientStatus step_client(Engine& engine, const std::filesystem::path& tool, const Status& status,
                         const Prefs* prefs, Settings& settings) {
  if (settings.mode) return client_pass(engine, tool, status, prefs, settings, quiet_now(engine));
  // Until a mode is chosen a pass only looks: as in a quiet window, and on a copy of the settings
  // that wishes for no gateway, so it adopts nothing and changes nothing in Tailscale.
  Settings looking = settings;
  looking.want_connected = false;
  return client_pass(engine, tool, status, prefs, looking, /*quiet=*/true);
}

}  // namespace tavilon
