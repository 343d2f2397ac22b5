// Avahi's embeddable core behind the responder operations: while the poll thread runs, every
// Avahi call runs on it, and it takes its commands from a queue.
#include "tools/src/mdns_responder.hpp"

#include <arpa/inet.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>
#include <avahi-core/core.h>
#include <avahi-core/log.h>
#include <avahi-core/publish.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "src/bytes.hpp"
#include "src/debug.hpp"
#include "src/log.hpp"
#include "tools/src/mdns_addresses.hpp"

namespace kestrin::mdns {
namespace {

constexpr std::string_view kLogTarget = "avahi";
constexpr std::string_view kLocalSuffix = ".local.";
constexpr std::size_t kTxtItemMax = 255;
constexpr unsigned kSettleMsec = 200;

// Past this long in probing, an entry group is taken to be stuck (State::Group). Avahi probes for
// about a second; a group that Avahi keeps probing for good reason is only restarted, and waits
// longer each time.
constexpr std::chrono::microseconds kStuckWait = std::chrono::milliseconds(2500);
constexpr unsigned kMaxBackoffDoublings = 3;

std::unexpected<MdnsError> fail(std::string message) {
  return std::unexpected(MdnsError{std::move(message)});
}

log::Level level_of(AvahiLogLevel level) {
  switch (level) {
    case AVAHI_LOG_ERROR:
      return log::Level::Error;
    case AVAHI_LOG_WARN:
      return log::Level::Warn;
    case AVAHI_LOG_NOTICE:
    case AVAHI_LOG_INFO:
      return log::Level::Info;
    default:
      return log::Level::Debug;
  }
}

// "_name._tcp.local." without ".local.", as Avahi wants service types.
std::string_view type_without_domain(std::string_view service_type) {
  return service_type.substr(0, service_type.size() - kLocalSuffix.size());
}

bool is_service_type(std::string_view type) {
  return type.size() > 1 + 12 && type.front() == '_' &&
         (type.ends_with("._tcp.local.") || type.ends_with("._udp.local."));
}

struct AvahiConfig {
  AvahiServerConfig config{};
  AvahiConfig() { avahi_server_config_init(&config); }
  ~AvahiConfig() { avahi_server_config_free(&config); }
  AvahiConfig(const AvahiConfig&) = delete;
  AvahiConfig& operator=(const AvahiConfig&) = delete;
};

}  // namespace

std::string debug_text(const MdnsError& error) { return "Msg(" + debug_quote(error.message) + ")"; }

WatchdogDeadline watchdog_deadline(std::chrono::microseconds committed,
                                   std::chrono::microseconds last_change, unsigned rebuilds) {
  const std::chrono::microseconds wait =
      kStuckWait * (1U << std::min(rebuilds, kMaxBackoffDoublings));
  return {std::max(committed, last_change) + wait, wait};
}

std::string registering_afresh_message(std::string_view group, std::chrono::microseconds waited) {
  return fmt::format(
      "{} was still probing {} s after its commit or the network's last change; registering it "
      "afresh",
      group, std::chrono::duration<double>(waited).count());
}

namespace {

// Avahi's own words (avahi-core's iface.c and socket.c), which name the interface and the
// protocol as "eth0.IPv4".
constexpr std::string_view kJoining = "Joining mDNS multicast group on interface ";
constexpr std::string_view kJoiningAddress = " with address ";
constexpr std::string_view kJoined = "New relevant interface ";
constexpr std::string_view kJoinedEnd = " for mDNS.";
constexpr std::string_view kIpv4JoinFailed = "IP_ADD_MEMBERSHIP failed: ";
constexpr std::string_view kIpv6JoinFailed = "IPV6_ADD_MEMBERSHIP failed: ";

// "eth0.IPv4" as its interface and its protocol; interface names may hold dots themselves.
std::pair<std::string_view, std::string_view> interface_and_protocol(std::string_view joined) {
  const auto dot = joined.rfind('.');
  if (dot == std::string_view::npos) return {joined, {}};
  return {joined.substr(0, dot), joined.substr(dot + 1)};
}

}  // namespace

std::optional<std::string> MulticastJoinFailures::read(std::string_view text,
                                                       std::string_view host) {
  // Only the line right after "Joining" tells of that join: Avahi logs nothing in between.
  const std::string joining = std::exchange(joining_, {});
  if (text.starts_with(kJoining)) {
    const auto end = text.find(kJoiningAddress, kJoining.size());
    if (end != std::string_view::npos)
      joining_ = text.substr(kJoining.size(), end - kJoining.size());
    return std::nullopt;
  }
  if (text.starts_with(kJoined) && text.ends_with(kJoinedEnd)) {
    std::erase(reported_,
               text.substr(kJoined.size(), text.size() - kJoined.size() - kJoinedEnd.size()));
    return std::nullopt;
  }
  const auto [interface, protocol] = interface_and_protocol(joining);
  std::string_view reason;
  if (protocol == "IPv4" && text.starts_with(kIpv4JoinFailed))
    reason = text.substr(kIpv4JoinFailed.size());
  if (protocol == "IPv6" && text.starts_with(kIpv6JoinFailed))
    reason = text.substr(kIpv6JoinFailed.size());
  if (reason.empty() || std::ranges::find(reported_, joining) != reported_.end())
    return std::nullopt;
  reported_.push_back(joining);
  std::string line = fmt::format(
      "{} cannot join the mDNS multicast group on {} over {} ({}), so devices on {} cannot find "
      "this host over {}",
      host, interface, protocol, reason, interface, protocol);
  // The kernel refuses a socket's IPv4 membership past this limit with ENOBUFS.
  if (protocol == "IPv4" && reason == std::strerror(ENOBUFS)) {
    line +=
        "; the kernel's limit of IPv4 multicast groups per socket, net.ipv4.igmp_max_memberships, "
        "is reached: raise it with sysctl and start lurvane again";
  }
  return line;
}

void MulticastJoinFailures::keep_only(const std::vector<std::string>& present) {
  std::erase_if(reported_, [&](const std::string& joined) {
    return std::ranges::find(present, interface_and_protocol(joined).first) == present.end();
  });
}

std::size_t service_name_length(std::string_view service_type) {
  if (!is_service_type(service_type)) return service_type.size();
  return service_type.size() - 1 - std::string_view("._tcp.local.").size();
}

std::expected<ServiceInfo, MdnsError> ServiceInfo::create(std::string service_type,
                                                          std::string instance_name,
                                                          std::string host_name, std::uint16_t port,
                                                          std::vector<TxtProperty> properties) {
  for (const auto& [key, value] : properties) {
    if (key.empty() || key.find('=') != std::string::npos ||
        !std::ranges::all_of(key, [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
      return fail(
          fmt::format("TXT property key {} must be non-empty ASCII without '='", debug_quote(key)));
    }
    const std::size_t length = key.size() + 1 + value.size();
    if (length > kTxtItemMax) {
      return fail(
          fmt::format("TXT property {} is {} bytes long, more than {}", key, length, kTxtItemMax));
    }
  }
  ServiceInfo info;
  info.service_type_ = std::move(service_type);
  info.instance_name_ = std::move(instance_name);
  info.host_name_ = std::move(host_name);
  info.port_ = port;
  info.properties_ = std::move(properties);
  return info;
}

// Commands reach the poll thread through a queue and an eventfd that the loop watches, so
// every Avahi call from the thread's start to its stop, the server's creation included, runs on
// that thread. (Creating Avahi watches from another thread, even under the poll's lock, can trip
// the loop's own consistency checks.) Creation and destruction run on the caller's thread: the
// poll and the watch of the queue's eventfd are made before the poll thread starts, and what is
// left is freed after it has stopped.
struct MdnsResponder::State {
  using Command = std::function<void(State&)>;

  AvahiThreadedPoll* poll = nullptr;
  int wake_fd = -1;
  AvahiWatch* wake_watch = nullptr;
  std::mutex queue_mutex;
  std::deque<Command> queue;
  bool accepting_commands = true;

  // One entry group this responder owns, with what goes into it. Avahi 0.8 can leave a group
  // probing for ever when an interface it probes on loses its last address of a family and gets
  // one back: the group's count of probes in flight is never brought back to zero, so its records
  // are neither announced nor answered. So each group is watched until it is established, and one
  // that is not within a few seconds of its commit, or of the network's last change, is registered
  // afresh; an established group is never touched.
  struct Group {
    AvahiSEntryGroup* group = nullptr;
    std::string name;                            // for the log lines
    std::function<int(AvahiSEntryGroup*)> fill;  // adds its records; an Avahi error code
    std::chrono::microseconds committed{};
    unsigned rebuilds = 0;  // since the network's last change: each waits twice as long
  };

  // Owned by the poll thread once it runs.
  AvahiServer* server = nullptr;
  Group service;  // the service's PTR, SRV and TXT records
  std::size_t name_len_max = kDefaultServiceNameLenMax;
  std::string published_host;  // for the line that says the advertisement was lost
  std::string published_instance;
  bool reported_unpublished = false;
  MulticastJoinFailures join_failures;  // read from Avahi's log lines

  // The host name's addresses, each in an entry group of its own: Avahi withdraws only whole
  // groups, so this way an address that goes away leaves with its goodbye while the other
  // addresses and the service stay announced, unprobed and cached where they are.
  struct PublishedAddress {
    InterfaceAddress address;
    Group group;
  };
  std::vector<PublishedAddress> addresses;
  std::optional<KernelAddressWatch> kernel;  // the kernel's links and addresses, on this thread
  AvahiWatch* netlink_watch = nullptr;
  AvahiTimeout* settle = nullptr;    // armed while a reread waits for Avahi to see the change
  AvahiTimeout* watchdog = nullptr;  // armed only while some group is not established
  std::chrono::microseconds last_change{};  // of the network, as the kernel notified it
  std::optional<bool> reachable;  // whether the kernel offers an address other than loopback

  std::promise<void> stopped;
  std::atomic<bool> thread_done{false};
  bool shutdown_requested = false;

  ~State() {
    if (!poll) return;
    if (shutdown_requested && !thread_done.load()) {
      // The thread did not confirm its stop in time; joining it could hang the exit, and the
      // process is ending anyway.
      return;
    }
    avahi_threaded_poll_stop(poll);
    withdraw_everything();
    if (wake_watch) api()->watch_free(wake_watch);
    if (wake_fd >= 0) ::close(wake_fd);
    avahi_threaded_poll_free(poll);
  }

  [[nodiscard]] const AvahiPoll* api() const { return avahi_threaded_poll_get(poll); }

  bool send(Command command) {
    {
      const std::lock_guard lock(queue_mutex);
      if (!accepting_commands) return false;
      queue.push_back(std::move(command));
    }
    const std::uint64_t one = 1;
    return ::write(wake_fd, &one, sizeof one) == sizeof one;
  }

  static void on_wake(AvahiWatch*, int fd, AvahiWatchEvent, void* data) {
    std::uint64_t count = 0;
    (void)::read(fd, &count, sizeof count);
    auto& self = *static_cast<State*>(data);
    std::deque<Command> commands;
    {
      const std::lock_guard lock(self.queue_mutex);
      commands.swap(self.queue);
    }
    for (auto& command : commands) command(self);
  }

  void free_timeout(AvahiTimeout*& timeout) {
    if (timeout) api()->timeout_free(timeout);
    timeout = nullptr;
  }

  // Freeing the groups and then the server sends the goodbye records of the service and of the
  // host's addresses before the sockets close.
  void withdraw_everything() {
    if (netlink_watch) api()->watch_free(netlink_watch);
    netlink_watch = nullptr;
    kernel.reset();
    free_timeout(settle);
    free_timeout(watchdog);
    if (service.group) avahi_s_entry_group_free(service.group);
    service.group = nullptr;
    for (const auto& published : addresses) avahi_s_entry_group_free(published.group.group);
    addresses.clear();
    if (server) avahi_server_free(server);
    server = nullptr;
  }

  static void stop_in_thread(State& self);

  std::expected<void, MdnsError> register_in_thread(const ServiceInfo& info);
  // The addresses are published once the service is announced: a resolver that meets the
  // host's address records in one packet before and after the SRV record keeps only those
  // after it, so a fresh resolve would miss some.
  bool following = false;
  void start_following() {
    following = true;
    // Listening starts before the first read, so no change between the two goes unseen.
    follow_address_changes();
    update_host_addresses(true);
  }
  void follow_address_changes();
  static void on_address_change(AvahiWatch*, int fd, AvahiWatchEvent, void* data);
  void reread_soon();
  void update_host_addresses(bool first);
  void publish_address(const InterfaceAddress& address);
  void report_reachability(const std::vector<InterfaceAddress>& usable);
  void report_unpublished(AvahiEntryGroupState state);

  [[nodiscard]] int commit(Group& group);
  void on_group_state(AvahiSEntryGroup* group, AvahiEntryGroupState state);
  [[nodiscard]] WatchdogDeadline stuck_after(const Group& group) const;
  void arm_watchdog();
  static void on_watchdog(AvahiTimeout* timeout, void* data);
  void register_afresh(Group& group, std::chrono::microseconds waited);
};

namespace {

// The responder whose poll thread this is: Avahi's log function gets no pointer of its own, and
// Avahi logs on the thread that calls it.
thread_local MdnsResponder::State* responder_of_this_thread = nullptr;

void forward_avahi_log(AvahiLogLevel level, const char* text) {
  log::event(level_of(level), kLogTarget, "{}", text);
  if (auto* self = responder_of_this_thread) {
    if (const auto line = self->join_failures.read(text, self->published_host))
      log::event(log::Level::Error, kLogTarget, "{}", *line);
  }
}

// On Avahi's clock, which its timeouts are set by.
std::chrono::microseconds now() {
  timeval tv{};
  avahi_elapse_time(&tv, 0, 0);
  return std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec);
}

// Why the poll's watch_new returned no watch: it fails only when it cannot allocate one, sets no
// error code of its own, and under Avahi's default allocator ends the process instead.
std::string watch_failure_reason() { return avahi_strerror(AVAHI_ERR_NO_MEMORY); }

timeval timeval_at(std::chrono::microseconds at) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(at);
  return {static_cast<time_t>(seconds.count()), static_cast<suseconds_t>((at - seconds).count())};
}

void on_server_state(AvahiServer* server, AvahiServerState state, void*) {
  // The server publishes nothing under its own name; a collision of it would still mean the
  // name is in use elsewhere.
  if (state == AVAHI_SERVER_COLLISION) {
    log::event(log::Level::Error, kLogTarget, "host name {} is taken on the network",
               avahi_server_get_host_name_fqdn(server));
  }
}

void on_group_state(AvahiServer*, AvahiSEntryGroup* group, AvahiEntryGroupState state, void* data) {
  static_cast<MdnsResponder::State*>(data)->on_group_state(group, state);
}

bool is_registering(const MdnsResponder::State::Group& group) {
  return group.group && avahi_s_entry_group_get_state(group.group) == AVAHI_ENTRY_GROUP_REGISTERING;
}

}  // namespace

void MdnsResponder::State::on_group_state(AvahiSEntryGroup* group, AvahiEntryGroupState state) {
  if (state == AVAHI_ENTRY_GROUP_COLLISION || state == AVAHI_ENTRY_GROUP_FAILURE)
    report_unpublished(state);
  if (state != AVAHI_ENTRY_GROUP_ESTABLISHED) return;
  // Once nothing probes any more, the watchdog goes, so nothing wakes while all is idle.
  arm_watchdog();
  if (group == service.group && !following) start_following();
}

int MdnsResponder::State::commit(Group& group) {
  group.committed = now();
  int error = group.fill(group.group);
  if (error >= 0) error = avahi_s_entry_group_commit(group.group);
  arm_watchdog();
  return error;
}

WatchdogDeadline MdnsResponder::State::stuck_after(const Group& group) const {
  return watchdog_deadline(group.committed, last_change, group.rebuilds);
}

void MdnsResponder::State::arm_watchdog() {
  std::optional<std::chrono::microseconds> earliest;
  const auto consider = [&](const Group& group) {
    if (!is_registering(group)) return;
    const auto when = stuck_after(group).at;
    if (!earliest || when < *earliest) earliest = when;
  };
  consider(service);
  for (const auto& published : addresses) consider(published.group);
  if (!earliest) {
    free_timeout(watchdog);
    return;
  }
  const timeval when = timeval_at(*earliest);
  if (watchdog) {
    api()->timeout_update(watchdog, &when);
  } else {
    watchdog = api()->timeout_new(api(), &when, &State::on_watchdog, this);
  }
}

void MdnsResponder::State::on_watchdog(AvahiTimeout*, void* data) {
  auto& self = *static_cast<State*>(data);
  const auto at = now();
  // Only a group that Avahi still probes: one in collision stays withdrawn, as its line says.
  const auto afresh_if_stuck = [&](Group& group) {
    const auto due = self.stuck_after(group);
    if (is_registering(group) && due.at <= at) self.register_afresh(group, due.wait);
  };
  // The service comes last: once established it starts publishing addresses, which grows the
  // list walked here.
  for (auto& published : self.addresses) afresh_if_stuck(published.group);
  afresh_if_stuck(self.service);
  self.arm_watchdog();
}

void MdnsResponder::State::register_afresh(Group& group, std::chrono::microseconds waited) {
  log::event(log::Level::Info, kLogTarget, "{}", registering_afresh_message(group.name, waited));
  ++group.rebuilds;
  avahi_s_entry_group_reset(group.group);
  if (const int error = commit(group); error < 0) {
    log::event(log::Level::Warn, kLogTarget, "cannot register {} afresh: {}", group.name,
               avahi_strerror(error));
  }
}

void MdnsResponder::State::stop_in_thread(State& self) {
  self.withdraw_everything();
  responder_of_this_thread = nullptr;
  self.thread_done.store(true);
  self.stopped.set_value();
  avahi_threaded_poll_quit(self.poll);
}

MdnsResponder::MdnsResponder(std::unique_ptr<State> state) : state_(std::move(state)) {}
MdnsResponder::~MdnsResponder() = default;

std::expected<std::unique_ptr<MdnsResponder>, MdnsError> MdnsResponder::create() {
  avahi_set_log_function(forward_avahi_log);
  auto state = std::make_unique<State>();
  state->poll = avahi_threaded_poll_new();
  if (!state->poll) return fail("cannot create the responder's poll loop");
  state->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (state->wake_fd < 0)
    return fail(
        fmt::format("cannot create the responder's command channel: {}", std::strerror(errno)));
  state->wake_watch = state->api()->watch_new(state->api(), state->wake_fd, AVAHI_WATCH_IN,
                                              &State::on_wake, state.get());
  if (!state->wake_watch) {
    return fail(
        fmt::format("cannot watch the responder's command channel: {}", watch_failure_reason()));
  }
  state->send([](State& self) {
    pthread_setname_np(pthread_self(), "mDNS_daemon");
    responder_of_this_thread = &self;
  });
  if (avahi_threaded_poll_start(state->poll) < 0)
    return fail("cannot start the responder's thread");
  return std::unique_ptr<MdnsResponder>(new MdnsResponder(std::move(state)));
}

std::expected<void, MdnsError> MdnsResponder::set_service_name_len_max(std::size_t limit) {
  if (!state_->send([limit](State& s) { s.name_len_max = limit; }))
    return fail("responder is shut down");
  return {};
}

std::expected<void, MdnsError> MdnsResponder::register_service(const ServiceInfo& info) {
  // The answer is awaited: whether the service was taken is the registration's result.
  auto answer = std::make_shared<std::promise<std::expected<void, MdnsError>>>();
  auto answered = answer->get_future();
  if (!state_->send([info, answer](State& s) { answer->set_value(s.register_in_thread(info)); })) {
    return fail("responder is shut down");
  }
  return answered.get();
}

std::expected<void, MdnsError> MdnsResponder::State::register_in_thread(const ServiceInfo& info) {
  State& s = *this;
  if (s.server) return fail("a service is already registered");

  if (!is_service_type(info.service_type())) {
    return fail(fmt::format("service type {} must be _name._tcp.local. or _name._udp.local.",
                            debug_quote(info.service_type())));
  }
  if (const auto length = service_name_length(info.service_type()); length > s.name_len_max) {
    return fail(fmt::format("service name of {} has {} characters, more than the limit of {}",
                            debug_quote(info.service_type()), length, s.name_len_max));
  }
  const std::string_view host = info.host_name();
  if (!host.ends_with(kLocalSuffix) || host.size() == kLocalSuffix.size() ||
      host.substr(0, host.size() - kLocalSuffix.size()).find('.') != std::string_view::npos) {
    return fail(
        fmt::format("host name {} must be one label followed by .local.", debug_quote(host)));
  }
  if (!info.addr_auto()) return fail("service has no addresses");

  // Named before the server starts: it joins the multicast group on each interface as it does, and
  // a join that fails names the host (forward_avahi_log).
  s.published_host = host;
  s.published_instance = info.instance_name();
  // The server is made here, once the host name is known, so that the service's target is that
  // name. It publishes no addresses of its own: its automatic mode also publishes reverse-lookup
  // records for the machine's addresses, which the system's mDNS daemon publishes as well,
  // pointing to its own name; whichever of the two starts second would lose its whole host name.
  // The addresses go into groups of their own instead, without reverse records.
  AvahiConfig config;
  config.config.host_name =
      avahi_strdup(std::string(host.substr(0, host.size() - kLocalSuffix.size())).c_str());
  config.config.publish_addresses = 0;
  config.config.publish_hinfo = 0;
  config.config.publish_workstation = 0;
  config.config.publish_domain = 0;
  config.config.enable_wide_area = 0;
  int error = 0;
  s.server = avahi_server_new(s.api(), &config.config, on_server_state, &s, &error);
  if (!s.server)
    return fail(fmt::format("cannot start the mDNS server: {}", avahi_strerror(error)));

  s.service.group = avahi_s_entry_group_new(s.server, mdns::on_group_state, &s);
  if (!s.service.group)
    return fail(fmt::format("cannot create an entry group: {}",
                            avahi_strerror(avahi_server_errno(s.server))));
  s.service.name = "service " + info.instance_name();
  s.service.fill = [this, info](AvahiSEntryGroup* group) {
    AvahiStringList* txt = nullptr;
    for (const auto& [key, value] : info.properties()) {
      txt = avahi_string_list_add_pair_arbitrary(txt, key.c_str(), bytes_of(value).data(),
                                                 value.size());
    }
    // Avahi keeps string lists newest first and writes them oldest first: the TXT record keeps
    // the order given.
    const std::string type(type_without_domain(info.service_type()));
    const int added = avahi_server_add_service_strlst(
        server, group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags{},
        info.instance_name().c_str(), type.c_str(), nullptr, nullptr, info.port(), txt);
    avahi_string_list_free(txt);
    return added;
  };
  // The host's addresses follow once this group is established (start_following).
  error = s.commit(s.service);
  if (error < 0) return fail(fmt::format("cannot add the service: {}", avahi_strerror(error)));
  return {};
}

void MdnsResponder::State::follow_address_changes() {
  auto opened = KernelAddressWatch::open();
  if (opened) {
    kernel = std::move(*opened);
    netlink_watch =
        api()->watch_new(api(), kernel->fd(), AVAHI_WATCH_IN, &State::on_address_change, this);
    if (netlink_watch) return;
    kernel.reset();
  }
  log::event(log::Level::Error, kLogTarget,
             "cannot follow the network's address changes ({}); {} keeps the addresses it has now",
             opened ? watch_failure_reason() : std::strerror(opened.error()), published_host);
}

void MdnsResponder::State::on_address_change(AvahiWatch*, int, AvahiWatchEvent, void* data) {
  // What changed does not matter, only that something did: the addresses are read again whole,
  // so a burst of notifications, or an overflow that lost some, needs one read all the same.
  auto& self = *static_cast<State*>(data);
  self.kernel->drain();
  self.last_change = now();
  for (auto& published : self.addresses) published.group.rebuilds = 0;
  self.service.rebuilds = 0;
  self.arm_watchdog();
  self.reread_soon();
}

// Avahi's own interface monitor reads the same notification from a watch of its own, and sends
// from the address it has joined the multicast group with: a goodbye sent before it has moved
// off an address that was just removed would be refused by the kernel. So the reread waits a
// moment, which also takes a burst of notifications in one go.
void MdnsResponder::State::reread_soon() {
  if (settle) return;
  timeval when{};
  avahi_elapse_time(&when, kSettleMsec, 0);
  settle = api()->timeout_new(
      api(), &when,
      [](AvahiTimeout*, void* data) {
        auto& self = *static_cast<State*>(data);
        self.free_timeout(self.settle);
        self.update_host_addresses(false);
      },
      this);
  if (!settle) update_host_addresses(false);
}

void MdnsResponder::State::update_host_addresses(bool first) {
  if (!kernel) return;
  bool changed_meanwhile = false;
  const auto listed = kernel->dump(changed_meanwhile);
  // One more read after the moment's wait settles what the dump may have missed.
  if (read_again_soon(changed_meanwhile, listed ? 0 : listed.error())) reread_soon();
  if (!listed) {
    if (listed.error() == ENOBUFS) return;
    if (first) {
      log::event(log::Level::Error, kLogTarget,
                 "cannot list the network interfaces ({}); {} is advertised without an address",
                 std::strerror(listed.error()), published_host);
    } else {
      log::event(log::Level::Error, kLogTarget,
                 "cannot list the network interfaces ({}); the addresses of {} stay as they were",
                 std::strerror(listed.error()), published_host);
    }
    return;
  }
  std::vector<std::string> present;
  for (const auto& link : listed->links) present.push_back(link.name);
  join_failures.keep_only(present);
  std::vector<InterfaceAddress> published;
  for (const auto& p : addresses) published.push_back(p.address);
  const auto wanted = published_addresses(*listed);
  const auto changes = address_changes(published, wanted);
  // Withdrawn first: an interface made anew under an old name gives up its old records before
  // the new ones are probed.
  std::erase_if(addresses, [&](const PublishedAddress& p) {
    if (std::ranges::find(changes.withdrawn, p.address) == changes.withdrawn.end()) return false;
    log::event(log::Level::Info, kLogTarget, "withdrawing {} from {}", address_text(p.address),
               p.address.interface);
    avahi_s_entry_group_free(p.group.group);
    return true;
  });
  // Avahi hears its own multicast: a goodbye for an address the interface still holds (a
  // link-local one that a new routable one hides) comes back as a record of the host name with
  // other data, and Avahi takes it for another host's claim on any address of that name still
  // probing. So what is new is published on the next read, once the goodbyes are out.
  if (changes.withdrawn.empty()) {
    for (const auto& address : changes.added) publish_address(address);
  } else if (!changes.added.empty()) {
    reread_soon();
  }
  arm_watchdog();
  report_reachability(wanted);
}

void MdnsResponder::State::publish_address(const InterfaceAddress& address) {
  PublishedAddress published{address, {}};
  Group& group = published.group;
  group.name = fmt::format("address {} on {}", address_text(address), address.interface);
  group.fill = [this, address](AvahiSEntryGroup* into) {
    AvahiAddress avahi_address{};
    // AAAA records go out over IPv4 too and A records over IPv4 only, as the system's daemon
    // does by default.
    AvahiProtocol protocol = AVAHI_PROTO_UNSPEC;
    if (address.family == AF_INET) {
      avahi_address.proto = AVAHI_PROTO_INET;
      std::memcpy(&avahi_address.data.ipv4, address.bytes.data(), 4);
      protocol = AVAHI_PROTO_INET;
    } else {
      avahi_address.proto = AVAHI_PROTO_INET6;
      std::memcpy(&avahi_address.data.ipv6, address.bytes.data(), 16);
    }
    return avahi_server_add_address(server, into, static_cast<AvahiIfIndex>(address.index),
                                    protocol, AVAHI_PUBLISH_NO_REVERSE, nullptr, &avahi_address);
  };
  group.group = avahi_s_entry_group_new(server, mdns::on_group_state, this);
  const int error = group.group ? commit(group) : avahi_server_errno(server);
  if (error < 0) {
    log::event(log::Level::Warn, kLogTarget, "cannot publish {} on {}: {}", address_text(address),
               address.interface, avahi_strerror(error));
    if (group.group) avahi_s_entry_group_free(group.group);
    return;
  }
  log::event(log::Level::Info, kLogTarget, "publishing {} on {}", address_text(address),
             address.interface);
  addresses.push_back(std::move(published));
}

// A host that has only loopback looks as if it works while no device can reach it, so that is
// said at the level that shows by default, and said again each time it happens; the line that
// it is over goes out at the same level, so whoever saw the one sees the other. It is judged by
// the addresses the kernel offers, not by those published this moment: one that waits for the
// next read (update_host_addresses) is no reason to say the host cannot be reached.
void MdnsResponder::State::report_reachability(const std::vector<InterfaceAddress>& usable) {
  const bool now =
      std::ranges::any_of(usable, [](const InterfaceAddress& a) { return !is_loopback(a); });
  if (reachable == now) return;
  if (!now) {
    log::event(log::Level::Error, kLogTarget,
               "{} has no network address but loopback, so no device can reach this host; lurvane "
               "keeps waiting for the network",
               published_host);
  } else if (reachable.has_value()) {
    log::event(log::Level::Error, kLogTarget,
               "{} has a network address now; devices can reach this host", published_host);
  }
  reachable = now;
}

void MdnsResponder::State::report_unpublished(AvahiEntryGroupState state) {
  if (reported_unpublished) return;
  reported_unpublished = true;
  if (state == AVAHI_ENTRY_GROUP_COLLISION) {
    log::event(log::Level::Error, kLogTarget,
               "{} or service {} is already published by another host on the network, so no "
               "device can find this one; if another computer runs lurvane with the same --name, "
               "start one of them with another --name",
               published_host, published_instance);
  } else {
    log::event(log::Level::Error, kLogTarget,
               "{} and service {} could not be published ({}), so no device can find this host; "
               "check the network interfaces and start lurvane again",
               published_host, published_instance, avahi_strerror(avahi_server_errno(server)));
  }
}

std::expected<std::future<void>, MdnsError> MdnsResponder::shutdown() {
  State& s = *state_;
  if (s.shutdown_requested || !s.send(&State::stop_in_thread))
    return fail("responder is shut down");
  {
    const std::lock_guard lock(s.queue_mutex);
    s.accepting_commands = false;
  }
  s.shutdown_requested = true;
  return s.stopped.get_future();
}

}  // namespace kestrin::mdns
