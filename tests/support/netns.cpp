// Private network namespaces for the tests that advertise.
#include "tests/support/netns.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "tests/support/process.hpp"

namespace kestrin::test {
namespace {

constexpr const char* kSetUp =
    "ip link set lo up && ip link set lo multicast on && ip route add 224.0.0.0/4 dev lo";

}  // namespace

std::optional<std::string> netns_unavailable_reason() {
  static const std::optional<std::string> reason = []() -> std::optional<std::string> {
    auto probe = ChildProcess::spawn(in_private_netns({"true"}));
    const auto status = probe.wait(std::chrono::seconds(20));
    if (status == ExitStatus{true, 0}) return std::nullopt;
    return "cannot create a private network namespace (unshare --net with loopback multicast): " +
           probe.err();
  }();
  return reason;
}

std::vector<std::string> in_private_netns(const std::vector<std::string>& argv) {
  std::vector<std::string> wrapped = {"unshare", "--net", "sh", "-c",
                                      std::string(kSetUp) + " && exec \"$0\" \"$@\""};
  wrapped.insert(wrapped.end(), argv.begin(), argv.end());
  return wrapped;
}

std::vector<std::string> in_netns_of(pid_t pid, const std::vector<std::string>& argv) {
  std::vector<std::string> wrapped = {"nsenter", "--net=/proc/" + std::to_string(pid) + "/ns/net"};
  wrapped.insert(wrapped.end(), argv.begin(), argv.end());
  return wrapped;
}

int connect_in_netns_of(pid_t pid, std::uint16_t port) {
  int result = -EINVAL;
  // A namespace belongs to a thread: entering it on a thread of its own leaves the test's
  // threads where they are, and the socket stays in the namespace it was made in.
  std::thread([&] {
    const int ns =
        ::open(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0) {
      result = -errno;
      return;
    }
    const bool entered = ::setns(ns, CLONE_NEWNET) == 0;
    const int saved = errno;
    ::close(ns);
    if (!entered) {
      result = -saved;
      return;
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      result = -errno;
      return;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      result = -errno;
      ::close(fd);
      return;
    }
    result = fd;
  }).join();
  return result;
}

}  // namespace kestrin::test
