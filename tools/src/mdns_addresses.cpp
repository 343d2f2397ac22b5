// Reading the kernel's links and addresses over rtnetlink, and choosing what to publish.
#include "tools/src/mdns_addresses.hpp"

#include <arpa/inet.h>
#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace kestrin::mdns {
namespace {

// A dump that the kernel does not finish within this long is given up, so a stuck read cannot
// hold the responder's thread.
constexpr int kDumpWaitMsec = 1000;

bool is_link_local(int family, const std::array<std::uint8_t, 16>& b) {
  if (family == AF_INET) return b[0] == 169 && b[1] == 254;
  return b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
}

// Loopback and link-local addresses reach only this machine or this link.
bool is_routable(const InterfaceAddress& address, unsigned scope) {
  return scope < RT_SCOPE_LINK && !is_loopback(address) &&
         !is_link_local(address.family, address.bytes);
}

template <typename Header>
const Header* payload(const nlmsghdr* message) {
  if (message->nlmsg_len < NLMSG_LENGTH(sizeof(Header))) return nullptr;
  return static_cast<const Header*>(NLMSG_DATA(message));
}

void read_link(const nlmsghdr* message, KernelAddresses& into) {
  const auto* info = payload<ifinfomsg>(message);
  if (!info) return;
  KernelLink link{static_cast<unsigned>(info->ifi_index), {}, info->ifi_flags};
  int length = static_cast<int>(IFLA_PAYLOAD(message));
  for (const rtattr* attribute = IFLA_RTA(info); RTA_OK(attribute, length);
       attribute = RTA_NEXT(attribute, length)) {
    if (attribute->rta_type == IFLA_IFNAME) {
      // Bounded by the attribute, not by a terminator the message is trusted to carry.
      const auto* name = static_cast<const char*>(RTA_DATA(attribute));
      link.name.assign(name, ::strnlen(name, RTA_PAYLOAD(attribute)));
    }
  }
  into.links.push_back(std::move(link));
}

void read_address(const nlmsghdr* message, KernelAddresses& into) {
  const auto* info = payload<ifaddrmsg>(message);
  if (!info || (info->ifa_family != AF_INET && info->ifa_family != AF_INET6)) return;
  KernelAddress address{info->ifa_index, info->ifa_family, {}, info->ifa_scope, info->ifa_flags};
  const std::size_t size = info->ifa_family == AF_INET ? 4 : 16;
  // IFA_LOCAL is this end's address where an interface has a peer; IFA_ADDRESS is it elsewhere.
  const rtattr* local = nullptr;
  const rtattr* peer = nullptr;
  int length = static_cast<int>(IFA_PAYLOAD(message));
  for (const rtattr* attribute = IFA_RTA(info); RTA_OK(attribute, length);
       attribute = RTA_NEXT(attribute, length)) {
    if (attribute->rta_type == IFA_LOCAL) local = attribute;
    if (attribute->rta_type == IFA_ADDRESS) peer = attribute;
    // The flags beyond the first eight (IFA_F_NOPREFIXROUTE and on) come only here.
    if (attribute->rta_type == IFA_FLAGS && RTA_PAYLOAD(attribute) >= sizeof(std::uint32_t)) {
      std::memcpy(&address.flags, RTA_DATA(attribute), sizeof(std::uint32_t));
    }
  }
  const rtattr* own = local ? local : peer;
  if (!own || RTA_PAYLOAD(own) < size) return;
  std::memcpy(address.bytes.data(), RTA_DATA(own), size);
  into.addresses.push_back(address);
}

}  // namespace

std::string address_text(const InterfaceAddress& address) {
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(address.family, address.bytes.data(), text, sizeof text);
  return text;
}

bool is_loopback(const InterfaceAddress& address) {
  const auto& b = address.bytes;
  if (address.family == AF_INET) return b[0] == 127;
  return std::all_of(b.begin(), b.end() - 1, [](std::uint8_t x) { return x == 0; }) && b[15] == 1;
}

std::vector<InterfaceAddress> published_addresses(const KernelAddresses& kernel) {
  struct Candidate {
    InterfaceAddress address;
    bool lesser;  // link-local, loopback or deprecated
  };
  std::vector<Candidate> candidates;
  for (const auto& entry : kernel.addresses) {
    const auto link = std::ranges::find(kernel.links, entry.index, &KernelLink::index);
    if (link == kernel.links.end()) continue;  // gone between the two dumps
    const unsigned flags = link->flags;
    if (!(flags & IFF_UP) || !(flags & (IFF_MULTICAST | IFF_LOOPBACK)) || (flags & IFF_POINTOPOINT))
      continue;
    if (entry.flags & (IFA_F_TENTATIVE | IFA_F_DADFAILED)) continue;
    Candidate candidate{{link->name, entry.index, entry.family, entry.bytes}, false};
    candidate.lesser =
        (entry.flags & IFA_F_DEPRECATED) || !is_routable(candidate.address, entry.scope);
    if (std::ranges::none_of(candidates,
                             [&](const Candidate& c) { return c.address == candidate.address; }))
      candidates.push_back(std::move(candidate));
  }
  std::vector<InterfaceAddress> chosen;
  for (const auto& candidate : candidates) {
    const bool has_better_sibling = std::ranges::any_of(candidates, [&](const Candidate& other) {
      return other.address.index == candidate.address.index &&
             other.address.family == candidate.address.family && !other.lesser;
    });
    if (!candidate.lesser || !has_better_sibling) chosen.push_back(candidate.address);
  }
  return chosen;
}

