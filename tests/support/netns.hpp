// Private network namespaces for tests that send multicast DNS: loopback up with multicast on
// and 224.0.0.0/4 routed on it, so no packet leaves the machine.
#pragma once

#include <sys/types.h>

#include <cstdint>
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

// A TCP connection to 127.0.0.1:port inside the namespace of `pid`: the socket is made on a
// thread that has entered that namespace. Returns the descriptor, or -errno.
[[nodiscard]] int connect_in_netns_of(pid_t pid, std::uint16_t port);

}  // namespace kestrin::test
