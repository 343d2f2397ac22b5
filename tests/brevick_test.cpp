// The built brevick against a scripted Apple TV on 127.0.0.1: console texts, exit status, the
// pairing file, and every fatal stop.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
// Debian 12's glibc declares these without C linkage.
extern "C" {
#include <sys/pidfd.h>
}

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <thread>

#include "src/remote_pairing/rp_pairing_file.hpp"
#include "tests/support/pairing_file_reader.hpp"
#include "tests/support/process.hpp"
#include "tests/support/scripted_apple_tv.hpp"
#include "tests/support/temp_directory.hpp"
#include "tools/src/keepalive.hpp"

// GCC 12 misreads the frame allocation of the larger coroutines below: it pairs the global
// operator new inside Asio's frame allocator with the frame's own operator delete and warns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kestrin::test {
namespace {

using plist_helpers::Value;
using Type = PairingDataComponentType;
using test::ProgramRun;
using test::SpawnOptions;

// The PIN the scripted device's SRP expects. The successful run types it, and the "a wrong PIN"
// row types another so that the proofs disagree.
constexpr std::string_view kCode = "246810";
// Sent by the device in its last pair-setup message and expected back unchanged as the file's
// "alt_irk" entry; sixteen distinct bytes, so a shifted or cut copy fails the comparison.
constexpr std::array<std::uint8_t, 16> kDeviceAltIrk = {
    0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xab, 0xac, 0xad, 0xae, 0xaf};
// run.out is compared to exact concatenations of these texts, so a change to any character or
// newline here must match the program's output.
constexpr std::string_view kPrompt = "Enter the Apple TV pin: ";
constexpr std::string_view kReconnecting = "Reconnecting...\n";
constexpr std::string_view kDone = "Pairing file validated and written to disk. Have a nice day.\n";

// The scripted Apple TV: one acceptor on 127.0.0.1 and one script, run on a thread of its own
// until the script ends or the test is done with it.
class AppleTvServer {
 public:
  using Script = std::function<asio::awaitable<void>(Tcp::acceptor&)>;

