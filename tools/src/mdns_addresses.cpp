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
#include <chrono>
#include <cstring>
#include <iterator>
#include <optional>
#include <utility>

namespace kestrin::mdns {
namespace {

// A dump that the kernel does not finish within this long, both its lists together, is given
// up, so a stuck read cannot hold the responder's thread.
constexpr std::chrono::milliseconds kDumpWait{1000};

bool is_link_local(int family, const std::array<std::uint8_t, 16>& b) {
  if (family == AF_INET) return b[0] == 169 && b[1] == 254;
  return b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
}

// Loopback and link-local addresses reach only this machine or this link.
bool is_routable(const InterfaceAddress& address, unsigned scope) {
  return scope < RT_SCOPE_LINK && !is_loopback(address) &&
         !is_link_local(address.family, address.bytes);
}

using Bytes = std::span<const std::uint8_t>;

// A header copied out of the bytes, which the caller has checked are long enough: nothing in a
// datagram is trusted to be aligned.
template <typename Header>
Header header_of(Bytes bytes) {
  Header header;
  std::memcpy(&header, bytes.data(), sizeof header);
  return header;
}

std::size_t length_of(const nlmsghdr& header) { return header.nlmsg_len; }
std::size_t length_of(const rtattr& header) { return header.rta_len; }

// Netlink messages and route attributes are both records that begin with their own length and
// are padded to 4 bytes. The records of `bytes`, or nothing where one claims less than its header
// or more than is left, or where bytes too few for a header trail the last. The last record may
// end without its padding, as the kernel's own reader allows.
template <typename Header>
std::optional<std::vector<Bytes>> records_of(Bytes bytes) {
  static_assert(NLMSG_ALIGNTO == 4 && RTA_ALIGNTO == 4);
  std::vector<Bytes> records;
  while (!bytes.empty()) {
    if (bytes.size() < sizeof(Header)) return std::nullopt;
    const std::size_t length = length_of(header_of<Header>(bytes));
    if (length < sizeof(Header) || length > bytes.size()) return std::nullopt;
    records.push_back(bytes.first(length));
    bytes = bytes.subspan(std::min(NLMSG_ALIGN(length), bytes.size()));
  }
  return records;
}

Bytes payload_of(Bytes attribute) { return attribute.subspan(sizeof(rtattr)); }

// One RTM_NEWLINK message's body: the interface's header, then its attributes; false where either
// is not whole.
bool read_link(Bytes body, KernelAddresses& into) {
  if (body.size() < NLMSG_ALIGN(sizeof(ifinfomsg))) return false;
  const auto attributes = records_of<rtattr>(body.subspan(NLMSG_ALIGN(sizeof(ifinfomsg))));
  if (!attributes) return false;
  const auto info = header_of<ifinfomsg>(body);
  KernelLink link{static_cast<unsigned>(info.ifi_index), {}, info.ifi_flags};
  for (const Bytes attribute : *attributes) {
    if (header_of<rtattr>(attribute).rta_type != IFLA_IFNAME) continue;
    // Bounded by the attribute, not by a terminator the message is trusted to carry.
    const Bytes name = payload_of(attribute);
    link.name.assign(name.begin(), std::ranges::find(name, std::uint8_t{0}));
  }
  into.links.push_back(std::move(link));
  return true;
}

// One RTM_NEWADDR message's body: the address's header, then its attributes; false where either
// is not whole. An address of another family, or without one of the family's size, is passed over.
bool read_address(Bytes body, KernelAddresses& into) {
  if (body.size() < NLMSG_ALIGN(sizeof(ifaddrmsg))) return false;
  const auto attributes = records_of<rtattr>(body.subspan(NLMSG_ALIGN(sizeof(ifaddrmsg))));
  if (!attributes) return false;
  const auto info = header_of<ifaddrmsg>(body);
  if (info.ifa_family != AF_INET && info.ifa_family != AF_INET6) return true;
  KernelAddress address{info.ifa_index, info.ifa_family, {}, info.ifa_scope, info.ifa_flags};
  const std::size_t size = info.ifa_family == AF_INET ? 4 : 16;
  // IFA_LOCAL is this end's address where an interface has a peer; IFA_ADDRESS is it elsewhere.
  std::optional<Bytes> local;
  std::optional<Bytes> peer;
  for (const Bytes attribute : *attributes) {
    const Bytes payload = payload_of(attribute);
    const auto type = header_of<rtattr>(attribute).rta_type;
    if (type == IFA_LOCAL) local = payload;
    if (type == IFA_ADDRESS) peer = payload;
    // The flags beyond the first eight (IFA_F_NOPREFIXROUTE and on) come only here.
    if (type == IFA_FLAGS && payload.size() >= sizeof(std::uint32_t)) {
      std::memcpy(&address.flags, payload.data(), sizeof(std::uint32_t));
    }
  }
  const std::optional<Bytes> own = local ? local : peer;
  if (!own || own->size() < size) return true;
  std::memcpy(address.bytes.data(), own->data(), size);
  into.addresses.push_back(address);
  return true;
}

}  // namespace

std::expected<DumpDatagram, int> read_dump_datagram(Bytes datagram, std::uint32_t port,
                                                    std::uint32_t sequence) {
  // Refused whole, and the dump with it: a part kept would withdraw addresses the host still has.
  const auto messages = records_of<nlmsghdr>(datagram);
  if (!messages) return std::unexpected(EPROTO);
  DumpDatagram part;
  for (const Bytes message : *messages) {
    const auto header = header_of<nlmsghdr>(message);
    if (header.nlmsg_pid != port || header.nlmsg_seq != sequence) {
      part.changed_meanwhile = true;  // a notification, read here instead of by the watch
      continue;
    }
    if (header.nlmsg_flags & NLM_F_DUMP_INTR) part.changed_meanwhile = true;
    const Bytes body = message.subspan(sizeof(nlmsghdr));
    if (header.nlmsg_type == NLMSG_DONE) {
      part.last = true;
      return part;
    }
    if (header.nlmsg_type == NLMSG_ERROR) {
      int error = 0;
      if (body.size() >= sizeof error) std::memcpy(&error, body.data(), sizeof error);
      // The kernel's errno values are below 4096; anything else is no answer from it.
      return std::unexpected(error < 0 && error > -4096 ? -error : EPROTO);
    }
    if (header.nlmsg_type == RTM_NEWLINK && !read_link(body, part.found)) {
      return std::unexpected(EPROTO);
    }
    if (header.nlmsg_type == RTM_NEWADDR && !read_address(body, part.found)) {
      return std::unexpected(EPROTO);
    }
  }
  return part;
}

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

bool read_again_soon(bool changed_meanwhile, int dump_error) {
  return changed_meanwhile || dump_error == ENOBUFS;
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
  // Whoever sent them, every datagram is dropped unread: a notification says only that something
  // changed, and one from elsewhere costs no more than one more read of the kernel's own lists.
  std::array<std::uint8_t, 8192> buffer{};
  for (;;) {
    if (::recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT) >= 0) continue;
    if (errno != ENOBUFS && errno != EINTR) return;
  }
}

