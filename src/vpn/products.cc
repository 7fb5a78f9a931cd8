#include <array>
#include <utility>

#include "json/utf8.h"
#include "vpn/vpn.h"

namespace tavilon {
namespace {

using Pattern = std::pair<std::string_view, std::string_view>;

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

// Linux daemons and helpers of these products whose names the table's patterns miss.
constexpr std::array<Pattern, 15> kLinuxProcesses = {{
    {"vpnui", kCisco},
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

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

std::optional<std::string> match_vpn_product(std::string_view text) {
  const std::string lower = unicode_lower(text);
  if (lower.find("tailscale") != std::string::npos) return std::nullopt;
  for (const auto& [pattern, product] : kProducts) {
    if (lower.find(pattern) != std::string::npos) return std::string(product);
  }
  return std::nullopt;
}

std::optional<std::string> match_linux_adapter(std::string_view name) {
  const std::string lower = unicode_lower(name);
  if (lower.find("tailscale") != std::string::npos) return std::nullopt;
  for (const auto& [prefix, product] : kLinuxAdapters) {
    if (starts_with(lower, prefix)) return std::string(product);
  }
  return std::nullopt;
}

std::optional<std::string> match_linux_process(std::string_view name) {
  const std::string lower = unicode_lower(name);
  for (const auto& [process, product] : kLinuxProcesses) {
    if (lower == process) return std::string(product);
  }
  return std::nullopt;
}

std::string product_slug(std::string_view product) {
  std::string slug = unicode_lower(product);
  for (char& c : slug) {
    if (c == ' ') c = '-';
  }
  return slug;
}

}  // namespace tavilon
