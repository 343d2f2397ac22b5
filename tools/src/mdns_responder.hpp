// The multicast DNS responder lurvane needs, on Avahi's embeddable core running on a thread of
// its own: create, limit service-name length, register one service, shut down.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrin::mdns {

// The responder's errors carry one message; their debug text is Msg("<message>").
struct MdnsError {
  std::string message;
  friend bool operator==(const MdnsError&, const MdnsError&) = default;
};
[[nodiscard]] std::string debug_text(const MdnsError& error);

struct TxtProperty {
  std::string key;
  std::string value;
};

// What one registered service shows: names, port and TXT properties in the order given.
class ServiceInfo {
 public:
  // Refuses TXT properties that cannot be written: a key that is empty, not ASCII or holds
  // "=", or a key, "=" and value longer than 255 bytes together.
  [[nodiscard]] static std::expected<ServiceInfo, MdnsError> create(
      std::string service_type, std::string instance_name, std::string host_name,
      std::uint16_t port, std::vector<TxtProperty> properties);

  // Publishes the machine's own interface addresses under the host name (see
  // published_addresses in mdns_addresses.hpp), each on its own interface, and keeps them matching
  // the machine's as interfaces and addresses come and go.
  ServiceInfo& enable_addr_auto() {
    addr_auto_ = true;
    return *this;
  }

  [[nodiscard]] const std::string& service_type() const { return service_type_; }
  [[nodiscard]] const std::string& instance_name() const { return instance_name_; }
  [[nodiscard]] const std::string& host_name() const { return host_name_; }
  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] const std::vector<TxtProperty>& properties() const { return properties_; }
  [[nodiscard]] bool addr_auto() const { return addr_auto_; }

 private:
  ServiceInfo() = default;

  std::string service_type_;  // "_name._tcp.local."
  std::string instance_name_;
  std::string host_name_;  // "label.local."
  std::uint16_t port_ = 0;
  std::vector<TxtProperty> properties_;
  bool addr_auto_ = false;
};

// The length the service-name limit applies to: the service type without its leading
// underscore and without "._tcp.local." or "._udp.local.".
[[nodiscard]] std::size_t service_name_length(std::string_view service_type);

inline constexpr std::size_t kDefaultServiceNameLenMax = 15;

// When the responder takes an entry group that is still probing to be stuck and registers it
// afresh: 2.5 s after the later of its commit and the network's last change, twice as long for
// each time it was registered afresh since then, up to 20 s.
struct WatchdogDeadline {
  std::chrono::microseconds at;    // on the clock that the commit and the change were read from
  std::chrono::microseconds wait;  // from the later of the two to `at`
  friend bool operator==(const WatchdogDeadline&, const WatchdogDeadline&) = default;
};
[[nodiscard]] WatchdogDeadline watchdog_deadline(std::chrono::microseconds committed,
                                                 std::chrono::microseconds last_change,
                                                 unsigned rebuilds);

// The line that says `group` outlasted `waited` in probing and is registered afresh.
[[nodiscard]] std::string registering_afresh_message(std::string_view group,
                                                     std::chrono::microseconds waited);

// Avahi names no interface when it cannot join the multicast group on one: it says which
// interface it is joining in one log line and, right after it on the same thread, that the join
// failed. Fed Avahi's lines in order, this says so once for each interface and failure, naming
// the kernel's limit where that is the reason, until a join on that interface succeeds or the
// interface is gone.
class MulticastJoinFailures {
 public:
  // The error line that Avahi's log line `text` calls for, if any; `host` is the host name
  // that devices on the interface cannot find.
  [[nodiscard]] std::optional<std::string> read(std::string_view text, std::string_view host);

  // Forgets the failures of interfaces not in `present`, so that one made anew under an old name
  // is reported again.
  void keep_only(const std::vector<std::string>& present);

 private:
  std::string joining_;                // "name.IPv4" while Avahi joins there; empty otherwise
  std::vector<std::string> reported_;  // "name.IPv4" of each failure said already
};

class MdnsResponder {
 public:
  // Starts the responder's thread ("mDNS_daemon") and forwards Avahi's log messages to the
  // log target "avahi", adding an error line for each interface where Avahi cannot join the
  // multicast group (MulticastJoinFailures).
  [[nodiscard]] static std::expected<std::unique_ptr<MdnsResponder>, MdnsError> create();

  MdnsResponder(const MdnsResponder&) = delete;
  MdnsResponder& operator=(const MdnsResponder&) = delete;
  ~MdnsResponder();

  [[nodiscard]] std::expected<void, MdnsError> set_service_name_len_max(std::size_t limit);

  // Checks the names, then starts probing and announcing the service and answering queries for
  // it. Whatever Avahi leaves probing for more than a few seconds after the network's last change
  // is registered afresh (watchdog_deadline), until it is announced; what collided with another
  // host's records is not. One service per responder.
  [[nodiscard]] std::expected<void, MdnsError> register_service(const ServiceInfo& info);

  // Withdraws everything registered (goodbye records) and stops the thread; the future is
  // ready once that is done.
  [[nodiscard]] std::expected<std::future<void>, MdnsError> shutdown();

  struct State;

 private:
  explicit MdnsResponder(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace kestrin::mdns