  // Binding to port 0 lets the system pick a free port, read back by port(). The acceptor is
  // listening before the program starts, so its connect cannot be refused.
  explicit AppleTvServer(Script script)
      : acceptor_(io_, Tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        script_(std::move(script)) {
    // Spawned now but not run until io_.run() starts on thread_. A script that throws leaves
    // finished_ false and its message in error_, which the tests print.
    asio::co_spawn(
        io_,
        [this]() -> asio::awaitable<void> {
          try {
            co_await script_(acceptor_);
            // Set only when the script returns normally; a script abandoned by stop() or that
            // threw never reaches it.
            finished_ = true;
          } catch (const std::exception& e) {
            error_ = e.what();
          }
        },
        asio::detached);
    // The io_context gets its own thread because the test thread blocks while the program runs.
    thread_ = std::thread([this] { io_.run(); });
  }
  // Joins the thread before io_ and the acceptor are destroyed, since the script still refers to
  // both.
  ~AppleTvServer() { stop(); }

  [[nodiscard]] std::string port() const {
    return std::to_string(acceptor_.local_endpoint().port());
  }

  // Called once the program has exited; a script still waiting is abandoned.
  void stop() {
    // The tests call stop() themselves and the destructor calls it again; once joined, the thread
    // is no longer joinable, so the second call does nothing.
    if (!thread_.joinable()) return;
    // A script still suspended on a read that never comes would otherwise keep run() from
    // returning, and join() would hang.
    io_.stop();
    thread_.join();
  }
  // finished_ and error_ are written on the server thread. The tests read them only after stop()
  // has joined that thread.
  [[nodiscard]] bool finished() const { return finished_; }
  [[nodiscard]] const std::string& error() const { return error_; }

 private:
  // Must be declared before acceptor_, which is built on it in the initializer list; members are
  // built in declaration order.
  asio::io_context io_;
  Tcp::acceptor acceptor_;
  Script script_;
  std::thread thread_;
  bool finished_ = false;
  std::string error_;
};

asio::awaitable<AppleTvConnection> accept(Tcp::acceptor& acceptor) {
  co_return AppleTvConnection(co_await acceptor.async_accept(asio::use_awaitable));
}

// A first connection from a computer the device does not know: pair-verify is refused, then
// pair-setup with `code`. The connection is handed back open, as brevick keeps it.
asio::awaitable<AppleTvConnection> pair_first_connection(
    Tcp::acceptor& acceptor, std::string code, std::optional<ControllerIdentity>& identity) {
  AppleTvConnection tv = co_await accept(acceptor);
  co_await tv.answer_handshake();
  (void)co_await tv.receive_items();
  // The refusal answering pair-verify's first message. The next items received after
  // expect_pair_verify_failed are pair-setup's first request, and they are discarded.
  const Items refused = {state_item(2), item(Type::ErrorResponse, {2})};
  co_await tv.send_items(refused);
  co_await tv.expect_pair_verify_failed();
  (void)co_await tv.receive_items();
  // The accessory side of SRP for `code`. m2, m4 and m6 are sent in exchange order, and m4 is
  // derived from the client's message.
  SrpAccessory srp(std::move(code));
  co_await tv.send_items(srp.m2());
  // With a wrong PIN the client gets no server proof back, as the "a wrong PIN" row's expected
  // error shows.
  co_await tv.send_items(srp.m4(co_await tv.receive_items()));
  // identity is written through the caller's reference before m6 is sent, so the caller sees it
  // once this coroutine returns.
  identity = srp.open_m5(co_await tv.receive_items());
  co_await tv.send_items(srp.m6(kDeviceAltIrk, "Living Room"));
  // Returning the connection keeps its socket open; dropping it here would close it under the
  // program.
  co_return tv;
}

// Both connections from a computer the device knows: pair-verify succeeds at once on each.
// `look` is shown each connection once its handshake is answered.
asio::awaitable<void> verify_both_connections_looking(
    Tcp::acceptor& acceptor, std::function<void(AppleTvConnection&)> look) {
  // Holds the first connection until the coroutine ends, so it is not closed while the second one
  // is verified.
  std::optional<AppleTvConnection> first;
  for (int connection = 0; connection < 2; ++connection) {
    AppleTvConnection tv_end = co_await accept(acceptor);
    co_await tv_end.answer_handshake();
    // Runs before pair-verify starts, so what it sees was set on the socket before any pairing
    // traffic.
    look(tv_end);
    VerifyAccessory verify;
    co_await tv_end.send_items(verify.m2(co_await tv_end.receive_items()));
    (void)co_await tv_end.receive_items();
    // State 4 with no error item, which ends pair-verify as a success; m3 above is received but
    // never checked.
    const Items m4 = {state_item(4)};
    co_await tv_end.send_items(m4);
    if (connection == 0) first.emplace(std::move(tv_end));
  }
}

asio::awaitable<void> verify_both_connections(Tcp::acceptor& acceptor) {
  co_await verify_both_connections_looking(acceptor, [](AppleTvConnection&) {});
}

// The keepalive settings of a TCP socket.
struct Keepalive {
  // Every field starts at -1, and a getsockopt that fails leaves it there. A setting that cannot
  // be read therefore never equals a wanted value.
  int on = -1;
  int idle_s = -1;
  int interval_s = -1;
  int probes = -1;
  // TCP_USER_TIMEOUT, in milliseconds, unlike the three settings above, which are in seconds.
  int unacknowledged_limit_ms = -1;
  friend bool operator==(const Keepalive&, const Keepalive&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Keepalive& k) {
    return os << "{on " << k.on << ", idle " << k.idle_s << " s, interval " << k.interval_s
              << " s, probes " << k.probes << ", unacknowledged limit " << k.unacknowledged_limit_ms
              << " ms}";
  }
};

// The keepalive settings of the IPv4 socket that process `pid` holds with `local_port` as its
// own port, read from a copy of its descriptor; none, with the reason, when there is none.
std::optional<Keepalive> keepalive_of(pid_t pid, std::uint16_t local_port, std::string& why_not) {
  // A process descriptor, needed by pidfd_getfd to copy the other process's descriptors into this
  // one.
  const int process = ::pidfd_open(pid, 0);
  if (process < 0) {
    why_not = std::string("pidfd_open: ") + std::strerror(errno);
    return std::nullopt;
  }
  std::optional<Keepalive> found;
  // The default reason when no descriptor matches. A later pidfd_getfd failure overwrites it, so
  // the last failure is the one reported.
  why_not = "no socket of port " + std::to_string(local_port);
  std::error_code ec;
  // The error_code overload: if the /proc directory cannot be read, the loop runs zero times
  // instead of throwing.
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    // Each entry's name is the descriptor number. The copy refers to the same socket, so the
    // settings read below are the program's own.
    const int fd = ::pidfd_getfd(process, std::stoi(entry.path().filename()), 0);
    if (fd < 0) {
      why_not = std::string("pidfd_getfd: ") + std::strerror(errno);
      continue;
    }
    sockaddr_in address{};
    socklen_t length = sizeof address;
    // getsockname fails on anything that is not a socket, so files and pipes are skipped. The port
    // is converted from network order before the comparison.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
        address.sin_family == AF_INET && ntohs(address.sin_port) == local_port) {
      Keepalive k;
      // The getsockopt result is ignored; a failed read leaves the field at -1.
      const auto get = [&](int level, int name, int& value) {
        socklen_t size = sizeof value;
        (void)::getsockopt(fd, level, name, &value, &size);
      };
      get(SOL_SOCKET, SO_KEEPALIVE, k.on);
      get(IPPROTO_TCP, TCP_KEEPIDLE, k.idle_s);
      get(IPPROTO_TCP, TCP_KEEPINTVL, k.interval_s);
      get(IPPROTO_TCP, TCP_KEEPCNT, k.probes);
      get(IPPROTO_TCP, TCP_USER_TIMEOUT, k.unacknowledged_limit_ms);
      // If several sockets match the port, the last one found wins.
      found = k;
    }
    ::close(fd);
  }
  ::close(process);
  return found;
}

