// Private network namespaces for tests that send multicast DNS: loopback up with multicast on
// and 224.0.0.0/4 routed on it, so no packet leaves the machine.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestrin::test {

// Why no private network namespace can be made here, or none when one can.
[[nodiscard]] std::optional<std::string> netns_unavailable_reason();

// argv run in a fresh private namespace; the pid of the spawned process is the program's own
// (unshare and the shell exec into it), so its namespace is /proc/<pid>/ns/net.
[[nodiscard]] std::vector<std::string> in_private_netns(const std::vector<std::string>& argv);

// argv run in the namespace of the process `pid`.
[[nodiscard]] std::vector<std::string> in_netns_of(pid_t pid, const std::vector<std::string>& argv);

// A TCP connection to ipv4:port (127.0.0.1 unless given) inside the namespace of `pid`: the
// socket is made on a thread that has entered that namespace. Returns the descriptor, or -errno.
[[nodiscard]] int connect_in_netns_of(pid_t pid, std::uint16_t port,
                                      const std::string& ipv4 = "127.0.0.1");

// Runs `script` with sh in the namespace of `pid`. On success `output` is what it printed, on
// failure what it wrote on standard error.
[[nodiscard]] bool run_in_netns_of(pid_t pid, const std::string& script, std::string& output);

class ChildProcess;

// Two private network namespaces joined by a veth pair, like two hosts on one link: each is held
// by a process of its own, has its loopback up and one veth end with a private address, and
// routes multicast onto the link. Nothing else is routed, so nothing leaves the pair.
class LinkedNamespaces {
 public:
  static constexpr const char* kFirstAddress = "10.77.0.1";
  static constexpr const char* kSecondAddress = "10.77.0.2";
  // The first namespace's end of a second link, and the third namespace's, once it is made.
  static constexpr const char* kFirstOnThirdLinkAddress = "10.78.0.1";
  static constexpr const char* kThirdAddress = "10.78.0.2";

  // The pair, or why it cannot be made here.
  [[nodiscard]] static std::unique_ptr<LinkedNamespaces> create(std::string& why_not);
  ~LinkedNamespaces();

  // Processes whose namespaces these are, for in_netns_of and connect_in_netns_of.
  [[nodiscard]] pid_t first() const;
  [[nodiscard]] pid_t second() const;

  // A third namespace, joined to the first by a veth pair of its own (kestrin-c in the first,
  // kestrin-d in the third), as when a second interface appears on the first host.
  [[nodiscard]] bool link_third(std::string& why_not);
  [[nodiscard]] pid_t third() const;

 private:
  LinkedNamespaces() = default;
  std::unique_ptr<ChildProcess> first_;
  std::unique_ptr<ChildProcess> second_;
  std::unique_ptr<ChildProcess> third_;
};

}  // namespace kestrin::test