std::expected<KernelAddresses, int> KernelAddressWatch::dump(bool& changed_meanwhile) {
  changed_meanwhile = false;
  const auto deadline = std::chrono::steady_clock::now() + kDumpWait;
  KernelAddresses kernel;
  for (const int type : {RTM_GETLINK, RTM_GETADDR}) {
    if (auto done = dump_one(type, deadline, kernel, changed_meanwhile); !done) {
      return std::unexpected(done.error());
    }
  }
  return kernel;
}

std::expected<void, int> KernelAddressWatch::dump_one(
    int type, std::chrono::steady_clock::time_point deadline, KernelAddresses& into,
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
  // The kernel makes no dump datagram larger than 32 KiB, whatever the reader offers.
  std::array<std::uint8_t, 32768> buffer{};
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::unexpected(ETIMEDOUT);
    sockaddr_nl sender{};
    socklen_t sender_size = sizeof sender;
    const ssize_t got = ::recvfrom(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_TRUNC,
                                   reinterpret_cast<sockaddr*>(&sender), &sender_size);
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return std::unexpected(errno);
      pollfd wait{fd_, POLLIN, 0};
      if (::poll(&wait, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) {
        return std::unexpected(errno);
      }
      continue;
    }
    // Only the kernel answers a dump or tells of a change; a process with the right to send here
    // is not believed about either.
    if (sender_size != sizeof sender || sender.nl_family != AF_NETLINK || sender.nl_pid != 0) {
      continue;
    }
    // Cut short by the buffer: not a whole datagram.
    if (static_cast<std::size_t>(got) > buffer.size()) return std::unexpected(EMSGSIZE);
    auto part = read_dump_datagram(std::span(buffer).first(static_cast<std::size_t>(got)), port_,
                                   sequence_);
    if (!part) return std::unexpected(part.error());
    if (part->changed_meanwhile) changed_meanwhile = true;
    std::ranges::move(part->found.links, std::back_inserter(into.links));
    std::ranges::move(part->found.addresses, std::back_inserter(into.addresses));
    if (part->last) return {};
  }
}

}  // namespace kestrin::mdns