// Returns empty text when the file cannot be opened, so the find checks below then fail rather
// than throw.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class BrevickTest : public ::testing::Test {
 protected:
  ProgramRun brevick(std::vector<std::string> args, const std::string& input = "",
                     SpawnOptions options = {}) {
    // BREVICK_PATH becomes argv[0], so `args` holds only the program's own arguments.
    args.insert(args.begin(), BREVICK_PATH);
    // Runs the program in the test's temporary directory, where it writes its pairing file and
    // where pairing_file() looks.
    options.working_directory = directory_.path();
    return run_program(args, input, std::move(options));
  }
  [[nodiscard]] std::filesystem::path pairing_file() const {
    // The name the program gives its pairing file in its working directory.
    return directory_.path() / "atv_pairing_file.plist";
  }

  test::TempDirectory directory_;
};

// The full two-connection run: pair-setup on the first connection registers an identity, and
// pair-verify on the second must prove it before the pairing file is written.
TEST_F(BrevickTest, PairsVerifiesAndWritesThePairingFile) {
  std::optional<ControllerIdentity> identity;
  std::optional<std::string> verified;
  AppleTvServer tv([&](Tcp::acceptor& acceptor) -> asio::awaitable<void> {
    AppleTvConnection first =
        co_await pair_first_connection(acceptor, std::string(kCode), identity);
    AppleTvConnection second = co_await accept(acceptor);
    co_await second.answer_handshake();
    VerifyAccessory verify;
    co_await second.send_items(verify.m2(co_await second.receive_items()));
    const Items m3 = co_await second.receive_items();
    // Checked only if pair-setup yielded an identity. Otherwise, or on a failed check, verified
    // stays empty and m4 carries the error item.
    if (identity) verified = verify.check_m3(m3, identity->public_key);
    Items m4 = {state_item(4)};
    if (!verified) m4.push_back(item(Type::ErrorResponse, {2}));
    co_await second.send_items(m4);
  });

  // Trailing blanks and the carriage return are not part of the PIN.
  const ProgramRun run = brevick({"127.0.0.1", tv.port()}, std::string(kCode) + " \t\r\n");
  // Stopped before finished() and the captured identity are read, so the server thread is joined
  // first.
  tv.stop();
  EXPECT_TRUE(tv.finished()) << tv.error();
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.exit_status, 0);
  // Prompt, then the reconnect notice, then the final line, in that order and with nothing else.
  EXPECT_EQ(run.out, std::string(kPrompt) + std::string(kReconnecting) + std::string(kDone));

  // The second connection proved the identity that the first one registered.
  ASSERT_TRUE(identity.has_value());
  EXPECT_TRUE(identity->signature_valid);
  // The identifier is derived from a fixed name, so it is the same on every run. It must match
  // what the device registered, what pair-verify proved, and the file's entry.
  const std::string uuid = remote_pairing::dns_name_uuid("kestrin-rs-tamblin");
  EXPECT_EQ(identity->identifier, uuid);
  EXPECT_EQ(verified, uuid);

  struct stat info {};
  ASSERT_EQ(::stat(pairing_file().c_str(), &info), 0);
  // Only the owner may read or write the file.
  EXPECT_EQ(info.st_mode & 0777, 0600U);
  const auto file = read_pairing_file(pairing_file());
  ASSERT_TRUE(file.has_value());
  const auto identifier = entry_text(*file, "identifier");
  ASSERT_TRUE(identifier.has_value());
  EXPECT_EQ(*identifier, uuid);
  EXPECT_EQ(entry_data(*file, "public_key"),
            std::vector<std::uint8_t>(identity->public_key.begin(), identity->public_key.end()));
  // value_or turns a missing entry into a size of 0, so the check fails instead of throwing.
  EXPECT_EQ(entry_data(*file, "private_key").value_or(std::vector<std::uint8_t>{}).size(), 32U);
  EXPECT_EQ(entry_data(*file, "alt_irk"),
            std::vector<std::uint8_t>(kDeviceAltIrk.begin(), kDeviceAltIrk.end()));
}

