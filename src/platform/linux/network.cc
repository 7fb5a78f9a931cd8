/*
 * Reads the host's network state from getifaddrs, /sys/class/net and rtnetlink. read_adapters
 * folds the getifaddrs entries into one Adapter per interface name, then adds the index, link
 * kind, wireless flag and alias from sysfs. read_default_route asks the kernel which route it
 * would take to one IPv4 address, and table_has_routes dumps the IPv4 routes to find one in a
 * given table. Both queries open their own socket, send through ask_kernel and walk the answer
 * with message_fits and NLMSG_NEXT, skipping messages whose sequence number is not their own 1.
 * NetworkChanges only notices that link, address, route or rule messages arrived.
 */
#include "platform/network.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netpacket/packet.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string_view>

#include "platform/linux/netlink.h"

namespace tavilon {
namespace {

// The tap bit of /sys/class/net/*/tun_flags (IFF_TAP of linux/if_tun.h, whose headers clash
// with net/if.h).
constexpr unsigned long kTunFlagTap = 0x0002;

// Every caller passes errno straight from the call that failed, before anything else can overwrite
// it.
std::string error_text(int error) { return std::strerror(error); }

// Returns the whole file with one trailing newline dropped, so a value such as "1\n" comes back as
// "1". It returns nullopt when the file can't be opened, which callers read as "entry absent".
std::optional<std::string> read_sys(const std::string& name, const char* file) {
  std::ifstream in("/sys/class/net/" + name + "/" + file);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// Only existence is tested, so a directory entry such as "wireless" counts as well as a file.
bool sys_exists(const std::string& name, const char* entry) {
  struct stat st;
  return ::stat(("/sys/class/net/" + name + "/" + entry).c_str(), &st) == 0;
}

// DEVTYPE of the link's uevent ("wlan", "wireguard", "bridge"...), else tun or tap.
std::string link_kind(const std::string& name) {
  // Scans uevent line by line for the first DEVTYPE line: "INTERFACE=wlp2s0\nDEVTYPE=wlan" yields
  // "wlan". A uevent without that line falls through to the tun check.
  if (const auto uevent = read_sys(name, "uevent")) {
    std::string_view rest = *uevent;
    while (!rest.empty()) {
      const size_t end = rest.find('\n');
      const std::string_view line = rest.substr(0, end);
      // On a line shorter than 8 bytes, substr returns the whole line, so the test can't match and
      // can't throw.
      if (line.substr(0, 8) == "DEVTYPE=") return std::string(line.substr(8));
      // A last line without a trailing newline ends the scan here.
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  }
  // Base 0 lets strtoul read the hexadecimal form: "0x1002" has the tap bit and gives "tap", while
  // "0x1001" gives "tun".
  if (const auto flags = read_sys(name, "tun_flags")) {
    const unsigned long value = std::strtoul(flags->c_str(), nullptr, 0);
    return (value & kTunFlagTap) ? "tap" : "tun";
  }
  // An empty kind means neither uevent nor tun_flags named one.
  return "";
}

// Sends `request` (as long as its header says) on `fd`, a new rtnetlink socket, whose answer is
// given up on after two seconds.
Result<void> ask_kernel(const Fd& fd, const nlmsghdr& request) {
  // The socket was created by the caller just before this call, so errno still holds the socket()
  // failure.
  if (fd.get() < 0) return Error{error_text(errno)};
  // Without a receive timeout, the callers' recv loops would block until the kernel answered. The
  // setsockopt result is ignored.
  const timeval limit{2, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  // A zeroed sockaddr_nl with nl_pid 0 addresses the kernel.
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  // Sends nlmsg_len bytes starting at the header, so callers must lay the rtmsg and its attributes
  // out directly after the header in one struct.
  if (::sendto(fd.get(), &request, request.nlmsg_len, 0, reinterpret_cast<const sockaddr*>(&kernel),
               sizeof kernel) < 0) {
    return Error{error_text(errno)};
  }
  return {};
}

// Linear search by name. getifaddrs gives one entry per address family and interface, so the
// AF_PACKET entry and every AF_INET entry of a name land in one Adapter. The returned reference is
// used only until the next call, because emplace_back may move the vector.
Adapter& adapter_named(std::vector<Adapter>& adapters, const char* name) {
  for (Adapter& a : adapters) {
    if (a.name == name) return a;
  }
  Adapter& a = adapters.emplace_back();
  a.name = name;
  return a;
}

}  // namespace

std::string ipv4_text(const Ipv4& a) {
  return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
         std::to_string(a[3]);
}

Result<std::vector<Adapter>> read_adapters() {
  ifaddrs* list = nullptr;
  // No list is allocated on failure, so nothing needs freeing here.
  if (::getifaddrs(&list) != 0) return Error{error_text(errno)};
  std::vector<Adapter> adapters;
  // Entries without a name are skipped; later entries of the same name overwrite the flag fields.
  for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_name == nullptr) continue;
    Adapter& a = adapter_named(adapters, it->ifa_name);
    const unsigned flags = it->ifa_flags;
    a.flag_up = flags & IFF_UP;
    a.broadcast = flags & IFF_BROADCAST;
    a.loopback = flags & IFF_LOOPBACK;
    a.point_to_point = flags & IFF_POINTOPOINT;
    // An interface counts as running only when it is also up.
    a.running = (flags & IFF_UP) && (flags & IFF_RUNNING);
    // Entries without an address still contribute their flags above.
    if (it->ifa_addr == nullptr) continue;
    // The AF_PACKET entry is the one that supplies the interface index and hardware type.
    if (it->ifa_addr->sa_family == AF_PACKET) {
      const auto* ll = reinterpret_cast<const sockaddr_ll*>(it->ifa_addr);
      a.index = static_cast<uint32_t>(ll->sll_ifindex);
      a.ethernet = ll->sll_hatype == ARPHRD_ETHER;
    } else if (it->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      Ipv4 address;
      // s_addr is in network byte order, so byte 0 is the first octet of the dotted form.
      std::memcpy(address.data(), &in->sin_addr.s_addr, 4);
      a.ipv4.push_back(address);
    }
  }
  ::freeifaddrs(list);
  for (Adapter& a : adapters) {
    // An index of 0 means no AF_PACKET entry was seen. if_nametoindex fills it in, and itself
    // gives 0 if the name has gone.
    if (a.index == 0) a.index = ::if_nametoindex(a.name.c_str());
    a.link_kind = link_kind(a.name);
    // Any one of the three markers makes the adapter wireless.
    a.wireless =
        a.link_kind == "wlan" || sys_exists(a.name, "wireless") || sys_exists(a.name, "phy80211");
    // An empty alias leaves friendly_name as it was.
    if (auto alias = read_sys(a.name, "ifalias"); alias && !alias->empty()) {
      a.friendly_name = std::move(*alias);
    }
  }
  return adapters;
}

// Sends a single RTM_GETROUTE for a /32 destination. The kernel answers with the one route it
// would choose, which gives the output interface, the gateway and the table.
Result<DefaultRoute> read_default_route(const Ipv4& destination) {
  struct {
    nlmsghdr header;
    rtmsg route;
    // Room for exactly one RTA_DST attribute holding 4 address bytes, aligned.
    char attributes[RTA_SPACE(4)];
  } request{};
  // The total length is the aligned header plus rtmsg, plus the space of the one attribute.
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg)) + RTA_SPACE(4);
  request.header.nlmsg_type = RTM_GETROUTE;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.header.nlmsg_seq = 1;
  request.route.rtm_family = AF_INET;
  request.route.rtm_dst_len = 32;
  request.route.rtm_flags = RTM_F_LOOKUP_TABLE;  // else the answer names the main table
  // The attributes start right after rtmsg, which is where the kernel looks for them.
  auto* attribute = reinterpret_cast<rtattr*>(request.attributes);
  attribute->rta_type = RTA_DST;
  attribute->rta_len = RTA_LENGTH(4);
  std::memcpy(RTA_DATA(attribute), destination.data(), 4);
  // The socket result is checked inside ask_kernel. Fd closes the socket on every return path.
  Fd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (auto asked = ask_kernel(fd, request.header); !asked.ok()) return Error{asked.error()};

