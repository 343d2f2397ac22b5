// Private network namespaces for the tests that advertise.
#include "tests/support/netns.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "tests/support/process.hpp"

namespace kestrin::test {
namespace {

constexpr const char* kSetUp =
    "ip link set lo up && ip link set lo multicast on && ip route add 224.0.0.0/4 dev lo";

// Each end of the link: loopback up, the veth end up with its address, multicast routed onto it.
std::string link_end_set_up(const std::string& device, const char* address) {
  return "ip addr add " + std::string(address) + "/24 dev " + device + " && ip link set " + device +
         " up && ip route add 224.0.0.0/4 dev " + device;
}

// A holder's namespace is entered only once it is not the test's own: veth ends made in the
// test's namespace would reach the machine's network.
bool has_own_netns(pid_t pid) {
  struct stat ours {};
  struct stat theirs {};
  return ::stat("/proc/self/ns/net", &ours) == 0 &&
         ::stat(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), &theirs) == 0 &&
         ours.st_ino != theirs.st_ino;
}

// A process holding a private network namespace of its own, or null with the reason.
std::unique_ptr<ChildProcess> hold_private_netns(std::string& why_not) {
  // The holder says "ready" once unshare has made its namespace; until then its pid is still
  // in the test's namespace.
  auto process = std::make_unique<ChildProcess>(ChildProcess::spawn(
      {"unshare", "--net", "sh", "-c", "ip link set lo up && echo ready && exec sleep 600"}));
  const auto ready = process->read_line(std::chrono::seconds(20));
  if (ready != "ready" || !has_own_netns(process->pid())) {
    process->wait(std::chrono::seconds(5));
    why_not = "cannot create a private network namespace (unshare --net): " + process->err();
    return nullptr;
  }
  return process;
}

}  // namespace

bool run_in_netns_of(pid_t pid, const std::string& script, std::string& output) {
  auto step = ChildProcess::spawn(in_netns_of(pid, {"sh", "-c", script}));
  const bool done = step.wait(std::chrono::seconds(20)) == ExitStatus{true, 0};
  output = done ? step.out() : step.err();
  return done;
}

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

int connect_in_netns_of(pid_t pid, std::uint16_t port, const std::string& ipv4) {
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
    if (::inet_pton(AF_INET, ipv4.c_str(), &address.sin_addr) != 1) {
      result = -EINVAL;
      ::close(fd);
      return;
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      result = -errno;
      ::close(fd);
      return;
    }
    result = fd;
  }).join();
  return result;
}

std::unique_ptr<LinkedNamespaces> LinkedNamespaces::create(std::string& why_not) {
  std::unique_ptr<LinkedNamespaces> link(new LinkedNamespaces);
  if (!(link->first_ = hold_private_netns(why_not)) ||
      !(link->second_ = hold_private_netns(why_not))) {
    return nullptr;
  }
  std::string error;
  if (!run_in_netns_of(link->first(),
                       "ip link add kestrin-a type veth peer name kestrin-b netns " +
                           std::to_string(link->second()) + " && " +
                           link_end_set_up("kestrin-a", kFirstAddress),
                       error) ||
      !run_in_netns_of(link->second(), link_end_set_up("kestrin-b", kSecondAddress), error)) {
    why_not = "cannot join two network namespaces by a veth pair: " + error;
    return nullptr;
  }
  return link;
}

bool LinkedNamespaces::link_third(std::string& why_not) {
  if (!(third_ = hold_private_netns(why_not))) return false;
  // Multicast is already routed onto the first link; avahi picks its interface per packet, so
  // the first namespace needs no route for it here.
  std::string error;
  if (!run_in_netns_of(first(),
                       "ip link add kestrin-c type veth peer name kestrin-d netns " +
                           std::to_string(third()) + " && ip addr add " + kFirstOnThirdLinkAddress +
                           "/24 dev kestrin-c && ip link set kestrin-c up",
                       error) ||
      !run_in_netns_of(third(), link_end_set_up("kestrin-d", kThirdAddress), error)) {
    why_not = "cannot join a third network namespace by a veth pair: " + error;
    return false;
  }
  return true;
}

LinkedNamespaces::~LinkedNamespaces() = default;
pid_t LinkedNamespaces::first() const { return first_->pid(); }
pid_t LinkedNamespaces::second() const { return second_->pid(); }
pid_t LinkedNamespaces::third() const { return third_->pid(); }

}  // namespace kestrin::test