// An Apple TV that accepts pair-verify at once: no PIN is asked for and the file carries no
// "alt_irk", since no pair-setup ran.
TEST_F(BrevickTest, VerifiedAtOnceWritesTheFileWithoutAltIrk) {
  // No PIN is typed, so reading standard input would meet end of input.
  AppleTvServer tv(verify_both_connections);
  const ProgramRun run = brevick({"127.0.0.1", tv.port()});
  tv.stop();
  EXPECT_TRUE(tv.finished()) << tv.error();
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.out, std::string(kReconnecting) + std::string(kDone));
  const std::string xml = read_file(pairing_file());
  EXPECT_NE(xml.find("<key>identifier</key>"), std::string::npos);
  // Searches the whole XML text, so the key must not appear anywhere, not only among the keys.
  EXPECT_EQ(xml.find("alt_irk"), std::string::npos);
}

// An Apple TV that leaves the network answers nothing, not even with a reset: each connection
// carries the keepalive that ends the run then, as lurvane's link test shows at work, set as soon
// as the connection is made.
TEST_F(BrevickTest, BothConnectionsCarryKeepalive) {
  // The server thread needs the program's pid, but the pid exists only after spawn, and spawn
  // needs tv.port(). The look callback therefore blocks on this future until set_value below.
  std::promise<pid_t> started;
  // Shared because get() runs once per connection; a plain std::future allows a single get().
  const std::shared_future<pid_t> brevick_pid = started.get_future().share();
  std::vector<std::optional<Keepalive>> seen;
  std::string why_not;
  AppleTvServer tv([&](Tcp::acceptor& acceptor) {
    return verify_both_connections_looking(acceptor, [&](AppleTvConnection& connection) {
      // From the device's end, the remote port is the program's local port, which is what
      // keepalive_of matches.
      const std::uint16_t brevick_port = connection.stream().remote_endpoint().port();
      // seen and why_not are filled on the server thread. They are read only after tv.stop() has
      // joined it.
      seen.push_back(keepalive_of(brevick_pid.get(), brevick_port, why_not));
    });
  });
  SpawnOptions options;
  options.working_directory = directory_.path();
  // Spawned directly rather than through brevick(), because the pid must be known while the
  // program runs.
  ChildProcess brevick = ChildProcess::spawn({BREVICK_PATH, "127.0.0.1", tv.port()}, options);
  started.set_value(brevick.pid());
  EXPECT_EQ(brevick.wait(kProgramDeadline), (ExitStatus{true, 0})) << brevick.err();
  tv.stop();
  EXPECT_TRUE(tv.finished()) << tv.error();

  // Built from the program's own constants, so a change there changes what is expected.
  const Keepalive wanted{
      .on = 1,
      .idle_s = static_cast<int>(program::kKeepaliveIdle.count()),
      .interval_s = static_cast<int>(program::kKeepaliveInterval.count()),
      .probes = program::kKeepaliveProbes,
      .unacknowledged_limit_ms = static_cast<int>(program::kUnacknowledgedLimit.count())};
  // One entry per connection; each must carry the same settings.
  ASSERT_EQ(seen.size(), 2U);
  for (const auto& connection : seen) {
    ASSERT_TRUE(connection.has_value()) << why_not;
    EXPECT_EQ(*connection, wanted);
  }
}

