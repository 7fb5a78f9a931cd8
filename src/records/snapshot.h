// The whole state the page shows. One current Snapshot lives in the Engine; everything
// else sees copies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/settings.h"
#include "records/shared_list.h"
#include "records/version.h"

namespace tavilon {

struct TailscaleInfo {
  bool installed = false;
  bool running = false;
  std::string version;
  std::string backend_state;
  std::optional<std::string> auth_url;
  std::string login_name;
  std::string display_name;
  std::string tailnet;
  std::string self_id;
  std::string self_name;
  std::string self_dns;
  std::string self_ip;
  std::string self_os;
  std::optional<std::string> key_expiry;
  std::optional<int64_t> key_expiry_days;
  std::vector<std::string> health;
  std::optional<std::string> error;
  bool is_admin = false;
  // Tailscale's daemon takes changes from this account (on Linux: root or its operator).
  bool can_change = true;
  // Tailscale took the call but answered with more than any status holds, or not in time: it
  // runs, though its status could not be read (`running` is false), and `error` says why.
  bool unreadable = false;
  // The rest is what the last status read showed: the latest was not read (as for
  // `unreadable`), and one such alone is no news. From the next one in a row on, `unreadable`.
  bool stale = false;
  // Not in the JSON form. True only in the Snapshot setup builds, before any pass has looked
  // for the tool: `installed` false is then no answer yet. A pass replaces the whole
  // TailscaleInfo with what it found.
  bool unknown = false;

  bool operator==(const TailscaleInfo&) const = default;
};

// One exit node the client can use, built from the client's status.
struct GatewayEntry {
  std::string id;
  std::string name;
  std::string dns_name;
  std::string os;
  std::string ip;
  bool online = false;
  bool current = false;
  std::optional<std::string> last_seen;
  std::optional<std::string> location;

  bool operator==(const GatewayEntry&) const = default;
};

enum class ClientState {
  kDisconnected,
  kConnecting,
  kConnected,
  kGatewayOffline,
  kFallback,
  kNeedsAttention
};

struct ClientStatus {
  ClientState state = ClientState::kDisconnected;
  std::optional<GatewayEntry> gateway;
  std::optional<int64_t> since;
  std::optional<double> latency_ms;
  std::optional<bool> direct;
  std::optional<std::string> via;
  std::optional<std::string> message;

  bool operator==(const ClientStatus&) const = default;
};

enum class HostState { kOff, kStarting, kAwaitingApproval, kOnline, kNeedsAttention };

struct HostStatus {
  HostState state = HostState::kOff;
  bool advertising = false;
  bool approved = false;
  std::optional<int64_t> since;
  // The system granted the idle inhibitor and it is held.
  bool keep_awake = false;
  // Why sleep is not blocked while it should be (words that follow "because").
  std::optional<std::string> keep_awake_failure;
  std::optional<bool> unattended;
  std::optional<std::string> message;

  bool operator==(const HostStatus&) const = default;
};

// One tailnet device as the page lists it.
struct Device {
  std::string id;
  std::string name;
  std::string dns_name;
  std::string os;
  std::string ip;
  bool online = false;
  bool active = false;
  bool is_gateway = false;
  bool using_as_gateway = false;
  std::optional<std::string> last_seen;
  bool direct = false;
  uint64_t rx_bytes = 0;
  uint64_t tx_bytes = 0;
  std::optional<std::string> key_expiry;
  bool expired = false;

  bool operator==(const Device&) const = default;
};

// Ordered: blocking means the other VPN carries all of this computer's traffic.
enum class Severity { kInfo = 0, kWarning = 1, kBlocking = 2 };

// One other VPN product found on this computer.
struct Conflict {
  std::string product;
  Severity severity = Severity::kInfo;
  std::string detail;

  bool operator==(const Conflict&) const = default;
};

struct PolicyEntry {
  std::string name;
  std::string value;
  std::string origin;

  bool operator==(const PolicyEntry&) const = default;
};

// What the organization's system policies allow.
struct Policies {
  std::optional<std::string> managed_by;
  std::optional<std::string> exit_node_forced;
  bool exit_node_override_allowed = false;
  bool hosting_blocked = false;
  bool exit_node_picker_hidden = false;
  std::vector<PolicyEntry> entries;

  bool operator==(const Policies&) const = default;
};

// The interface that carries the default route.
struct NetworkInfo {
  std::string interface;
  std::string kind;  // "Tailscale", "Wi-Fi", "Ethernet" or "Network"
  std::optional<std::string> local_ip;
  std::optional<std::string> gateway_ip;
  bool via_tailscale = false;

  bool operator==(const NetworkInfo&) const = default;
};

// The address this computer's traffic leaves from.
struct PublicIp {
  std::string ip;
  std::string city;
  std::string region;
  std::string country;
  std::string org;
  int64_t checked_at = 0;  // Unix milliseconds of the lookup
  std::optional<std::string> through;

