/*
 * Reads the kernel's IPsec policies over a netlink XFRM socket. One dump request is sent, and
 * replies are read until the kernel's done or error message arrives. Each outbound IPv4 policy
 * becomes an IpsecPolicy through policy_of, which takes the destination and prefix from the
 * selector and walks the attributes after it. That walk records whether the policy carries
 * transform templates and whether a nonzero mark or interface id scopes it. At most kMaxPolicies
 * policy messages are read, and a receive that waits two seconds ends the call with an error.
 */
#include "platform/ipsec.h"

#include <netinet/in.h>
#include <sys/socket.h>
// After netinet/in.h, whose definitions linux/in6.h then leaves alone.
#include <linux/rtnetlink.h>
#include <linux/xfrm.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/linux/netlink.h"

namespace tavilon {
namespace {

constexpr size_t kMaxPolicies = 4096;

// The kernel fills a dump's pieces up to 32 KiB at most.
constexpr size_t kBufferSize = 64 * 1024;

Error failure(int error) { return Error{std::strerror(error)}; }

IpsecPolicy policy_of(const nlmsghdr* h, const xfrm_userpolicy_info& info) {
  IpsecPolicy policy;
  std::memcpy(policy.destination.data(), &info.sel.daddr.a4, 4);
  policy.prefix = info.sel.prefixlen_d;
  bool transforms = false;
  // Attributes begin after the aligned policy header, and length counts the message's bytes past
  // that header, so RTA_OK stops at the message's end.
  auto* a = reinterpret_cast<const rtattr*>(reinterpret_cast<const char*>(NLMSG_DATA(h)) +
                                            NLMSG_ALIGN(sizeof info));
  int length = static_cast<int>(h->nlmsg_len) - static_cast<int>(NLMSG_SPACE(sizeof info));
  for (; RTA_OK(a, length); a = RTA_NEXT(a, length)) {
    const unsigned type = a->rta_type & NLA_TYPE_MASK;
    if (type == XFRMA_TMPL && RTA_PAYLOAD(a) >= sizeof(xfrm_user_tmpl)) {
      transforms = true;
    } else if (type == XFRMA_MARK && RTA_PAYLOAD(a) >= sizeof(xfrm_mark)) {
      xfrm_mark mark;
      std::memcpy(&mark, RTA_DATA(a), sizeof mark);
      // Either a nonzero mark or a nonzero interface id sets scoped; zero values of both leave the
      // policy unscoped.
      if (mark.m != 0) policy.scoped = true;
    } else if (type == XFRMA_IF_ID && RTA_PAYLOAD(a) >= 4) {
      uint32_t id;
      std::memcpy(&id, RTA_DATA(a), 4);
      if (id != 0) policy.scoped = true;
    }
  }
  // Only an allow policy with at least one template counts as encrypting; a block policy, or an
  // allow one with no templates, does not.
  policy.encrypts = info.action == XFRM_POLICY_ALLOW && transforms;
  return policy;
}

}  // namespace

Result<std::vector<IpsecPolicy>> read_ipsec_policies() {
  Fd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_XFRM));
  if (fd.get() < 0) return failure(errno);
  // After two seconds without data recv fails, and that errno is returned as the failure.
  const timeval limit{2, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

  nlmsghdr request{};
  request.nlmsg_len = NLMSG_LENGTH(0);
  request.nlmsg_type = XFRM_MSG_GETPOLICY;
  request.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.nlmsg_seq = 1;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), &request, request.nlmsg_len, 0, reinterpret_cast<const sockaddr*>(&kernel),
               sizeof kernel) < 0) {
    return failure(errno);
  }

  std::vector<IpsecPolicy> policies;
  size_t read = 0;
  std::string buffer(kBufferSize, '\0');
  for (;;) {
    const ssize_t n = ::recv(fd.get(), buffer.data(), buffer.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failure(errno);
    }
    // A zero-length read before the done message is treated as a protocol error.
    if (n == 0) return failure(EPROTO);
    int remaining = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer.data()); message_fits(h, remaining);
         h = NLMSG_NEXT(h, remaining)) {
      // Only replies carrying this request's sequence number, 1, are handled.
      if (h->nlmsg_seq != request.nlmsg_seq) continue;
      if (h->nlmsg_type == NLMSG_DONE) return policies;
      if (h->nlmsg_type == NLMSG_ERROR) {
        const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        // The kernel reports a negative errno, which is negated here; an error code of zero is
        // reported as EPROTO.
        return failure(error->error == 0 ? EPROTO : -error->error);
      }
      if (h->nlmsg_type != XFRM_MSG_NEWPOLICY) continue;
      // A message too short to hold the policy header is skipped before anything is copied out of
      // it.
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(xfrm_userpolicy_info))) continue;
      // Whatever comes after the bound is left unread; closing the socket ends the dump.
      if (++read > kMaxPolicies) return policies;
      xfrm_userpolicy_info info;
      std::memcpy(&info, NLMSG_DATA(h), sizeof info);
      if (info.dir != XFRM_POLICY_OUT || info.sel.family != AF_INET) continue;
      policies.push_back(policy_of(h, info));
    }
  }
}

}  // namespace tavilon