// Fatal stops that a scripted Apple TV provokes: exit status 1, the step's message on standard
// error, no file.
struct FatalRow {
  const char* name;
  std::string input;
  std::function<asio::awaitable<void>(Tcp::acceptor&)> script;
  std::string out;
  std::string err;
  // Empty by default: standard input is fed from `input` and both outputs are captured.
  SpawnOptions streams = {};
};

TEST_F(BrevickTest, FatalStopsDuringPairing) {
  // A first connection that pairs with kCode, whatever the program types.
  const auto pair_with_code = [](Tcp::acceptor& acceptor) -> asio::awaitable<void> {
    std::optional<ControllerIdentity> identity;
    (void)co_await pair_first_connection(acceptor, std::string(kCode), identity);
  };
  // The text shared by the rows whose standard output is a full device (/dev/full).
  const std::string storage_full =
      "Os { code: 28, kind: StorageFull, message: \"No space left on device\" }\n";
  const std::vector<FatalRow> rows = {
      {"the Apple TV refuses the pairing", "",
       [](Tcp::acceptor& acceptor) -> asio::awaitable<void> {
         // Each of the first two requests the program sends is answered with the same refusal.
         AppleTvConnection tv = co_await accept(acceptor);
         co_await tv.answer_handshake();
         (void)co_await tv.receive_items();
         co_await tv.send(refusal("Pairing was declined"));
         (void)co_await tv.receive_items();
         co_await tv.send(refusal("Pairing was declined"));
       },
       "", "no pair: RemotePairing(PairingRejected(\"Pairing was declined\"))\n"},
      {"a wrong PIN", "111111\n",
       [](Tcp::acceptor& acceptor) -> asio::awaitable<void> {
         // The device expects kCode while "111111" is typed, so the proofs cannot match.
         std::optional<ControllerIdentity> identity;
         (void)co_await pair_first_connection(acceptor, std::string(kCode), identity);
       },
       std::string(kPrompt),
       "no pair: UnexpectedResponse(\"missing server proof in SRP response\")\n"},
      {"end of input at the PIN prompt", "",
       [](Tcp::acceptor& acceptor) -> asio::awaitable<void> {
         std::optional<ControllerIdentity> identity;
         (void)co_await pair_first_connection(acceptor, std::string(kCode), identity);
       },
       std::string(kPrompt),
       "no pair: UnexpectedResponse(\"the PIN must have at least six bytes\")\n"},
      // Only the first 64 KiB are read: the PIN is that junk, and proves nothing.
      {"a MiB of zeros without a line feed", std::string(1 << 20, '\0'), pair_with_code,
       std::string(kPrompt),
       "no pair: UnexpectedResponse(\"missing server proof in SRP response\")\n"},
      {"a PIN that is not UTF-8",
       "24\xff"
       "810\n",
       [](Tcp::acceptor& acceptor) -> asio::awaitable<void> {
         std::optional<ControllerIdentity> identity;
         (void)co_await pair_first_connection(acceptor, std::string(kCode), identity);
       },
       std::string(kPrompt),
       "Failed to read line: Error { kind: InvalidData, message: \"stream did not contain valid "
       "UTF-8\" }\n"},
      {"a PIN asked for on the second connection", std::string(kCode) + "\n",
       [](Tcp::acceptor& acceptor) -> asio::awaitable<void> {
         // The first connection stays open while the second one is refused at pair-verify and runs
         // into pair-setup again.
         std::optional<ControllerIdentity> identity;
         AppleTvConnection first =
             co_await pair_first_connection(acceptor, std::string(kCode), identity);
         std::optional<ControllerIdentity> again;
         (void)co_await pair_first_connection(acceptor, std::string(kCode), again);
       },
       std::string(kPrompt) + std::string(kReconnecting), "we tried to pair again :(\n"},
      // A closed standard input is /dev/null, not whatever descriptor took its number.
      {"standard input closed at the PIN prompt",
       "",
       pair_with_code,
       std::string(kPrompt),
       "no pair: UnexpectedResponse(\"the PIN must have at least six bytes\")\n",
       {.stdin_from = SpawnOptions::Input::Closed}},
      {"the prompt cannot be written",
       std::string(kCode) + "\n",
       pair_with_code,
       "",
       "called `Result::unwrap()` on an `Err` value: " + storage_full,
       {.stdout_to = SpawnOptions::Output::DevFull}},
      {"\"Reconnecting...\" cannot be written",
       "",
       verify_both_connections,
       "",
       "failed to write to standard output: " + storage_full,
       {.stdout_to = SpawnOptions::Output::DevFull}},
  };
  // All rows share one temporary directory. Because no row writes a file, each row's existence
  // check starts from an empty directory.
  for (const FatalRow& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh server per row, on a new port.
    AppleTvServer tv(row.script);
    const ProgramRun run = brevick({"127.0.0.1", tv.port()}, row.input, row.streams);
    // The program has exited by now; a script still waiting for a message is abandoned.
    tv.stop();
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.out, row.out);
    EXPECT_EQ(run.err, row.err);
    EXPECT_FALSE(std::filesystem::exists(pairing_file()));
  }
}

