// The machine's addresses as the kernel reports them over rtnetlink, and the rule that picks the
// ones lurvane publishes under its host name.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace kestrin::mdns {

// One address published under the host name, on the interface it belongs to.
struct InterfaceAddress {
  std::string interface;  // as the kernel names the interface, without an alias label
  // The interface's index: an interface removed and made anew under its old name is another one,
  // and records published on the old index reach no link.
  unsigned index = 0;
  int family = 0;                        // AF_INET or AF_INET6
  std::array<std::uint8_t, 16> bytes{};  // the first 4 for AF_INET
  friend bool operator==(const InterfaceAddress&, const InterfaceAddress&) = default;
};

[[nodiscard]] std::string address_text(const InterfaceAddress& address);
[[nodiscard]] bool is_loopback(const InterfaceAddress& address);

// What the kernel says of one interface (RTM_NEWLINK).
struct KernelLink {
  unsigned index = 0;
  std::string name;
  unsigned flags = 0;  // IFF_*
};

// What the kernel says of one address (RTM_NEWADDR).
struct KernelAddress {
  unsigned index = 0;  // its interface's
  int family = 0;
  std::array<std::uint8_t, 16> bytes{};
  unsigned scope = 0;       // RT_SCOPE_*
  std::uint32_t flags = 0;  // IFA_F_*, the 32-bit set
};

struct KernelAddresses {
  std::vector<KernelLink> links;
  std::vector<KernelAddress> addresses;
};

// What one datagram of the kernel's answer to a dump says.
struct DumpDatagram {
  KernelAddresses found;  // the links and addresses it lists
  bool last = false;      // it ends the dump
  // It carries a message of something else (a notification, or a late reply to an earlier dump),
  // or the kernel marked the dump as interrupted: what the dump lists may be out of date already.
  bool changed_meanwhile = false;
};

// Reads one datagram received, from the kernel, while the dump numbered `sequence` was asked for
// from the netlink port `port`. The error is an errno value: the kernel's where it refused the
// dump, EPROTO where the datagram is not a whole run of messages each made of whole attributes.
[[nodiscard]] std::expected<DumpDatagram, int> read_dump_datagram(
    std::span<const std::uint8_t> datagram, std::uint32_t port, std::uint32_t sequence);

// The addresses a phone on each link can use: those of interfaces that are up, can send
// multicast (or are the loopback) and are not point-to-point, and that the kernel itself will
// use. An IPv6 address still in duplicate detection, or that failed it, is never taken. A
// link-local, loopback or deprecated address is taken only where its interface has no address of
// the same family that is none of these, as avahi-daemon does, so a phone is not handed an address
// it may not reach or that is on its way out.
[[nodiscard]] std::vector<InterfaceAddress> published_addresses(const KernelAddresses& kernel);

// What turns `published` into `wanted`: the addresses to withdraw and those to publish, each in
// the order of its list.
struct AddressChanges {
  std::vector<InterfaceAddress> withdrawn;
  std::vector<InterfaceAddress> added;
};
[[nodiscard]] AddressChanges address_changes(const std::vector<InterfaceAddress>& published,
                                             const std::vector<InterfaceAddress>& wanted);

// Whether a dump's lists must be read again shortly: a notification came in the middle of the
// dump, so it may have missed that change, or notifications overflowed the socket (ENOBUFS) and
// took part of the dump with them.
[[nodiscard]] bool read_again_soon(bool changed_meanwhile, int dump_error);

// One rtnetlink socket that hears the kernel's link and address notifications and, on request,
// lists every link and address. A notification says only that something changed: the addresses
// are always read again whole.
class KernelAddressWatch {
 public:
  // Subscribed to link, IPv4 and IPv6 address changes; the error is an errno value.
  [[nodiscard]] static std::expected<KernelAddressWatch, int> open();
  KernelAddressWatch(KernelAddressWatch&& other) noexcept;
  KernelAddressWatch& operator=(KernelAddressWatch&& other) noexcept;
  KernelAddressWatch(const KernelAddressWatch&) = delete;
  KernelAddressWatch& operator=(const KernelAddressWatch&) = delete;
  ~KernelAddressWatch();

  [[nodiscard]] int fd() const { return fd_; }

  // Reads every pending notification and drops it.
  void drain();

  // Every link and address now. `changed_meanwhile` is set when a notification came in between
  // the dump's messages, so what the dump says may already be out of date. ENOBUFS means that
  // notifications overflowed the socket and took some of the dump with them; ETIMEDOUT, that the
  // kernel had not finished both lists a second after they were asked for.
  [[nodiscard]] std::expected<KernelAddresses, int> dump(bool& changed_meanwhile);

 private:
  KernelAddressWatch(int fd, std::uint32_t port) : fd_(fd), port_(port) {}
  [[nodiscard]] std::expected<void, int> dump_one(int type,
                                                  std::chrono::steady_clock::time_point deadline,
                                                  KernelAddresses& into, bool& changed_meanwhile);

  int fd_ = -1;
  std::uint32_t port_ = 0;  // the socket's netlink port id: dump replies are addressed to it
  std::uint32_t sequence_ = 0;
};

}  // namespace kestrin::mdns
