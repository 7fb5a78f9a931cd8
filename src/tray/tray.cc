#include "tray/tray.h"

#include <fmt/format.h>

#include <cmath>

#include "tailscale/status.h"

namespace tavilon {

namespace {

const char kDot[] = " \u00b7 ";
// The menu as built and every Snapshot before a pass has looked for the tool.
const char kStarting[] = "Starting\u2026";

std::string gateway_rule(const ClientStatus& client) {
  if (client.gateway) return "Connect to " + client.gateway->name;
  return "Choose a gateway\u2026";
}

std::string path_rule(const ClientStatus& client) {
  if (!client.latency_ms) return "";
  // fmt rounds half to even, which is what the menu shows (12.5 ms reads 12 ms).
  return fmt::format("{}{}{:.0f} ms", client.direct.value_or(false) ? "Direct" : "Relayed", kDot,
                     *client.latency_ms);
}

// Tailscale waits for a sign-in: no gateway can be used until then.
bool signed_out(const TailscaleInfo& tailscale) {
  const Backend kind = BackendState(tailscale.backend_state).kind();
  return kind == Backend::kNeedsLogin || kind == Backend::kNoState;
}

}  // namespace

const std::vector<TrayMenuItem>& tray_menu() {
  static const std::vector<TrayMenuItem> kMenu = {
      {kTrayStatus, kStarting, false},
      {kTrayDetail, "", false},
      {nullptr, nullptr, false},
      {kTrayToggle, "Connect", false},
      {nullptr, nullptr, false},
      {kTrayOpen, "Open Tavilon", true},
      {kTrayDiagnostics, "Run Diagnostics", true},
      {nullptr, nullptr, false},
      {kTrayQuit, "Quit Tavilon", true},
  };
  return kMenu;
}

TrayShown tray_shown(const Snapshot& s) {
  const bool idle = !s.busy.has_value();
  // `installed` says nothing yet: the tool was not looked for.
  if (s.tailscale.unknown) return {kStarting, "", "Connect", TrayLook::kOff, false};
  if (!s.tailscale.installed) {
    return {"Tailscale isn't installed", "Open Tavilon to set it up", "Connect",
            TrayLook::kAttention, false};
  }
  // Tailscale runs then, but what it answered could not be read: the sentence says why.
  if (s.tailscale.unreadable) {
    return {s.tailscale.error.value_or(""), "", "Connect", TrayLook::kAttention, false};
  }
  if (!s.tailscale.running) {
    return {"Tailscale isn't running", "", "Connect", TrayLook::kAttention, false};
  }
  if (s.mode == Mode::kHost) {
    const char* stop = "Stop sharing";
    switch (s.host.state) {
      case HostState::kOff:
        return {"Not sharing", "", "Start sharing", TrayLook::kOff, idle};
      case HostState::kStarting:
        return {"Starting gateway\u2026", "", stop, TrayLook::kBusy, idle};
      case HostState::kAwaitingApproval:
        return {"Waiting for approval", "", stop, TrayLook::kBusy, idle};
      case HostState::kOnline: {
        size_t online = 0;
        for (const Device& d : s.devices) online += d.online ? 1 : 0;
        return {"Gateway online", fmt::format("{} device(s) online in your tailnet", online), stop,
                TrayLook::kOn, idle};
      }
      case HostState::kNeedsAttention:
        return {s.host.message.value_or("Needs attention"), "", stop, TrayLook::kAttention, idle};
    }
  }
  const ClientStatus& c = s.client;
  // Signed out, the chosen gateway is named but not offered until the sign-in; choosing one
  // only opens the window, which asks for the sign-in.
  const bool may_connect = idle && !(c.gateway && signed_out(s.tailscale));
  switch (c.state) {
    case ClientState::kDisconnected:
      return {"Not connected", "", gateway_rule(c), TrayLook::kOff, may_connect};
    case ClientState::kConnecting:
      return {"Connecting\u2026", "", "Disconnect", TrayLook::kBusy, idle};
    case ClientState::kConnected:
      return {std::string("Connected") + kDot + (c.gateway ? c.gateway->name : ""), path_rule(c),
              "Disconnect", TrayLook::kOn, idle};
    case ClientState::kGatewayOffline:
      return {"Gateway offline", "", "Disconnect", TrayLook::kAttention, idle};
    case ClientState::kFallback:
      return {std::string("Gateway offline") + kDot + "using local internet", "", "Disconnect",
              TrayLook::kAttention, idle};
    case ClientState::kNeedsAttention:
      return {c.message.value_or("Needs attention"), "", gateway_rule(c), TrayLook::kAttention,
              may_connect};
  }
  return {};
}

void TrayItems::update_tray(uint64_t sequence, const Snapshot& snapshot) {
  TrayShown next = tray_shown(snapshot);
  MutexLock lock(mu_);
  if (sequence < last_sequence_) return;
  last_sequence_ = sequence;
  if (last_ && *last_ == next) return;
  view_->set_item_text(kTrayStatus, next.status);
  view_->set_item_text(kTrayDetail, next.detail);
  view_->set_item_text(kTrayToggle, next.toggle);
  view_->set_toggle_enabled(next.enabled);
  if (!last_ || last_->look != next.look) view_->set_look(next.look);
  view_->set_tooltip(std::string("Tavilon") + kDot + next.status);
  last_ = std::move(next);
}

std::optional<TrayShown> TrayItems::last_shown() {
  MutexLock lock(mu_);
  return last_;
}

}  // namespace tavilon
