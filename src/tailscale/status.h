// The local Tailscale client's status as `tailscale status --json` prints it.
//
// Field names are the tool's PascalCase keys written in snake_case (`DNSName` is dns_name,
// `TailscaleIPs` is tailscale_ips). Reading is strict about the kind of every value and lenient
// about keys: unknown keys are skipped, missing ones take their defaults, `null` gives none
// where a field is optional, and one value of the wrong kind rejects the whole status.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/result.h"
#include "tailscale/runner.h"

namespace tavilon {

struct Location {
  std::string country;
  std::string country_code;
  std::string city;

  bool operator==(const Location&) const = default;
};

// One node of the tailnet: `Self`, or a value of the `Peer` map. Only what the program uses is
// kept: the node's `Tags`, `Relay` and `LastHandshake`, the routes of `AllowedIPs` other than
// kExitRoutes, and the `Capabilities` of any node but `Self` are read (and counted against the
// limits below) but not held, as a tailnet of the most peers would hold hundreds of thousands
// of them for nothing.
struct Peer {
  std::string id;
  std::string host_name;
  std::string dns_name;  // fully qualified, possibly with a final dot
  std::string os;
  int64_t user_id = 0;
  std::optional<std::vector<std::string>> tailscale_ips;
  std::optional<std::vector<std::string>> allowed_ips;  // of kExitRoutes only
  std::string cur_addr;  // non-empty when the path to the node is direct
  uint64_t rx_bytes = 0;
  uint64_t tx_bytes = 0;
  std::string last_seen;
  bool online = false;
  bool exit_node = false;         // this computer uses the node as its exit node now
  bool exit_node_option = false;  // the node offers itself as an exit node
  bool active = false;
  std::optional<std::string> key_expiry;
  bool expired = false;
  std::optional<Location> location;
  std::optional<std::vector<std::string>> capabilities;  // of `Self` only

  bool operator==(const Peer&) const = default;
};

// The routes for all traffic, which are what an exit node offers.
inline constexpr std::string_view kExitRoutes[] = {"0.0.0.0/0", "::/0"};

// One of kExitRoutes.
inline bool is_default_route(std::string_view route) {
  return route == kExitRoutes[0] || route == kExitRoutes[1];
}

inline bool holds_route(const std::vector<std::string>& routes, std::string_view route) {
  return std::find(routes.begin(), routes.end(), route) != routes.end();
}

// Both exit routes are among `routes`.
inline bool holds_exit_routes(const std::vector<std::string>& routes) {
  return holds_route(routes, kExitRoutes[0]) && holds_route(routes, kExitRoutes[1]);
}

struct Tailnet {
  std::string name;
  std::string magic_dns_suffix;
  bool magic_dns_enabled = false;

  bool operator==(const Tailnet&) const = default;
};

struct UserProfile {
  int64_t id = 0;
  std::string login_name;
  std::string display_name;

  bool operator==(const UserProfile&) const = default;
};

// The exit node in use.
struct ExitNodeStatus {
  std::string id;  // the `ID` of the exit node's Peer
  bool online = false;
  std::optional<std::vector<std::string>> tailscale_ips;

  bool operator==(const ExitNodeStatus&) const = default;
};

// The client's `BackendState`, as far as this program tells the states apart. A name the tool
// may add later is kUnknown, never taken for a known one.
enum class Backend {
  kUnknown,
  kNoState,
  kInUseOtherUser,
  kNeedsLogin,
  kNeedsMachineAuth,
  kStopped,
  kStarting,
  kRunning,
};

// The state read once from the tool's text. The text stays as the tool wrote it, because the
// page shows it and the messages name it unchanged.
class BackendState {
 public:
  BackendState() = default;  // no `BackendState` key: empty text, kUnknown
  explicit BackendState(std::string text);

  Backend kind() const { return kind_; }
  const std::string& text() const { return text_; }

  bool operator==(const BackendState&) const = default;

 private:
  std::string text_;
  Backend kind_ = Backend::kUnknown;
};

// The map order carries no meaning; the key is the tool's own, not a peer's `ID`.
using PeerMap = std::map<std::string, Peer>;
// Keyed by the decimal text of a user's ID.
using UserMap = std::map<std::string, UserProfile>;

struct Status {
  std::string version;
  bool tun = false;
  BackendState backend_state;
  bool have_node_key = false;
  std::string auth_url;  // the sign-in address while a sign-in is pending
  std::optional<std::vector<std::string>> tailscale_ips;
  std::optional<Peer> self;
  std::optional<std::vector<std::string>> health;
  std::string magic_dns_suffix;
  std::optional<Tailnet> current_tailnet;
  std::optional<PeerMap> peer;
  std::optional<UserMap> user;
  std::optional<ExitNodeStatus> exit_node_status;

