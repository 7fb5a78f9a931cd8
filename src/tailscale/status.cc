#include "tailscale/status.h"

#include <chrono>
#include <utility>

#include "json/record.h"

namespace tavilon {
namespace {

using namespace std::string_view_literals;

// How long the tool may take to print its status, which lists every peer.
constexpr std::chrono::seconds kStatusLimit{10};

constexpr FieldTable<3> kLocationFields({"Country"sv, "CountryCode"sv, "City"sv});

bool read_location(JsonReader& r, Location* out) {
  return read_record(r, kLocationFields, "struct Location", [&](int i) {
    switch (i) {
      case 0:
        return r.read_string(&out->country);
      case 1:
        return r.read_string(&out->country_code);
      default:
        return r.read_string(&out->city);
    }
  });
}

constexpr FieldTable<22> kPeerFields({
    "ID"sv,           "HostName"sv,       "DNSName"sv,
    "OS"sv,           "UserID"sv,         "TailscaleIPs"sv,
    "AllowedIPs"sv,   "Tags"sv,           "Relay"sv,
    "CurAddr"sv,      "RxBytes"sv,        "TxBytes"sv,
    "LastSeen"sv,     "LastHandshake"sv,  "Online"sv,
    "ExitNode"sv,     "ExitNodeOption"sv, "Active"sv,
    "KeyExpiry"sv,    "Expired"sv,        "Location"sv,
    "Capabilities"sv,
});

bool read_peer(JsonReader& r, Peer* out) {
  return read_record(r, kPeerFields, "struct Peer", [&](int i) {
    switch (i) {
      case 0:
        return r.read_string(&out->id);
      case 1:
        return r.read_string(&out->host_name);
      case 2:
        return r.read_string(&out->dns_name);
      case 3:
        return r.read_string(&out->os);
      case 4:
        return r.read_json_int(&out->user_id);
      case 5:
        return read_optional_string_list(r, &out->tailscale_ips);
      case 6:
        return read_optional_string_list(r, &out->allowed_ips);
      case 7:
        return read_optional_string_list(r, &out->tags);
      case 8:
        return r.read_string(&out->relay);
      case 9:
        return r.read_string(&out->cur_addr);
      case 10:
        return r.read_json_uint(&out->rx_bytes);
      case 11:
        return r.read_json_uint(&out->tx_bytes);
      case 12:
        return r.read_string(&out->last_seen);
      case 13:
        return r.read_string(&out->last_handshake);
      case 14:
        return r.read_bool(&out->online);
      case 15:
        return r.read_bool(&out->exit_node);
      case 16:
        return r.read_bool(&out->exit_node_option);
      case 17:
        return r.read_bool(&out->active);
      case 18:
        return read_optional_string(r, &out->key_expiry);
      case 19:
        return r.read_bool(&out->expired);
      case 20:
        return read_optional_record(r, &out->location, read_location);
      default:
        return read_optional_string_list(r, &out->capabilities);
    }
  });
}

constexpr FieldTable<3> kTailnetFields({"Name"sv, "MagicDNSSuffix"sv, "MagicDNSEnabled"sv});

bool read_tailnet(JsonReader& r, Tailnet* out) {
  return read_record(r, kTailnetFields, "struct Tailnet", [&](int i) {
    switch (i) {
      case 0:
        return r.read_string(&out->name);
      case 1:
        return r.read_string(&out->magic_dns_suffix);
      default:
        return r.read_bool(&out->magic_dns_enabled);
    }
  });
}

constexpr FieldTable<3> kUserFields({"ID"sv, "LoginName"sv, "DisplayName"sv});

bool read_user(JsonReader& r, UserProfile* out) {
  return read_record(r, kUserFields, "struct UserProfile", [&](int i) {
    switch (i) {
      case 0:
        return r.read_json_int(&out->id);
      case 1:
        return r.read_string(&out->login_name);
      default:
        return r.read_string(&out->display_name);
    }
  });
}

constexpr FieldTable<3> kExitNodeFields({"ID"sv, "Online"sv, "TailscaleIPs"sv});

bool read_exit_node_status(JsonReader& r, ExitNodeStatus* out) {
  return read_record(r, kExitNodeFields, "struct ExitNodeStatus", [&](int i) {
    switch (i) {
      case 0:
        return r.read_string(&out->id);
      case 1:
        return r.read_bool(&out->online);
      default:
        return read_optional_string_list(r, &out->tailscale_ips);
    }
  });
}

constexpr FieldTable<13> kStatusFields({
    "Version"sv,
    "TUN"sv,
    "BackendState"sv,
    "HaveNodeKey"sv,
    "AuthURL"sv,
    "TailscaleIPs"sv,
    "Self"sv,
    "Health"sv,
    "MagicDNSSuffix"sv,
    "CurrentTailnet"sv,
    "Peer"sv,
    "User"sv,
    "ExitNodeStatus"sv,
});

bool read_status(JsonReader& r, Status* out) {
  return read_record(r, kStatusFields, "struct Status", [&](int i) {
    switch (i) {
      case 0:
        return r.read_string(&out->version);
      case 1:
        return r.read_bool(&out->tun);
      case 2: {
        std::string text;
        if (!r.read_string(&text)) return false;
        out->backend_state = BackendState(std::move(text));
        return true;
      }
      case 3:
        return r.read_bool(&out->have_node_key);
      case 4:
        return r.read_string(&out->auth_url);
      case 5:
        return read_optional_string_list(r, &out->tailscale_ips);
      case 6:
        return read_optional_record(r, &out->self, read_peer);
      case 7:
        return read_optional_string_list(r, &out->health);
      case 8:
        return r.read_string(&out->magic_dns_suffix);
      case 9:
        return read_optional_record(r, &out->current_tailnet, read_tailnet);
      case 10:
        return read_record_map(r, &out->peer, read_peer);
      case 11:
        return read_record_map(r, &out->user, read_user);
      default:
        return read_optional_record(r, &out->exit_node_status, read_exit_node_status);
    }
  });
}

}  // namespace

BackendState::BackendState(std::string text) : text_(std::move(text)) {
  // Exact names only: "running" is no state the tool writes.
  static constexpr std::pair<std::string_view, Backend> kNames[] = {
      {"NoState", Backend::kNoState},       {"InUseOtherUser", Backend::kInUseOtherUser},
      {"NeedsLogin", Backend::kNeedsLogin}, {"NeedsMachineAuth", Backend::kNeedsMachineAuth},
      {"Stopped", Backend::kStopped},       {"Starting", Backend::kStarting},
      {"Running", Backend::kRunning},
  };
  for (const auto& [name, kind] : kNames) {
    if (text_ == name) kind_ = kind;
  }
}

Result<Status> parse_status(std::string_view json) {
  JsonReader r(json);
  Status status;
  if (!read_status(r, &status) || !r.expect_end()) return Error{r.error()};
  return status;
}

Result<Status> status_from_output(const CliOutput& out) {
  const size_t brace = out.stdout_text.find('{');
  std::string fallback;
  if (brace == std::string::npos) {
    fallback = "Tailscale returned no status";
  } else {
    Result<Status> status = parse_status(std::string_view(out.stdout_text).substr(brace));
    if (status) return status;
    fallback = status.error();
  }
  std::string text = extract_cli_error_text(out);
  return Error{text.empty() ? std::move(fallback) : std::move(text)};
}

Result<Status> cli_status(const std::filesystem::path& tool) {
  Result<CliOutput> out = run_tailscale_cli(tool, {"status", "--json"}, kStatusLimit);
  if (!out) return Error{out.error()};
  return status_from_output(*out);
}

}  // namespace tavilon