  bool operator==(const PublicIp&) const = default;
};

// What the desktop around the program offers. Linux only has it; other platforms keep the
// defaults.
struct DesktopInfo {
  // A tray host shows the icon (true where the platform always has a tray).
  bool tray_shown = true;
  // The desktop's password prompt (pkexec) is there to make this account Tailscale's operator.
  bool password_prompt = false;
  // What to type instead when it is not: "sudo tailscale set --operator=<login>".
  std::string operator_command;
  // What to type instead to sign in with another account and stay the operator: "sudo tailscale
  // login --operator=<login>"; empty for root, whose sign-in needs no prompt.
  std::string login_command;

  bool operator==(const DesktopInfo&) const = default;
};

// A sign-in that failed after its command had answered with the sign-in address, so the page
// learns of it here.
struct SignInFailure {
  std::string message;
  int64_t at = 0;  // Unix milliseconds of the failure: each one's own, so the page tells them apart

  bool operator==(const SignInFailure&) const = default;
};

// What the program says of its database.
struct StoreNotes {
  // While the database takes no changes: the sentence that says so and why.
  std::optional<std::string> trouble;
  // What the start found wrong with it, and how that was set right: said once each.
  std::vector<std::string> notices;

  bool operator==(const StoreNotes&) const = default;
};

// A sign-in this program started that is under way: its tool runs, and Tailscale does not show
// it done yet. The page waits for it wherever it was started.
struct SigningIn {
  // The sign-in page's address when the browser could not be opened with it, for the sign-in
  // view to offer to open by hand; none once the browser took it.
  std::optional<std::string> open_by_hand;
  // Of the sign-ins begun, this one's (not in the JSON form): a later one replaces it, and only
  // its own end clears it.
  uint64_t number = 0;

  bool operator==(const SigningIn&) const = default;
};

struct Snapshot {
  std::string platform = "linux";
  std::string app_version = kAppVersion;
  TailscaleInfo tailscale;
  std::optional<Mode> mode;
  ClientStatus client;
  HostStatus host;
  SharedList<GatewayEntry> gateways;
  SharedList<Device> devices;
  std::vector<Conflict> conflicts;
  Policies policies;
  NetworkInfo network;
  std::optional<PublicIp> public_ip;
  Settings settings;
  bool autostart = false;
  DesktopInfo desktop;
  bool has_api_key = false;
  // The latest sign-in that failed after giving its address; none since the program started.
  std::optional<SignInFailure> sign_in_failure;
  std::optional<SigningIn> signing_in;
  StoreNotes store;
  std::optional<std::string> busy;
  int64_t updated_at = 0;  // Unix milliseconds

  bool operator==(const Snapshot&) const = default;
};

class JsonWriter;

// JSON texts of the enumerations: "gatewayOffline", "awaitingApproval", "blocking"...
const char* client_state_text(ClientState state);
const char* host_state_text(HostState state);
const char* severity_text(Severity severity);

// Appends the compact JSON form: every key of every object, in declaration order.
void serialize_snapshot(const Snapshot& snapshot, std::string& out);
// The same text, but the `gateways` and `devices` arrays are written once per list and kept
// with it (SharedList::text): publishing again with the same list objects, as a tick's
// second publish and the busy texts do, copies their text instead of writing the devices
// anew. Only a list of thousands of peers is written again each time, as keeping its text
// would cost as much memory as the list. `out` gets at least `spare` bytes of capacity beyond
// the text. Safe from any thread.
void serialize_snapshot_reusing_lists(const Snapshot& snapshot, std::string& out, size_t spare = 0);
std::string snapshot_json(const Snapshot& snapshot);

// The member "publicIp" of an open object: null, or the address object.
void serialize_public_ip_field(JsonWriter& writer, const std::optional<PublicIp>& public_ip);

// The parts' objects, as one value each (after a key or as an array element).
void serialize_tailscale_info(JsonWriter& writer, const TailscaleInfo& info);
void serialize_gateway_entry(JsonWriter& writer, const GatewayEntry& gateway);
void serialize_client_status(JsonWriter& writer, const ClientStatus& client);
void serialize_host_status(JsonWriter& writer, const HostStatus& host);
void serialize_device(JsonWriter& writer, const Device& device);
void serialize_conflict(JsonWriter& writer, const Conflict& conflict);
void serialize_policies(JsonWriter& writer, const Policies& policies);
void serialize_network_info(JsonWriter& writer, const NetworkInfo& network);
void serialize_desktop_info(JsonWriter& writer, const DesktopInfo& desktop);

// The text before the first "." of a DNS name, or all of it when it has no ".".
std::string short_name(std::string_view dns_name);

}  // namespace tavilon