  bool operator==(const Status&) const = default;
};

// The most peers, and the most users, a status may list: more than a tailnet holds. A status
// that lists more is refused as soon as the count passes, with kTooManyPeers.
inline constexpr size_t kMostPeers = 20'000;
// The most texts all of a status's lists (addresses, routes, tags, capabilities, health) may
// hold together: 25 a peer at the most peers, far more than any peer has. Past it the status
// is refused with kTooManyTexts.
inline constexpr size_t kMostListTexts = 25 * kMostPeers;

// The longest text a status may hold, a map's key included: far above any name, address or
// message the tool writes. A longer one refuses the status with kTextTooLong.
inline constexpr size_t kMostTextBytes = 64 * 1024;

// The texts of a node that the gateways, the devices and every copy of the snapshot hold,
// each near the longest real one, so that a status of many nodes cannot make those copies
// large. The other texts are held once, in the status, under kMostTextBytes.
//
// Who writes a text decides what a longer one does. A node's ID and its addresses and routes
// come from Tailscale and the program acts on them (the gateway to use, the address to ping):
// a longer one refuses the status with kIdentifierTooLong, as neither a cut one nor none may
// stand in for it. The rest are only shown, and a node's host name and OS come from that node
// itself: a longer one is dropped (read as empty, or none), so one odd node leaves the tailnet
// in view. A node without its host name is shown by the first label of its DNS name, which
// Tailscale keeps unique: never by a cut name, which could be another device's.
inline constexpr size_t kMostIdentifierBytes = 64;  // IDs are under 20 bytes, an IPv6 route 49
inline constexpr size_t kMostHostNameBytes = 64;    // Linux's longest; a DNS label's is 63
inline constexpr size_t kMostDnsNameBytes = 254;    // 253 and the final dot
inline constexpr size_t kMostOsBytes = 32;          // "linux", "windows", "macOS", "iOS"...
inline constexpr size_t kMostTimeBytes = 64;        // RFC 3339 with nanoseconds: 35
inline constexpr size_t kMostPlaceBytes = 64;       // a city's or a country's: under 30

// The most health messages kept: the client's own warnings, a few at a time, each shown by the
// page and as a row of the diagnostics. Past this many the rest are read and dropped, so a
// list of warnings never blanks the status.
inline constexpr size_t kMostHealthMessages = 100;

inline constexpr std::string_view kTextTooLong =
    "Tailscale's status holds a text of more than 64 KB, longer than any it writes";
inline constexpr std::string_view kTooManyPeers =
    "Tailscale's status lists more than 20,000 devices or users, more than a tailnet holds";
inline constexpr std::string_view kIdentifierTooLong =
    "Tailscale's status holds a device ID or address of more than 64 bytes, longer than any it "
    "writes";
inline constexpr std::string_view kTooManyTexts =
    "Tailscale's status lists more than 500,000 addresses, routes and tags, more than a tailnet "
    "holds";

// Reads one JSON value as a Status; only white space may follow it. Fails with the JSON
// reader's message, or with kTooManyPeers, kTooManyTexts, kTextTooLong or kIdentifierTooLong.
// Each health message is cut to a readable length (kReadableBytes, as it came); a shown text of a
// node past its most is dropped.
Result<Status> parse_status(std::string_view json);

// The Status in a finished `status --json` run, read from the first "{" of its standard
// output; the exit code is not consulted. Failures give kTooManyPeers, kTooManyTexts,
// kTextTooLong or kIdentifierTooLong, or the run's extracted error text, else "Tailscale
// returned no status" or the JSON reader's message.
Result<Status> status_from_output(const CliOutput& out);

// How cli_status's error starts when Tailscale answered with more than any status holds
// (larger than kToolOutputCap, past one of the limits above, or more than memory allows), or
// ended well with an answer that is no status: it runs then, though its status could not be
// read. The reason follows.
inline constexpr std::string_view kUnreadableStatus = "Couldn't read Tailscale's answer: ";

// How long the tool may take to print its status, which lists every peer.
inline constexpr std::chrono::seconds kStatusLimit{10};

// Whether cli_status's `error` comes from a Tailscale that runs though its status could not be
// read: an answer too large or no status (kUnreadableStatus), or none within the limit (the
// runner's kDidNotAnswer; a Tailscale that is not running refuses the call at once). Starting it
// would fix neither.
bool status_unread_while_running(std::string_view error);

// Runs `tailscale status --json` (`limit`) and reads it. Errors as status_from_output's, the
// runner's, or kUnreadableStatus and the reason. `answer_bytes`, where given, is set to the
// size of the tool's answer (0 without one), which tells how much memory reading it took.
Result<Status> cli_status(const std::filesystem::path& tool, size_t* answer_bytes = nullptr,
                          std::chrono::seconds limit = kStatusLimit);

}  // namespace tavilon
