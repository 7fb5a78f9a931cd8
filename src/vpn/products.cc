/*
 * Maps names and texts seen on this computer to the VPN product they belong to by searching fixed
 * pattern tables. Free text is matched by substring against the product table in table order,
 * Linux adapter names by prefix, and Linux helpers, IPsec daemons and OpenConnect protocols by
 * whole name. Each match lower-cases its input with unicode_lower first, so every table entry is
 * written in lower case. match_program tries a process's file name, then its name, and sends
 * OpenConnect through its command line instead.
 */
#include <array>
#include <utility>

#include "json/utf8.h"
#include "vpn/vpn.h"

namespace tavilon {
namespace {

using Pattern = std::pair<std::string_view, std::string_view>;

// Product names shared by several patterns, spelled once so that every pattern of a product yields
// the same text and merged conflicts key on it.
constexpr std::string_view kCisco = "Cisco Secure Client (AnyConnect)";
constexpr std::string_view kGlobalProtect = "GlobalProtect";
constexpr std::string_view kForti = "FortiClient VPN";
constexpr std::string_view kNord = "NordVPN";
constexpr std::string_view kProton = "Proton VPN";
constexpr std::string_view kWarp = "Cloudflare WARP";
constexpr std::string_view kZscaler = "Zscaler";
constexpr std::string_view kPulse = "Ivanti Secure Access (Pulse)";
constexpr std::string_view kF5 = "F5 BIG-IP Edge Client";
constexpr std::string_view kSonicWall = "SonicWall NetExtender";
constexpr std::string_view kCheckPoint = "Check Point Endpoint VPN";
constexpr std::string_view kPia = "Private Internet Access";

// Searched in this order; the first pattern found anywhere in the lower-cased text wins.
constexpr std::array<Pattern, 38> kProducts = {{
    {"vpnagentd", kCisco},
    {"anyconnect", kCisco},
    {"cisco secure client", kCisco},
    {"pangp", kGlobalProtect},
    {"globalprotect", kGlobalProtect},
    {"forticlient", kForti},
    {"fortitray", kForti},
    {"fortisslvpn", kForti},
    {"openvpn", "OpenVPN"},
    {"tunnelblick", "Tunnelblick (OpenVPN)"},
    {"wireguard", "WireGuard"},
    {"nordvpn", kNord},
    {"nordlynx", kNord},
    {"expressvpn", "ExpressVPN"},
    {"protonvpn", kProton},
    {"proton vpn", kProton},
    {"mullvad", "Mullvad VPN"},
    {"surfshark", "Surfshark"},
    {"warp-svc", kWarp},
    {"cloudflare warp", kWarp},
    {"cloudflarewarp", kWarp},
    {"zsatunnel", kZscaler},
    {"zscaler", kZscaler},
    {"pulsesecure", kPulse},
    {"pulse secure", kPulse},
    {"ivanti", kPulse},
    {"f5fpclient", kF5},
    {"f5 access", kF5},
    {"netextender", kSonicWall},
    {"tracsrvwrapper", kCheckPoint},
    {"endpoint security vpn", kCheckPoint},
    {"windscribe", "Windscribe"},
    {"pia-daemon", kPia},
    {"hotspot shield", "Hotspot Shield"},
    {"zerotier", "ZeroTier"},
    {"hamachi", "LogMeIn Hamachi"},
    {"netbird", "NetBird"},
    {"twingate", "Twingate"},
}};

// Adapter names these products give their links on Linux, matched at the start of the name.
constexpr std::array<Pattern, 11> kLinuxAdapters = {{
    {"cscotun", kCisco},
    {"gpd", kGlobalProtect},
    {"nordtun", kNord},
    {"proton", kProton},
    {"zcctun", kZscaler},
    {"tunsnx", kCheckPoint},
    {"wgpia", kPia},
    {"zt", "ZeroTier"},
    {"ham", "LogMeIn Hamachi"},
    {"wt", "NetBird"},
    {"sdwan", "Twingate"},
}};

// Linux daemons and helpers of these products whose names the table's patterns miss, and
// the clients Linux users run for them.
constexpr std::array<Pattern, 18> kLinuxProcesses = {{
    {"vpnui", kCisco},
    {"vpnc", kCisco},
    {"gpclient", kGlobalProtect},
    {"gpservice", kGlobalProtect},
    {"fortivpn", kForti},
    {"openfortivpn", kForti},
    {"warp-taskbar", kWarp},
    {"zsaservice", kZscaler},
    {"zstunnel", kZscaler},
    {"zstray", kZscaler},
    {"pulsesvc", kPulse},
    {"pulseui", kPulse},
    {"f5fpc", kF5},
    {"svpn", kF5},
    {"neservice", kSonicWall},
    {"snx", kCheckPoint},
    {"pia-client", kPia},
    {"hotspotshield", "Hotspot Shield"},
}};

// The IPsec daemons, whose connections are kernel policies rather than links.
constexpr std::array<Pattern, 4> kIpsecDaemons = {{
    {"charon", "strongSwan"},
    {"charon-systemd", "strongSwan"},
    {"charon-nm", "strongSwan"},
    {"pluto", "Libreswan"},
}};

// OpenConnect speaks for several of these products, by its --protocol (AnyConnect's when none).
constexpr std::array<Pattern, 6> kOpenConnectProtocols = {{
    {"anyconnect", kCisco},
    {"gp", kGlobalProtect},
    {"nc", kPulse},
    {"pulse", kPulse},
    {"f5", kF5},
    {"fortinet", kForti},
}};

// Exact equality, so callers must pass an already lower-cased name; the first equal entry wins,
// and no equal entry gives nothing.
template <size_t N>
std::optional<std::string> whole_name(const std::array<Pattern, N>& table, std::string_view name) {
  for (const auto& [known, product] : table) {
    if (name == known) return std::string(product);
  }
  return std::nullopt;
}

// Scans the arguments after the program name (index 0 is skipped) for the first --protocol, either
// as its own word followed by a value or as --protocol=VALUE. The value is lower-cased and looked
// up whole: --protocol=GP gives GlobalProtect, --protocol=pulse the Ivanti product, and an unknown
// value the generic "OpenConnect". A trailing --protocol with no value is passed over, and no
// protocol at all gives the Cisco product.
std::string openconnect_product(const std::vector<std::string>& args) {
  constexpr std::string_view kOption = "--protocol";
  for (size_t i = 1; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg == kOption && i + 1 < args.size()) {
      arg = args[i + 1];
    } else if (arg.substr(0, kOption.size() + 1) == "--protocol=") {
      arg.remove_prefix(kOption.size() + 1);
    } else {
      continue;
    }
    return whole_name(kOpenConnectProtocols, unicode_lower(arg)).value_or("OpenConnect");
  }
  return std::string(kCisco);
}

// substr clamps to the text's length, so a text shorter than the prefix never matches.
bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

std::optional<std::string> match_vpn_product(std::string_view text) {
  const std::string lower = unicode_lower(text);
  // Tailscale's own names are turned away before the table is searched, even when a pattern would
  // also match, as in a label holding both "tailscale" and "wireguard".
  if (lower.find("tailscale") != std::string::npos) return std::nullopt;
  // When one text holds several patterns, the earliest table entry wins, not the pattern that
  // appears first in the text.
  for (const auto& [pattern, product] : kProducts) {
    if (lower.find(pattern) != std::string::npos) return std::string(product);
  }
  return std::nullopt;
}

std::optional<std::string> match_linux_adapter(std::string_view name) {
  const std::string lower = unicode_lower(name);
  if (lower.find("tailscale") != std::string::npos) return std::nullopt;
  // Short prefixes such as "zt", "wt" and "ham" match any lower-cased name that begins with those
  // letters.
  for (const auto& [prefix, product] : kLinuxAdapters) {
    if (starts_with(lower, prefix)) return std::string(product);
  }
  return std::nullopt;
}

std::optional<std::string> match_linux_process(std::string_view name) {
  const std::string lower = unicode_lower(name);
  // Helper and client names are tried before IPsec daemon names; the two tables share no entry, so
  // the order only decides which lookup runs first.
  if (auto product = whole_name(kLinuxProcesses, lower)) return product;
  return whole_name(kIpsecDaemons, lower);
}

std::optional<std::string> match_ipsec_daemon(std::string_view name) {
  return whole_name(kIpsecDaemons, unicode_lower(name));
}

std::optional<std::string> match_program(const Process& process) {
  // The executable's file name is tried before the command name, and an empty one is skipped. For
  // each name the checks run in order: OpenConnect, then the product table, then the Linux names.
  for (const std::string* name : {&process.file_name, &process.name}) {
    if (name->empty()) continue;
    // OpenConnect is caught by its whole name before the table is searched, so its protocol, not
    // its own name, decides the product.
    if (unicode_lower(*name) == "openconnect") return openconnect_product(process.args);
    if (auto product = match_vpn_product(*name)) return product;
    if (auto product = match_linux_process(*name)) return product;
  }
  return std::nullopt;
}

// Only ASCII spaces become hyphens, and other characters stay: "Cisco Secure Client (AnyConnect)"
// gives "cisco-secure-client-(anyconnect)".
std::string product_slug(std::string_view product) {
  std::string slug = unicode_lower(product);
  for (char& c : slug) {
    if (c == ' ') c = '-';
  }
  return slug;
}

}  // namespace tavilon