  // The alignment makes the nlmsghdr casts over the buffer valid.
  alignas(nlmsghdr) char buffer[8192];
  // Loops until a matching answer arrives. After two seconds, SO_RCVTIMEO makes recv fail with
  // EAGAIN, which is returned as an error.
  for (;;) {
    const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error{error_text(errno)};
    }
    // remaining stays signed so NLMSG_NEXT can drive it below zero and end the walk.
    int remaining = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); message_fits(h, remaining);
         h = NLMSG_NEXT(h, remaining)) {
      if (h->nlmsg_seq != request.header.nlmsg_seq) continue;
      if (h->nlmsg_type == NLMSG_ERROR) {
        const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        // An error value of 0 is a bare acknowledgement with no route, so it is reported as
        // unreachable. Otherwise the kernel's negative errno is negated.
        return Error{error_text(error->error == 0 ? ENETUNREACH : -error->error)};
      }
      if (h->nlmsg_type != RTM_NEWROUTE) continue;
      const auto* route = static_cast<const rtmsg*>(NLMSG_DATA(h));
      // Any non-unicast route type, such as an unreachable or blackhole entry, counts as no usable
      // route.
      if (route->rtm_type != RTN_UNICAST) return Error{error_text(ENETUNREACH)};
      DefaultRoute result;
      // rtm_table holds only 8 bits; an RTA_TABLE attribute below overrides it with the full
      // 32-bit id.
      result.table = route->rtm_table;
      int length = static_cast<int>(RTM_PAYLOAD(h));
      for (auto* a = RTM_RTA(route); RTA_OK(a, length); a = RTA_NEXT(a, length)) {
        if (a->rta_type == RTA_OIF && RTA_PAYLOAD(a) >= 4) {
          std::memcpy(&result.index, RTA_DATA(a), 4);
        } else if (a->rta_type == RTA_GATEWAY && RTA_PAYLOAD(a) == 4) {
          Ipv4 gateway;
          std::memcpy(gateway.data(), RTA_DATA(a), 4);
          result.gateway = gateway;
        } else if (a->rta_type == RTA_TABLE && RTA_PAYLOAD(a) >= 4) {
          std::memcpy(&result.table, RTA_DATA(a), 4);
        }
      }
      // A route with no output interface leaves index at 0 and is treated as unreachable.
      if (result.index == 0) return Error{error_text(ENETUNREACH)};
      // The first route message with sequence 1 decides the result. gateway stays empty when the
      // answer carries no RTA_GATEWAY.
      return result;
    }
  }
}