AddressChanges address_changes(const std::vector<InterfaceAddress>& published,
                               const std::vector<InterfaceAddress>& wanted) {
  AddressChanges changes;
  for (const auto& address : published) {
    if (std::ranges::find(wanted, address) == wanted.end()) changes.withdrawn.push_back(address);
  }
  for (const auto& address : wanted) {
    if (std::ranges::find(published, address) == published.end()) changes.added.push_back(address);
  }
  return changes;
}

std::expected<KernelAddressWatch, int> KernelAddressWatch::open() {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) return std::unexpected(errno);
  KernelAddressWatch watch(fd, 0);
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  // Links as well as addresses: an interface set down keeps its IPv4 addresses, and only the
  // link's notification says they went out of use. IPv6 for the addresses that come and go
  // there alone, and for the end of duplicate detection, which makes an address usable.
  local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
  socklen_t size = sizeof local;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0) {
    return std::unexpected(errno);
  }
  watch.port_ = local.nl_pid;
  return watch;
}

KernelAddressWatch::KernelAddressWatch(KernelAddressWatch&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), port_(other.port_), sequence_(other.sequence_) {}

KernelAddressWatch& KernelAddressWatch::operator=(KernelAddressWatch&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    port_ = other.port_;
    sequence_ = other.sequence_;
  }
  return *this;
}

KernelAddressWatch::~KernelAddressWatch() {
  if (fd_ >= 0) ::close(fd_);
}

void KernelAddressWatch::drain() {
  std::array<char, 8192> buffer{};
  while (::recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT) > 0 || errno == ENOBUFS) {
  }
}

std::expected<KernelAddresses, int> KernelAddressWatch::dump(bool& changed_meanwhile) {
  changed_meanwhile = false;
  KernelAddresses kernel;
  if (auto done = dump_one(RTM_GETLINK, kernel, changed_meanwhile); !done) {
    return std::unexpected(done.error());
  }
  if (auto done = dump_one(RTM_GETADDR, kernel, changed_meanwhile); !done) {
    return std::unexpected(done.error());
  }
  return kernel;
}

std::expected<void, int> KernelAddressWatch::dump_one(int type, KernelAddresses& into,
                                                      bool& changed_meanwhile) {
  struct {
    nlmsghdr header;
    rtgenmsg body;
  } request{};
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof request.body);
  request.header.nlmsg_type = static_cast<std::uint16_t>(type);
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = ++sequence_;
  request.body.rtgen_family = AF_UNSPEC;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd_, &request, request.header.nlmsg_len, 0,
               reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) < 0) {
    return std::unexpected(errno);
  }
  alignas(nlmsghdr) std::array<char, 32768> buffer{};
  for (;;) {
    const ssize_t got = ::recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return std::unexpected(errno);
      pollfd wait{fd_, POLLIN, 0};
      const int ready = ::poll(&wait, 1, kDumpWaitMsec);
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return std::unexpected(ready == 0 ? ETIMEDOUT : errno);
      continue;
    }
    auto left = static_cast<unsigned>(got);
    for (auto* message = reinterpret_cast<const nlmsghdr*>(buffer.data()); NLMSG_OK(message, left);
         message = NLMSG_NEXT(message, left)) {
      if (message->nlmsg_pid != port_ || message->nlmsg_seq != sequence_) {
        changed_meanwhile = true;  // a notification, read here instead of by the watch
        continue;
      }
      if (message->nlmsg_flags & NLM_F_DUMP_INTR) changed_meanwhile = true;
      if (message->nlmsg_type == NLMSG_DONE) return {};
      if (message->nlmsg_type == NLMSG_ERROR) {
        const auto* error = payload<nlmsgerr>(message);
        return std::unexpected(error && error->error ? -error->error : EPROTO);
      }
      if (message->nlmsg_type == RTM_NEWLINK) read_link(message, into);
      if (message->nlmsg_type == RTM_NEWADDR) read_address(message, into);
    }
  }
}

}  // namespace kestrin::mdns