TEST_F(BrevickTest, FatalStopsBeforeAnyPairing) {
  // A port that was just free: nothing listens there.
  std::string closed_port;
  {
    // The acceptor is closed when this scope ends, so nothing listens on the port it had.
    asio::io_context io;
    Tcp::acceptor probe(io, Tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    closed_port = std::to_string(probe.local_endpoint().port());
  }
  const std::string refused =
      "Failed to connect: Os { code: 111, kind: ConnectionRefused, message: \"Connection "
      "refused\" }\n";
  const std::string unwrap = "called `Result::unwrap()` on an `Err` value: ";
  struct Row {
    std::vector<std::string> args;
    std::string err;
  };
  // "+port" is parsed like the plain port, and port 0 gets the same refused connect.
  const std::vector<Row> rows = {
      {{"127.0.0.1", closed_port}, refused},
      {{"127.0.0.1", "+" + closed_port}, refused},
      {{"127.0.0.1", "0"}, refused},
      {{"127.0.0.1", ""}, unwrap + "ParseIntError { kind: Empty }\n"},
      {{"127.0.0.1", "-1"}, unwrap + "ParseIntError { kind: InvalidDigit }\n"},
      {{"127.0.0.1", "8080x"}, unwrap + "ParseIntError { kind: InvalidDigit }\n"},
      {{"127.0.0.1", "65536"}, unwrap + "ParseIntError { kind: PosOverflow }\n"},
      {{"localhost", closed_port}, "failed to parse IP: AddrParseError(Ip)\n"},
      // The port is looked at first.
      {{"localhost", "x"}, unwrap + "ParseIntError { kind: InvalidDigit }\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args[0] + " " + row.args[1]);
    const ProgramRun run = brevick(row.args);
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, row.err);
  }
}

TEST_F(BrevickTest, CommandLine) {
  // Help exits with status 0; only its key phrases are checked, not the full text.
  const ProgramRun help = brevick({"--help"});
  EXPECT_EQ(help.exit_status, 0);
  EXPECT_NE(help.out.find("Pair with the device"), std::string::npos);
  EXPECT_NE(help.out.find("The IP of the Apple TV"), std::string::npos);
  EXPECT_NE(help.out.find("The port of the Apple TV"), std::string::npos);
  EXPECT_NE(help.out.find("Show about information"), std::string::npos);
  EXPECT_NE(help.out.find("brevick"), std::string::npos);

  // --about looks at nothing else, but the positionals are still required.
  const ProgramRun about = brevick({"--about", "not an address", "not a port"});
  EXPECT_EQ(about.exit_status, 0);
  EXPECT_EQ(about.out, "pair - pair with the Apple TV\n");
  EXPECT_EQ(about.err, "");
  // Each of these is a usage error: status 2, nothing on standard output, some text on standard
  // error.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--about"}, std::vector<std::string>{"127.0.0.1"},
        std::vector<std::string>{"127.0.0.1", "1", "2"},
        std::vector<std::string>{"--version", "127.0.0.1", "1"},
        // A flag takes no value, not even one that says what the flag would.
        std::vector<std::string>{"--about=false", "127.0.0.1", "1"},
        std::vector<std::string>{"--about=true", "127.0.0.1", "1"},
        std::vector<std::string>{"127.0.0.1", "1", "--about="}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const ProgramRun usage = brevick(args);
    EXPECT_EQ(usage.exit_status, 2);
    EXPECT_EQ(usage.out, "");
    EXPECT_NE(usage.err, "");
  }
}

// A closed standard output is not an error for the about line, while a full one is.
TEST_F(BrevickTest, AboutLineOnAClosedOrFullStandardOutput) {
  const std::vector<std::string> args = {"--about", "127.0.0.1", "1"};
  // Expected: status 0 with nothing on standard error.
  const ProgramRun closed = brevick(args, "", {.stdout_to = SpawnOptions::Output::Closed});
  EXPECT_EQ(closed.exit_status, 0);
  EXPECT_EQ(closed.err, "");
  // Expected: status 1 with the write error on standard error.
  const ProgramRun full = brevick(args, "", {.stdout_to = SpawnOptions::Output::DevFull});
  EXPECT_EQ(full.exit_status, 1);
  EXPECT_EQ(full.err,
            "failed to write to standard output: Os { code: 28, kind: StorageFull, message: \"No "
            "space left on device\" }\n");
}

}  // namespace
}  // namespace kestrin::test