// Dumps every IPv4 route and answers true on the first route whose table id equals `table`. It
// answers false at NLMSG_DONE or once kMaxRoutesRead route messages have been read.
Result<bool> table_has_routes(uint32_t table) {
  struct {
    nlmsghdr header;
    rtmsg route;
  } request{};
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
  request.header.nlmsg_type = RTM_GETROUTE;
  // NLM_F_DUMP asks for all routes, sent over several recv calls until NLMSG_DONE.
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = 1;
  request.route.rtm_family = AF_INET;
  Fd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (auto asked = ask_kernel(fd, request.header); !asked.ok()) return Error{asked.error()};

  // Every table's routes come: the kernel filters a dump by table only when asked strictly. It
  // fills each piece up to 32 KiB.
  size_t read = 0;
  // At 64 KiB, the buffer holds a whole 32 KiB piece, so no recv truncates a message.
  std::string buffer(64 * 1024, '\0');
  for (;;) {
    const ssize_t n = ::recv(fd.get(), buffer.data(), buffer.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error{error_text(errno)};
    }
    // A zero-length read ends the loop as a protocol error rather than spinning on it.
    if (n == 0) return Error{error_text(EPROTO)};
    int remaining = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer.data()); message_fits(h, remaining);
         h = NLMSG_NEXT(h, remaining)) {
      if (h->nlmsg_seq != request.header.nlmsg_seq) continue;
      // Reaching the end of the dump without a match means the table has no IPv4 route.
      if (h->nlmsg_type == NLMSG_DONE) return false;
      if (h->nlmsg_type == NLMSG_ERROR) {
        const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        return Error{error_text(error->error == 0 ? EPROTO : -error->error)};
      }
      // Messages too short to hold an rtmsg are skipped before their body is read.
      if (h->nlmsg_type != RTM_NEWROUTE || h->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) continue;
      // Closing the socket ends the dump.
      if (++read > kMaxRoutesRead) return false;
      // The table id comes from the header first. RTA_TABLE, when present, replaces it, which
      // matters for ids above 255.
      const auto* route = static_cast<const rtmsg*>(NLMSG_DATA(h));
      uint32_t id = route->rtm_table;
      int length = static_cast<int>(RTM_PAYLOAD(h));
      for (auto* a = RTM_RTA(route); RTA_OK(a, length); a = RTA_NEXT(a, length)) {
        if (a->rta_type == RTA_TABLE && RTA_PAYLOAD(a) >= 4) std::memcpy(&id, RTA_DATA(a), 4);
      }
      if (id == table) return true;
    }
  }
}

// A nonblocking socket bound to the link, IPv4 address, IPv4 route and IPv4 rule groups, so the
// kernel pushes a message on each change.
NetworkChanges::NetworkChanges()
    : fd_(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE)) {
  if (fd_ < 0) return;
  sockaddr_nl groups{};
  groups.nl_family = AF_NETLINK;
  groups.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV4_RULE;
  // If socket or bind fails, fd_ is -1 and changed() answers true on every call.
  if (::bind(fd_, reinterpret_cast<const sockaddr*>(&groups), sizeof groups) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

NetworkChanges::~NetworkChanges() {
  if (fd_ >= 0) ::close(fd_);
}

// The first call always answers true. Later calls drain every queued message and answer whether
// any arrived. For example, three route updates since the last call give one true, and the call
// after that gives false.
bool NetworkChanges::changed() {
  bool changed = !asked_ || fd_ < 0;
  asked_ = true;
  if (fd_ < 0) return changed;
  // Only that something came matters, not what: every message is read and dropped.
  alignas(nlmsghdr) char buffer[8192];
  for (;;) {
    // MSG_TRUNC makes recv discard a message longer than the buffer while still returning a
    // positive length, so it still counts.
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT | MSG_TRUNC);
    if (n > 0) {
      changed = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // The queue is empty: the answer is whatever was read during this call.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return changed;
    // ENOBUFS: the socket overflowed and messages were lost. Any other failure, or an end
    // that a netlink socket never has, leaves nothing to trust either.
    return true;
  }
}

}  // namespace tavilon
