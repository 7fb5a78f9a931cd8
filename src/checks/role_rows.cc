/*
 * Builds the rows that depend on the app's role. gateway_checks serves client mode or no mode;
 * host_checks serves a computer sharing its connection. Both read a Status the caller already
 * parsed and push rows in a fixed order. The only network call here is through the ping function
 * the caller passes in. Rows fall under two sections, Gateway and Unattended.
 */
#include <fmt/format.h>

#include "checks/checks.h"
#include "tailscale/gateways.h"
#include "tailscale/peer.h"

namespace tavilon {

namespace {

constexpr const char* kGateway = "Gateway";
constexpr const char* kUnattended = "Unattended";

}  // namespace

// Works in stages and returns at the first one that leaves nothing more to test. Without a chosen
// gateway, it only counts the offered ones: 3 gives "3 gateway(s) available", and 0 gives a
// warning. A chosen id that is missing from the status fails, using the stored name or a generic
// one. A found peer can yield two rows: an approval failure with id gateway, then a reachability
// row with id gateway-online.
std::vector<Check> gateway_checks(const Settings& settings, const Status& status,
                                  const GatewayPing& ping) {
  std::vector<Check> rows;
  if (!settings.gateway_id) {
    const size_t count = list_gateways(status).size();
    if (count > 0) {
      push_check(rows,
                 make_check_owned(
                     "gateway", kGateway, "Gateway", CheckStatus::kInfo,
                     fmt::format("{} gateway(s) available. Choose one on the Home tab.", count)));
    } else {
      push_check(rows, make_check("gateway", kGateway, "Gateway", CheckStatus::kWarn,
                                  "No gateway is available yet. Set up Tavilon in Host mode on "
                                  "the always-on computer, then approve it in the admin "
                                  "console."));
    }
    return rows;
  }

  const Peer* peer = find_peer(status, *settings.gateway_id);
  if (!peer) {
    const std::string name = settings.gateway_name.value_or("The selected gateway");
    push_check(rows, make_check_owned("gateway", kGateway, "Gateway", CheckStatus::kFail,
                                      fmt::format("{} is no longer offered as a gateway. It may "
                                                  "have stopped sharing, or its access was "
                                                  "revoked.",
                                                  name)));
    return rows;
  }

  const std::string name = peer_display_name(*peer);
  // There is no return here, so an unapproved peer still gets its online or ping row below.
  if (!peer_offers_exit_node(*peer)) {
    push_check(rows, with_fix(make_check("gateway", kGateway, name, CheckStatus::kFail,
                                         "This computer isn't approved as a gateway. An "
                                         "administrator needs to approve it as an exit node."),
                              kOpenAdmin, kOpenAdminAction));
  }
  // An offline peer is never pinged, so ping runs at most once per call, and only for an online
  // peer.
  if (!peer->online) {
    push_check(rows, make_check("gateway-online", kGateway, name, CheckStatus::kFail,
                                "The gateway is offline. Check that the computer is on, awake "
                                "and connected to the internet."));
    return rows;
  }
  // The ping goes to the address preferred_address picks. A failed ping only warns, since the
  // status lists the peer as online. A relayed answer is info rather than a pass, and names the
  // relay along with the rounded latency.
  const Result<PingResult> answer = ping(preferred_address(*peer));
  if (!answer.ok()) {
    push_check(rows, make_check_owned("gateway-online", kGateway, name, CheckStatus::kWarn,
                                      fmt::format("Listed as online but didn't answer a ping ({}).",
                                                  answer.error())));
  } else if (answer->direct) {
    push_check(rows, make_check_owned("gateway-online", kGateway, name, CheckStatus::kPass,
                                      fmt::format("Online. Direct connection, {} ms.",
                                                  whole_number_text(answer->latency_ms))));
  } else {
    push_check(
        rows, make_check_owned("gateway-online", kGateway, name, CheckStatus::kInfo,
                               fmt::format("Online through a Tailscale relay ({}), {} ms. A direct "
                                           "path usually forms within a minute.",
                                           answer->via, whole_number_text(answer->latency_ms))));
  }
  return rows;
}

// Emits share, autostart, awake and unattended rows in that order, plus an approval row right
// after share when this computer is sharing. Sharing needs readable preferences with the advertise
// flag set, so unreadable preferences show as not sharing. Approval is read from this device's own
// entry in the status.
std::vector<Check> host_checks(const DiagnosticsInput& input, const Status& status,
                               const std::optional<Prefs>& prefs) {
  std::vector<Check> rows;
  const bool advertising = prefs && prefs->advertise_exit_node;
  const bool approved = status.self && peer_offers_exit_node(*status.self);

  if (advertising) {
    push_check(rows,
               make_check("host-share", kGateway, "Sharing this connection", CheckStatus::kPass,
                          "This computer offers itself as a gateway (exit node)."));
    if (approved) {
      push_check(rows, make_check("host-approved", kGateway, "Approved by administrator",
                                  CheckStatus::kPass, "Other devices can use this gateway."));
    } else {
      push_check(rows, with_fix(make_check("host-approved", kGateway, "Approved by administrator",
                                           CheckStatus::kWarn,
                                           "Waiting for approval. Approve it on the Devices tab "
                                           "with an API token, or as \"Use as exit node\" in the "
                                           "admin console."),
                                kOpenAdmin, kOpenAdminAction));
    }
  } else {
    push_check(rows, with_fix(make_check("host-share", kGateway, "Sharing this connection",
                                         CheckStatus::kFail,
                                         "This computer isn't offering itself as a gateway."),
                              "Start sharing", "start-hosting"));
  }

  if (input.autostart_enabled) {
    push_check(rows,
               make_check("host-autostart", kUnattended, "Starts with the computer",
                          CheckStatus::kPass, "Tavilon opens automatically when you log in."));
  } else {
    push_check(rows,
               with_fix(make_check("host-autostart", kUnattended, "Starts with the computer",
                                   CheckStatus::kWarn, "Tavilon won't reopen after a restart."),
                        "Turn on", "enable-autostart"));
  }

  // Precedence runs as follows. Keep-awake active passes. A recorded failure warns with its
  // reason. The setting on but not yet active is info. Only when none of these applies does the
  // row warn with the enable-keep-awake fix.
  if (input.keep_awake_active) {
    push_check(rows, make_check("host-awake", kUnattended, "Stays awake", CheckStatus::kPass,
                                "Tavilon keeps this computer from sleeping while it shares its "
                                "connection."));
  } else if (input.keep_awake_failure) {
    push_check(rows, make_check_owned("host-awake", kUnattended, "Stays awake", CheckStatus::kWarn,
                                      fmt::format("This computer can go to sleep while it shares "
                                                  "its connection because {}.",
                                                  *input.keep_awake_failure)));
  } else if (input.settings.keep_awake) {
    push_check(rows, make_check("host-awake", kUnattended, "Stays awake", CheckStatus::kInfo,
                                "Tavilon will keep this computer awake once sharing starts."));
  } else {
    push_check(rows,
               with_fix(make_check("host-awake", kUnattended, "Stays awake", CheckStatus::kWarn,
                                   "If this computer sleeps, the gateway goes offline."),
                        "Keep awake", "enable-keep-awake"));
  }

  // tailscaled runs as a system service here, so a readable client is always unattended.
  if (prefs) {
    push_check(rows, make_check("host-unattended", kUnattended, "Runs before anyone logs in",
                                CheckStatus::kPass,
                                "Tailscale runs in unattended mode, so the gateway works after a "
                                "restart."));
  } else {
    push_check(rows,
               make_check("host-unattended", kUnattended, "Runs before anyone logs in",
                          CheckStatus::kInfo, "Couldn't read Tailscale's unattended setting."));
  }
  return rows;
}

}  // namespace tavilon
