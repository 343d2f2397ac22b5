// PairableHost over a loopback connection against the scripted device: handshake, pair-setup,
// the checks and the errors, and what the host keeps afterwards.
#include "src/remote_pairing/responder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "src/bytes.hpp"
#include "src/remote_pairing/messages.hpp"
#include "src/remote_pairing/socket.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/loopback.hpp"
#include "tests/support/memory_stream.hpp"
#include "tests/support/scripted_device.hpp"
#include "tests/support/srp_secrets.hpp"

namespace kestrin::remote_pairing {
namespace {

namespace pd = kestrin::plist_helpers;
using asio::ip::tcp;
using enum PairingDataComponentType;
using Socket = RpPairingSocket<tcp::socket>;
using Host = PairableHost<Socket>;
using Device = test::ScriptedDevice<Socket>;

// Collapses a result to "ok" or to the error's debug text, so a table row can hold success and
// every failure kind in one string.
std::string debug_of(const Result<void>& result) {
  return result ? "ok" : debug_text(result.error());
}
// The same for results that carry a value; the value is dropped and only success or the error's
// text is reported.
template <typename T>
std::string debug_of(const Result<T>& result) {
  return result ? "ok" : debug_text(result.error());
}

// What stays of a host once its step has ended and it has been dropped.
struct HostAfter {
  // How many messages the host had numbered when it was dropped: the tests expect 1 after a
  // handshake reply, 3 after handshake reply, M2 and an error answer, and 4 after a full pairing.
  std::uint64_t sequence_number = 0;
  // A copy of the host's shared key bytes, because the key object dies with the host; the tests
  // expect it empty whenever pair-setup failed.
  std::vector<std::uint8_t> shared_key;
  // The peer the host holds after its step; the failing tests expect none.
  std::optional<PeerDevice> peer_device;
};

// Each test gets a new fixture, so `info`, `record` and `shown_codes` start fresh; tests change
// `info.pinless` or replace `record` before calling run when a row needs it.
class ResponderTest : public ::testing::Test {
 protected:
  // Runs the host's step and the device's script together over a fresh loopback connection.
  // Each side closes its end as soon as it is done, so the other never waits for a message
  // that cannot come.
  template <typename HostStep, typename DeviceScript>
  HostAfter run(HostStep host_step, DeviceScript device_script) {
    // A fresh io_context per call, so no work or socket left over from an earlier table row can
    // run into the next one.
    asio::io_context io;
    auto [client, server] = test::loopback_pair(io);

    HostAfter after;
    // The host lives on the heap so the host coroutine can destroy it as soon as its step ends,
    // closing the server end while the device may still be reading.
    auto host = std::make_unique<Host>(Socket(std::move(server), "device"), info);
    // The device takes the other end; neither side shares any state with the other except through
    // the connection.
    Device device(Socket(std::move(client), "host"));
    // Both coroutines run on the same io_context, so they interleave only at their co_await points
    // and run returns when both are finished.
    test::run_both(
        io,
        [&]() -> asio::awaitable<void> {
          co_await host_step(*host);
          // The snapshot has to be taken here, before reset, because nothing of the host can be
          // read once it has been destroyed.
          after.sequence_number = host->sequence_number();
          after.shared_key.assign(host->shared_key().span().begin(),
                                  host->shared_key().span().end());
          after.peer_device = host->peer_device();
          // Dropping the host closes its end, so a device script blocked in recv or async_read
          // sees the end of the stream instead of waiting forever.
          host.reset();
        },
        [&]() -> asio::awaitable<void> {
          // Any result the script needs is written into variables the test captured by reference,
          // since the script itself returns nothing.
          co_await device_script(device);
          // A host still waiting for the device reads the end of the stream.
          device.socket().stream().close();
        });
    // By the time run returns, both coroutines are done, so the by-reference results captured in
    // the steps are already filled.
    return after;
  }

  // accept() with this fixture's record and a display callback that notes each code.
  auto accepting(Result<PeerDevice>& result) {
    // The lambda holds `result` by reference; this is valid because run finishes before the test
    // reads the variable or leaves its scope.
    return [this, &result](Host& host) -> asio::awaitable<void> {
      DisplayCode display = noting_codes();
      // accept goes through the handshake before pair-setup, as the refusal tests show: a device
      // that opens with pairing data is refused for lacking the handshake path. The record is
      // passed in and receives the device's altIRK on success.
      result = co_await host.accept(record, std::move(display));
    };
  }

  // pair_setup alone, without the handshake, with the same record and callback.
  auto setting_up(Result<PeerDevice>& result) {
    // Without the handshake, the device script has to open with M1, and the sequence number starts
    // at 0, which the malformed-M1 test checks.
    return [this, &result](Host& host) -> asio::awaitable<void> {
      DisplayCode display = noting_codes();
      result = co_await host.pair_setup(record, std::move(display));
    };
  }

  // A display callback that notes each code it is given.
  DisplayCode noting_codes() {
    // The callback finishes at once; codes are appended in the order the host shows them, so the
    // last element is always the latest code.
    return [this](std::string code) -> asio::awaitable<void> {
      shown_codes.push_back(std::move(code));
      co_return;
    };
  }

  // The code the host showed, for the device to type.
  const std::function<std::string()> shown_code = [this] {
    // The device calls this lazily, after the host has displayed a code; an empty string comes
    // back if nothing has been shown yet.
    return shown_codes.empty() ? std::string() : shown_codes.back();
  };

  // A fixed altIRK of sixteen bytes lets the success test recognise the host's own value inside
  // M6.
  PairableHostInfo info = [] {
    PairableHostInfo i;
    i.alt_irk = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    return i;
  }();
  // Regenerated for each test by the fixture; the failure tests expect its altIRK to stay empty,
  // so only a completed pair-setup writes it.
  RpPairingFile record = RpPairingFile::generate("kestrin-rs");
  // Filled by noting_codes; tests that loop over rows clear it so shown_code and the size checks
  // see only the current row's codes.
  std::vector<std::string> shown_codes;

  // Every test here checks the host's warnings: the capture, the test program's only log
  // output, is in place before any host runs.
  void SetUp() override { ASSERT_TRUE(kestrin::test::log_capture_installed()); }
};

// The responder's warnings captured since the last clear.
std::vector<std::string> responder_warnings() {
  std::vector<std::string> messages;
  // Holds the events since the last clear_captured_events, so tests clear before each row to keep
  // one row's warnings from counting in the next.
  for (const auto& event : kestrin::test::captured_events()) {
    // Only warnings from the responder's log target count; other levels and other targets are
    // ignored.
    if (event.level == log::Level::Warn && event.target == kResponderLogTarget)
      messages.push_back(event.message);
  }
  return messages;
}

// --- message helpers -------------------------------------------------------------------

TEST(ExpectState, ReadsTheFirstStateItemOnly) {
  // Each row pairs a list of TLV items with the state the caller expects and the debug text of the
  // outcome.
  struct Row {
    const char* name;
    std::vector<TLV8Entry> entries;
    PairingState expected;
    std::string result;
  };
  // The rows show that only the first byte of the first State item is read: {5, 9} passes as M5,
  // two State items are judged by the 3 that comes first, and an empty State item is reported like
  // a missing one, as None.
  const Row rows[] = {
      {"match", {{Method, {0}}, {State, {1}}}, PairingState::M1, "ok"},
      {"extra bytes ignored", {{State, {5, 9}}}, PairingState::M5, "ok"},
      {"first of two",
       {{State, {3}}, {State, {5}}},
       PairingState::M5,
       "UnexpectedResponse(\"unexpected pair-setup state: expected 5, got Some(3)\")"},
      {"wrong",
       {{State, {5}}},
       PairingState::M3,
       "UnexpectedResponse(\"unexpected pair-setup state: expected 3, got Some(5)\")"},
      {"missing",
       {{Method, {0}}},
       PairingState::M1,
       "UnexpectedResponse(\"unexpected pair-setup state: expected 1, got None\")"},
      {"empty data",
       {{State, {}}},
       PairingState::M1,
       "UnexpectedResponse(\"unexpected pair-setup state: expected 1, got None\")"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // expect_state returns Result<void>, so a match shows as "ok".
    EXPECT_EQ(debug_of(expect_state(row.entries, row.expected)), row.result);
  }
}

// Any ErrorResponse item fails the check, whatever its data; the message quotes the bytes of the
// first such item.
TEST(EnsureNoError, RefusesAnyErrorResponseItem) {
  struct Row {
    const char* name;
    std::vector<TLV8Entry> entries;
    std::string result;
  };
  // The empty and two-item rows show that an item with no bytes still counts as an error and that
  // only the first item's bytes appear.
  const Row rows[] = {
      {"none", {{State, {4}}, {Proof, {1, 2}}}, "ok"},
      {"code 2",
       {{State, {4}}, {ErrorResponse, {2}}},
       "UnexpectedResponse(\"device returned pairing error: [2]\")"},
      {"empty", {{ErrorResponse, {}}}, "UnexpectedResponse(\"device returned pairing error: []\")"},
      {"first of two",
       {{ErrorResponse, {6, 1}}, {ErrorResponse, {2}}},
       "UnexpectedResponse(\"device returned pairing error: [6, 1]\")"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(debug_of(ensure_no_error(row.entries)), row.result);
  }
}

// Each code is the high 32 bits of a draw times 10^6, printed as six digits. For example,
// 300,000,000 × 10^6 = 3 × 10^14, whose high half is 69,849, so the code is "069849" with its
// leading zero kept.
TEST(SetupCode, SixDigitsFromOneOrTwoDraws) {
  struct Row {
    const char* name;
    std::uint32_t first;
    std::uint32_t second;
    std::string code;
    int second_draws;
  };
  // 4293 × 10^6 = 4,293,000,000 is below the bound 4,294,967,296 − 10^6 = 4,293,967,296, so one
  // draw gives "000000". 4294 × 10^6 = 4,294,000,000 is above it, and the second draw can raise
  // the result by at most one: "000000" with 0, "000001" with 0xffffffff.
  const Row rows[] = {
      {"zero", 0, 0, "000000", 0},
      {"leading zeros kept", 300'000'000, 0, "069849", 0},
      // The low half equals the bound 2^32 - 10^6 exactly: decided by one draw.
      {"largest", 0xffffffff, 0xffffffff, "999999", 0},
      {"low half below the bound", 4293, 0xffffffff, "000000", 0},
      // 4294 × 10^6 leaves a low half above the bound: a second draw decides.
      {"second draw without carry", 4294, 0, "000000", 1},
      {"second draw with carry", 4294, 0xffffffff, "000001", 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Counts calls to the second-draw function, so each row also shows whether the code needed
    // that draw.
    int draws = 0;
    EXPECT_EQ(setup_code_from_draws(row.first,
                                    [&] {
                                      ++draws;
                                      return row.second;
                                    }),
              row.code);
    EXPECT_EQ(draws, row.second_draws);
  }
}

// draw_setup_code takes real random input here, unlike setup_code_from_draws above, so the test
// can only bound the spread, with limits set so that a false failure is vanishingly rare.
TEST(SetupCode, DrawnCodesDifferAndSpreadOverEveryDigit) {
  // 200 codes out of a million: fewer than 195 different ones needs six equal pairs, about
  // 1e-13 likely, and fewer than eight digits in one position about 1e-29. A constant code gives
  // one, a code drawn from a single random byte about 139 different ones.
  constexpr int kDraws = 200;
  // The distinct codes across all draws, for the overall spread.
  std::set<std::string> codes;
  // One set of digits seen for each of the six positions, so a digit stuck in one place shows up
  // even if the codes as a whole differ.
  std::array<std::set<char>, 6> digits_at;
  for (int i = 0; i < kDraws; ++i) {
    const std::string code = draw_setup_code();
    ASSERT_EQ(code.size(), 6u);
    // Both ASSERTs stop the test at the first malformed code, which is printed.
    ASSERT_TRUE(std::ranges::all_of(code, [](char c) { return c >= '0' && c <= '9'; })) << code;
    codes.insert(code);
    for (std::size_t position = 0; position < code.size(); ++position) {
      digits_at[position].insert(code[position]);
    }
  }
  EXPECT_GE(codes.size(), 195u);
  for (std::size_t position = 0; position < digits_at.size(); ++position) {
    EXPECT_GE(digits_at[position].size(), 8u) << "position " << position;
  }
}

TEST(DeviceInfoLength, DefaultsFitAndTheBoundIsExact) {
  // The identifier is 36 bytes in every row; only name and model vary.
  const std::string identifier(36, 'a');
  PairableHostInfo info;
  // The default name "kestrin-rs" (10 bytes) and model "Mac17,7" (7 bytes) give 183 + 10 + 7 =
  // 200.
  EXPECT_EQ(device_info_length(info, identifier), 200u);
  EXPECT_TRUE(check_device_info_length(info, identifier).has_value());
  // 183 + name + model, one more for each longer than 32 bytes: 255 at most, so name and model
  // take 71 bytes together at most, 70 when both are longer than 32.
  struct Row {
    const char* name;
    std::size_t name_bytes;
    std::size_t model_bytes;
    std::size_t length;
  };
  // Worked from the rule above: 1 + 70 with the model over 32 gives 183 + 71 + 1 = 255, and 33 +
  // 37 with both over 32 gives 183 + 70 + 2 = 255. Each 256 row is one byte past the limit.
  const Row rows[] = {
      {"both at 32", 32, 32, 247},           {"71, the model over 32", 1, 70, 255},
      {"72, the model over 32", 1, 71, 256}, {"71, the name over 32", 70, 1, 255},
      {"72, the name over 32", 71, 1, 256},  {"70, both over 32", 33, 37, 255},
      {"71, both over 32", 33, 38, 256},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    info.name = std::string(row.name_bytes, 'n');
    info.model = std::string(row.model_bytes, 'm');
    EXPECT_EQ(device_info_length(info, identifier), row.length);
    const auto checked = check_device_info_length(info, identifier);
    // kTlvItemMax is the limit named in the error, 255, so only the 256-byte rows must be refused.
    if (row.length <= kTlvItemMax) {
      EXPECT_TRUE(checked.has_value());
    } else {
      ASSERT_FALSE(checked.has_value());
      // Every refused row is 256 bytes long, so one fixed message fits them all.
      EXPECT_EQ(debug_text(checked.error()), "DeviceInfoTooLong { length: 256, limit: 255 }");
    }
  }
}

// --- handshake -------------------------------------------------------------------------

// The whole frame of the handshake reply as it goes on the wire: the magic, the body's length
// in two big-endian bytes, and the body with its keys in sorted order.
std::string expected_reply_frame(bool pinless) {
  // identifier and udid are empty strings, and sequenceNumber and forRequestIdentifier are both 0;
  // allowsPinlessPairing is the only part that changes between the two calls.
  const std::string body =
      std::string(
          R"({"message":{"plain":{"_0":{"response":{"_1":{"handshake":{"_0":{"deviceOptions":{)"
          R"("allowsIncomingTunnelConnections":false,"allowsPairSetup":true,)"
          R"("allowsPinlessPairing":)") +
      (pinless ? "true" : "false") +
      R"(,"allowsSharingSensitiveInfo":false,"allowsUpgradeOfLockdownPairings":false},)"
      R"("minimumSupportedWireProtocolVersion":8,"peerDeviceInfo":{)"
      R"("deviceKVSIncludesSensitiveInfo":false,"identifier":"","model":"Mac17,7",)"
      R"("name":"kestrin-rs","udid":""},"wireProtocolVersion":26}}},"forRequestIdentifier":0}}}},)"
      R"("originatedBy":"device","sequenceNumber":0})";
  // The high byte is written before the low byte; the body is well under 65,536 bytes, so two
  // bytes hold its length.
  return "RPPairing" + std::string{static_cast<char>(body.size() >> 8)} +
         static_cast<char>(body.size() & 0xff) + body;
}

// Only a boolean true for attemptPairVerify is refused: false, the string "true", the integer 1,
// missing hostOptions and a body that is not a dictionary all get the same reply.
TEST_F(ResponderTest, HandshakeAnswersEveryRequestThatIsNotForPairVerify) {
  pd::Dictionary no_options;
  // A handshake body that has a version but no hostOptions.
  no_options.insert("wireProtocolVersion", 1000);
  struct Row {
    const char* name;
    pd::Value request;
  };
  const Row rows[] = {
      {"attemptPairVerify false", test::handshake_request(false)},
      {"attemptPairVerify \"true\"", test::handshake_request("true")},
      {"attemptPairVerify 1", test::handshake_request(1)},
      {"no hostOptions", wrap_in_path({"request", "_0", "handshake", "_0"}, no_options)},
      {"body is an integer", wrap_in_path({"request", "_0", "handshake", "_0"}, 7)},
  };
  // Both pinless settings run every row, and only the allowsPinlessPairing flag in the expected
  // frame differs.
  for (const bool pinless : {false, true}) {
    info.pinless = pinless;
    for (const auto& row : rows) {
      SCOPED_TRACE(row.name);
      // Starts as an error so that a host step which never ran shows as "not run", not as success.
      Result<void> handshake = unexpected_response("not run");
      std::string wire;
      // The device reads until the host is dropped and closes its end; as_tuple turns that
      // end-of-stream error into a value rather than an exception.
      const auto after = run(
          [&](Host& host) -> asio::awaitable<void> { handshake = co_await host.handshake(); },
          [&](Device& device) -> asio::awaitable<void> {
            (void)co_await device.send(row.request);
            // Everything the host writes until it is dropped and its end closes.
            (void)co_await asio::async_read(device.socket().stream(), asio::dynamic_buffer(wire),
                                            asio::experimental::as_tuple(asio::use_awaitable));
          });
      EXPECT_EQ(debug_of(handshake), "ok");
      // Byte-for-byte, so the reply frame is exactly one message with nothing sent after it.
      EXPECT_EQ(wire, expected_reply_frame(pinless));
      // One message was numbered, the handshake reply, which itself went out with sequenceNumber
      // 0.
      EXPECT_EQ(after.sequence_number, 1u);
    }
  }
}

TEST_F(ResponderTest, HandshakeRefusalsSendNothing) {
  struct Row {
    const char* name;
    pd::Value request;
    std::string error;
  };
  const Row rows[] = {
      {"pair-verify requested", test::handshake_request(true),
       "UnexpectedResponse(\"device requested pair-verify; only device-initiated pair-setup is "
       "supported\")"},
      {"pairing data first", test::device_pairing_event(test::device_m1(), true),
       "UnexpectedResponse(\"missing request._0.handshake._0 in device handshake\")"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Result<PeerDevice> accepted = unexpected_response("not run");
    // Starts holding a value, so a false has_value afterwards proves that recv failed at the end
    // of the stream rather than receiving a reply.
    Result<pd::Value> answer = pd::Value();
    const auto after = run(accepting(accepted), [&](Device& device) -> asio::awaitable<void> {
      (void)co_await device.send(row.request);
      answer = co_await device.recv();
    });
    EXPECT_EQ(debug_of(accepted), row.error);
    EXPECT_FALSE(answer.has_value()) << "the host answered";
    // Refusing sends nothing, so the sequence number is never advanced.
    EXPECT_EQ(after.sequence_number, 0u);
    // Pair-setup was never reached, so no code was shown.
    EXPECT_TRUE(shown_codes.empty());
  }
}

// --- pair-setup ------------------------------------------------------------------------

TEST_F(ResponderTest, SuccessfulPairingStoresKeyDeviceAndAltIrk) {
  // Clears earlier events so the final check sees only this run's warnings.
  kestrin::test::clear_captured_events();
  Result<PeerDevice> accepted = unexpected_response("not run");
  Result<test::HostIdentity> host_identity = unexpected_response("not run");
  std::vector<TLV8Entry> m2;
  std::vector<std::uint8_t> device_key;
  // A default-constructed device identity; its altIRK is what the record is expected to take on.
  const test::DeviceIdentity identity;
  const auto after = run(accepting(accepted), [&](Device& device) -> asio::awaitable<void> {
    // start receives the code through shown_code, so it reads the code the host actually displayed
    // before sending its proof.
    auto srp = co_await device.start(shown_code);
    // If start failed, the script stops; closing the stream then makes accept fail, and the
    // asserts below report it.
    if (!srp) co_return;
    m2 = srp->m2;
    // The device's own copy of K, to compare with the key the host keeps.
    device_key.assign(srp->session.key.span().begin(), srp->session.key.span().end());
    const auto m3 = srp->m3();
    (void)co_await device.send_tlv(m3);
    (void)co_await device.recv_tlv();
    const auto m5 = test::device_m5(*srp, identity);
    (void)co_await device.send_tlv(m5);
    auto m6 = co_await device.recv_tlv();
    // read_m6 takes the session from the device's SRP exchange and returns the host identity that
    // M6 carries.
    if (m6) host_identity = test::read_m6(*srp, *m6);
  });

  ASSERT_TRUE(accepted.has_value()) << debug_of(accepted);
  EXPECT_EQ(*accepted, test::as_peer_device(identity));
  ASSERT_EQ(shown_codes.size(), 1u);
  EXPECT_EQ(shown_codes[0].size(), 6u);

  // M2: State, Salt (16), B as 255 + 129.
  ASSERT_EQ(m2.size(), 4u);
  EXPECT_EQ(m2[0], (TLV8Entry{State, {2}}));
  EXPECT_EQ(m2[1].tlv_type, Salt);
  EXPECT_EQ(m2[1].data.size(), 16u);
  EXPECT_EQ(m2[2].tlv_type, PublicKey);
  // B is 384 bytes, 3072 bits, and one TLV item holds at most 255, so it is split 255 + 129 in
  // order.
  EXPECT_EQ(m2[2].data.size(), 255u);
  EXPECT_EQ(m2[3].tlv_type, PublicKey);
  EXPECT_EQ(m2[3].data.size(), 129u);

  // M6: the host's identity, signed with the record's key, with the host's own altIRK.
  ASSERT_TRUE(host_identity.has_value()) << debug_of(host_identity);
  // The host identity has four items: besides the identifier, key and device info checked below,
  // there is one more item not compared here.
  EXPECT_EQ(host_identity->items.size(), 4u);
  EXPECT_EQ(host_identity->identifier, record.identifier());
  EXPECT_EQ(host_identity->public_key, record.public_key());
  // The device info the host signs carries the record's identifier and the fixture's altIRK, plus
  // the default model and name seen in the handshake reply.
  EXPECT_EQ(host_identity->device,
            (PeerDevice{record.identifier(), info.alt_irk, "Mac17,7", "kestrin-rs", ""}));

  // Four messages numbered: the handshake reply, M2, M4 and M6.
  EXPECT_EQ(after.sequence_number, 4u);
  EXPECT_EQ(after.shared_key.size(), 64u);
  // Both sides derived the same 64-byte K, so the host's key matches the device's.
  EXPECT_EQ(after.shared_key, device_key);
  EXPECT_EQ(after.peer_device, test::as_peer_device(identity));
  // accept wrote the device's altIRK into the fixture's record.
  EXPECT_EQ(record.alt_irk(), std::optional(identity.alt_irk));
  EXPECT_TRUE(responder_warnings().empty());
}

// A secret whose A is shorter than N (or, with `short_a` false, as long), found by counting
// up from a fixed pattern.
std::array<std::uint8_t, srp::kSecretSize> secret_with_a(bool short_a) {
  // A client over the 3072-bit group, used only to compute A for candidate secrets.
  const srp::SrpClient client(srp::G_3072());
  const auto public_of = [&](srp::SecretView secret) { return client.compute_a_pub(secret); };
  // Searches from the fixed starting pattern 0x3c for a secret whose A is shorter than N, or
  // exactly as long.
  const auto a = test::find_secret(public_of, short_a, 0x3c);
  // Records a failure but still returns a value, so the callers can go on without checking.
  if (!a) ADD_FAILURE() << "no such A found";
  return a.value_or(test::SrpSecret{});
}
// A shorthand for the rows that need only a short A.
std::array<std::uint8_t, srp::kSecretSize> secret_with_short_a() { return secret_with_a(true); }

// The proof check on its own, with the device's proof made under either padding rule: the
// second rule is tried only for a short A and must let the right code through, never a wrong
// one; every refusal logs exactly one warning.
TEST(CheckClientProof, RightCodeUnderEitherRuleWrongCodeNever) {
  using responder_detail::ProofRefusal;
  using enum srp::SrpConvention;
  // The host's offer for code "123456" with a salt of sixteen 0x5a bytes, shared by every row.
  const responder_detail::SrpOffer offer =
      responder_detail::offer_srp("123456", std::vector<std::uint8_t>(16, 0x5a));
  const auto full_a = secret_with_a(false);
  const auto short_a = secret_with_a(true);
  // The same text is both the expected warning and the message the wrong-code tests expect.
  const std::string wrong_code = "SRP client proof verification failed (wrong PIN?)";
  struct Row {
    const char* name;
    std::array<std::uint8_t, srp::kSecretSize> a;
    srp::SrpConvention convention;
    std::string code;
    std::optional<ProofRefusal> refusal;
    std::string warning;  // empty: none
  };
  const Row rows[] = {
      {"full-length A, our rule", full_a, Compact, "123456", std::nullopt, ""},
      {"full-length A, A padded in u and M2", full_a, PaddedA, "123456", std::nullopt, ""},
      {"short A, our rule", short_a, Compact, "123456", std::nullopt, ""},
      {"short A, A padded in u and M2", short_a, PaddedA, "123456", std::nullopt, ""},
      {"full-length A, wrong code", full_a, Compact, "123457", ProofRefusal::WrongCode, wrong_code},
      {"short A, wrong code, our rule", short_a, Compact, "123457", ProofRefusal::WrongCode,
       wrong_code},
      {"short A, wrong code, A padded in u and M2", short_a, PaddedA, "123457",
       ProofRefusal::WrongCode, wrong_code},
  };
  // A plain TEST does not run the fixture's SetUp, so the log capture is checked here.
  ASSERT_TRUE(kestrin::test::log_capture_installed());
  const srp::SrpClient client(srp::G_3072());
  // The SRP username every row uses, in line with the proof the host checks.
  const auto user = bytes_of("Pair-Setup");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Cleared per row, so each row's warning count is its own.
    kestrin::test::clear_captured_events();
    // The device's view of the exchange under the row's padding rule; a wrong code still gives a
    // proof, just one that cannot match.
    const auto device = client.process_reply(row.a, user, bytes_of(row.code), offer.salt,
                                             offer.b_pub, row.convention);
    ASSERT_TRUE(device.has_value());
    // check_client_proof gets the offer, the device's A and the device's proof, and returns either
    // a session or a ProofRefusal.
    const auto session = responder_detail::check_client_proof(offer, client.compute_a_pub(row.a),
                                                              device->client_proof);
    if (row.refusal) {
      ASSERT_FALSE(session.has_value());
      EXPECT_EQ(session.error(), *row.refusal);
    } else {
      ASSERT_TRUE(session.has_value());
      // The same K and the proof the device expects: the session of the device's own rule.
      EXPECT_EQ(session->key, device->key);
      EXPECT_EQ(session->server_proof, device->server_proof);
    }
    // A refusal produces exactly one warning and a success none.
    EXPECT_EQ(responder_warnings(), row.warning.empty() ? std::vector<std::string>{}
                                                        : std::vector<std::string>{row.warning});
  }
}

// Devices that pad A where we do not, and those that follow our rule, both pair when their A
// is short: the right code must never look like a wrong one.
TEST_F(ResponderTest, ShortAPairsUnderEitherPaddingConvention) {
  struct Row {
    const char* name;
    srp::SrpConvention convention;
  };
  const Row rows[] = {{"our rule", srp::SrpConvention::Compact},
                      {"A padded in u and M2", srp::SrpConvention::PaddedA}};
  // The search is done once and its secret reused for both rows.
  const auto short_a = secret_with_short_a();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    kestrin::test::clear_captured_events();
    shown_codes.clear();
    // A new record per row, since a successful pairing writes the device's altIRK into it.
    record = RpPairingFile::generate("kestrin-rs");
    Result<PeerDevice> accepted = unexpected_response("not run");
    Result<test::HostIdentity> paired = unexpected_response("not run");
    std::vector<std::uint8_t> device_key;
    const auto after = run(accepting(accepted), [&](Device& device) -> asio::awaitable<void> {
      // Sets the device's secret and padding rule before pair begins, so its A is the short one.
      device.srp_options = {short_a, row.convention};
      // pair runs the device's whole exchange and returns what it reads from M6.
      paired = co_await device.pair(shown_code);
    });
    ASSERT_TRUE(accepted.has_value()) << debug_of(accepted);
    ASSERT_TRUE(paired.has_value()) << debug_of(paired);
    EXPECT_EQ(after.shared_key.size(), 64u);
    EXPECT_TRUE(responder_warnings().empty());
  }
}

TEST_F(ResponderTest, PinlessModeShowsAndUsesTheFixedCode) {
  info.pinless = true;
  Result<PeerDevice> accepted = unexpected_response("not run");
  Result<test::HostIdentity> paired = unexpected_response("not run");
  run(accepting(accepted), [&](Device& device) -> asio::awaitable<void> {
    // The device types the constant rather than the shown code, so success means the host also
    // used kPinlessSetupCode.
    const std::function<std::string()> code = [] { return std::string(kPinlessSetupCode); };
    paired = co_await device.pair(code);
  });
  // In pinless mode a code is still displayed, exactly once, and it is the constant.
  EXPECT_EQ(shown_codes, std::vector<std::string>{"417306"});
  EXPECT_TRUE(accepted.has_value()) << debug_of(accepted);
  EXPECT_TRUE(paired.has_value()) << debug_of(paired);
}

// A wrong code is refused whatever rule the device pads A by: the second check for a short A
// must not let it through.
TEST_F(ResponderTest, WrongCodeIsAnsweredWithErrorAndStoresNothing) {
  struct Row {
    const char* name;
    test::DeviceSrpOptions srp;
  };
  // The first row leaves the options at their defaults; the second forces a short A padded in u
  // and M2.
  const Row rows[] = {
      {"drawn a", {}},
      {"short A padded in u and M2", {secret_with_short_a(), srp::SrpConvention::PaddedA}}};
  // Changes the last digit by one, wrapping 9 to 0: a shown "123459" becomes "123450". It reads
  // the first shown code, which exists by the time the device sends M3.
  const std::function<std::string()> wrong_code = [this] {
    std::string wrong = shown_codes.at(0);
    wrong[5] = wrong[5] == '9' ? '0' : static_cast<char>(wrong[5] + 1);
    return wrong;
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    kestrin::test::clear_captured_events();
    shown_codes.clear();
    Result<PeerDevice> accepted = unexpected_response("not run");
    Result<std::vector<TLV8Entry>> answer = unexpected_response("not run");
    const auto after = run(accepting(accepted), [&](Device& device) -> asio::awaitable<void> {
      device.srp_options = row.srp;
      auto srp = co_await device.start(wrong_code);
      const auto m3 = srp->m3();
      (void)co_await device.send_tlv(m3);
      answer = co_await device.recv_tlv();
    });
    EXPECT_EQ(debug_of(accepted), "RemotePairing(SrpAuthFailed)");
    ASSERT_TRUE(answer.has_value()) << debug_of(answer);
    // The host answers a wrong proof with State 4 and error 2 rather than closing silently.
    EXPECT_EQ(*answer, (std::vector<TLV8Entry>{{State, {4}}, {ErrorResponse, {2}}}));
    // Handshake reply 0, M2 1, the error answer 2.
    EXPECT_EQ(after.sequence_number, 3u);
    // The key, the peer and the record's altIRK are left untouched on failure.
    EXPECT_TRUE(after.shared_key.empty());
    EXPECT_FALSE(after.peer_device.has_value());
    EXPECT_FALSE(record.alt_irk().has_value());
    EXPECT_EQ(responder_warnings(),
              std::vector<std::string>{"SRP client proof verification failed (wrong PIN?)"});
  }
}

// The device's M3 with one change, and the host's expected result and answer.
struct M3Row {
  const char* name;
  std::function<std::vector<TLV8Entry>(const test::DeviceSrp&)> m3;
  std::string error;
  // An absent answer means the host must close without replying.
  std::optional<std::vector<TLV8Entry>> answer;  // none: the host sends nothing
  std::string warning;                           // empty: none
};

TEST_F(ResponderTest, M3ChecksAndRefusals) {
  // resize either drops the last byte (63) or pads with a zero byte (65) of the proof, which is
  // the last item.
  const auto with_proof_length = [](std::size_t length) {
    return [length](const test::DeviceSrp& srp) {
      auto m3 = srp.m3();
      m3.back().data.resize(length, 0);
      return m3;
    };
  };
  // N's 384 bytes, split 255 + 129 below as a device would send A.
  const std::vector<std::uint8_t> n = srp::G_3072().n_bytes();
  // A equal to N or to 0 is refused as an illegal parameter before any proof check and gets no
  // answer; proofs of the wrong length are answered like a wrong code; a missing proof, an error
  // item and a wrong state are refused silently.
  const M3Row rows[] = {
      {"A = N",
       [&](const test::DeviceSrp& srp) {
         return std::vector<TLV8Entry>{
             {State, {3}},
             {PublicKey, {n.begin(), n.begin() + 255}},
             {PublicKey, {n.begin() + 255, n.end()}},
             {Proof, {srp.session.client_proof.begin(), srp.session.client_proof.end()}}};
       },
       "RemotePairing(SrpAuthFailed)", std::nullopt,
       "SRP process_reply failed: IllegalParameter(\"a_pub\")"},
      {"A = 0",
       [](const test::DeviceSrp&) {
         return std::vector<TLV8Entry>{
             {State, {3}}, {PublicKey, {0}}, {Proof, std::vector<std::uint8_t>(64, 1)}};
       },
       "RemotePairing(SrpAuthFailed)", std::nullopt,
       "SRP process_reply failed: IllegalParameter(\"a_pub\")"},
      {"A in one-byte items",
       [](const test::DeviceSrp& srp) {
         std::vector<TLV8Entry> m3 = {{State, {3}}};
         // One PublicKey item per byte of A; the host joins consecutive items back into A, so this
         // row must pass.
         for (const auto byte : srp.a_pub) m3.push_back({PublicKey, {byte}});
         m3.push_back({Proof, {srp.session.client_proof.begin(), srp.session.client_proof.end()}});
         return m3;
       },
       "ok", std::nullopt, ""},
      {"proof of 63 bytes", with_proof_length(63), "RemotePairing(SrpAuthFailed)",
       std::vector<TLV8Entry>{{State, {4}}, {ErrorResponse, {2}}},
       "SRP client proof verification failed (wrong PIN?)"},
      {"proof of 65 bytes", with_proof_length(65), "RemotePairing(SrpAuthFailed)",
       std::vector<TLV8Entry>{{State, {4}}, {ErrorResponse, {2}}},
       "SRP client proof verification failed (wrong PIN?)"},
      {"no proof",
       [](const test::DeviceSrp& srp) {
         auto m3 = srp.m3();
         m3.pop_back();
         return m3;
       },
       "UnexpectedResponse(\"pair-setup M3 missing public key or proof\")", std::nullopt, ""},
      {"error item",
       [](const test::DeviceSrp& srp) {
         auto m3 = srp.m3();
         m3.push_back({ErrorResponse, {1}});
         return m3;
       },
       "UnexpectedResponse(\"device returned pairing error: [1]\")", std::nullopt, ""},
      {"wrong state",
       [](const test::DeviceSrp& srp) {
         auto m3 = srp.m3();
         m3.front().data = {5};
         return m3;
       },
       "UnexpectedResponse(\"unexpected pair-setup state: expected 3, got Some(5)\")", std::nullopt,
       ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    shown_codes.clear();
    kestrin::test::clear_captured_events();
    Result<PeerDevice> result = unexpected_response("not run");
    Result<std::vector<TLV8Entry>> answer = unexpected_response("not run");
    run(setting_up(result), [&](Device& device) -> asio::awaitable<void> {
      auto srp = co_await device.start(shown_code, false);
      const auto m3 = row.m3(*srp);
      (void)co_await device.send_tlv(m3);
      answer = co_await device.recv_tlv();
    });
    // The "ok" row is the only one where the host goes on to M4.
    if (std::string(row.error) == "ok") {
      // The host went on to M4 and waits for M5, which never comes: the end of the stream.
      EXPECT_TRUE(result.error().is<kestrin_error::Socket>()) << debug_of(result);
      ASSERT_TRUE(answer.has_value());
      EXPECT_EQ(answer->front(), (TLV8Entry{State, {4}}));
      continue;
    }
    EXPECT_EQ(debug_of(result), row.error);
    if (row.answer) {
      ASSERT_TRUE(answer.has_value()) << debug_of(answer);
      EXPECT_EQ(*answer, *row.answer);
    } else {
      // Silent refusals are checked by recv failing at the end of the stream.
      EXPECT_FALSE(answer.has_value()) << "the host answered";
    }
    EXPECT_EQ(responder_warnings(), row.warning.empty() ? std::vector<std::string>{}
                                                        : std::vector<std::string>{row.warning});
    // No row writes the device's altIRK into the record.
    EXPECT_FALSE(record.alt_irk().has_value());
  }
}

TEST_F(ResponderTest, M5ThatDoesNotOpenIsRefusedWithAWarning) {
  struct Row {
    const char* name;
    std::function<void(std::vector<TLV8Entry>&)> change;
    std::string error;
    std::string warning;
  };
  // A damaged tag, a 15-byte ciphertext and a missing EncryptedData item all give the same
  // decryption error and warning; a wrong state is refused without a warning.
  const Row rows[] = {
      {"flipped tag byte", [](std::vector<TLV8Entry>& m5) { m5[1].data.back() ^= 1; },
       "RemotePairing(ChachaEncryption(Error))", "Failed to decrypt pair-setup M5: Error"},
      {"15 bytes",
       [](std::vector<TLV8Entry>& m5) {
         m5 = {{EncryptedData, std::vector<std::uint8_t>(15, 7)}, {State, {5}}};
       },
       "RemotePairing(ChachaEncryption(Error))", "Failed to decrypt pair-setup M5: Error"},
      {"no encrypted data",
       [](std::vector<TLV8Entry>& m5) {
         m5 = {{State, {5}}};
       },
       "RemotePairing(ChachaEncryption(Error))", "Failed to decrypt pair-setup M5: Error"},
      {"wrong state", [](std::vector<TLV8Entry>& m5) { m5.back().data = {3}; },
       "UnexpectedResponse(\"unexpected pair-setup state: expected 5, got Some(3)\")", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    shown_codes.clear();
    kestrin::test::clear_captured_events();
    Result<PeerDevice> result = unexpected_response("not run");
    Result<std::vector<TLV8Entry>> answer = unexpected_response("not run");
    const auto after = run(accepting(result), [&](Device& device) -> asio::awaitable<void> {
      auto srp = co_await device.start(shown_code);
      const auto m3 = srp->m3();
      (void)co_await device.send_tlv(m3);
      (void)co_await device.recv_tlv();
      // Built with a default device identity; the change is applied after, so only one thing is
      // wrong.
      auto m5 = test::device_m5(*srp, {});
      row.change(m5);
      (void)co_await device.send_tlv(m5);
      answer = co_await device.recv_tlv();
    });
    EXPECT_EQ(debug_of(result), row.error);
    // A refused M5 gets no answer; the host just closes.
    EXPECT_FALSE(answer.has_value()) << "the host answered";
    EXPECT_TRUE(after.shared_key.empty());
    EXPECT_FALSE(after.peer_device.has_value());
    EXPECT_FALSE(record.alt_irk().has_value());
    EXPECT_EQ(responder_warnings(), row.warning.empty() ? std::vector<std::string>{}
                                                        : std::vector<std::string>{row.warning});
  }
}

TEST_F(ResponderTest, MalformedPairingDataIsRefused) {
  // Wraps a data value into a pairing-data event, so each row tests only the content of data.
  const auto with_data = [](pd::Value data) {
    pd::Dictionary body;
    body.insert("data", std::move(data));
    return pd::Value(pairing_data_event(std::move(body)));
  };
  // A refusal event that has no pairingData under event._0.
  pd::Dictionary refusal;
  refusal.insert("pairingRejectedWithError", pd::Dictionary{});
  struct Row {
    const char* name;
    pd::Value m1;
    std::string error;
  };
  // Empty data decodes to no items and so fails the state check, while bad padding, trailing bits
  // or a non-string value fail to deserialize.
  const Row rows[] = {
      {"empty data", with_data(""),
       "UnexpectedResponse(\"unexpected pair-setup state: expected 1, got None\")"},
      {"wrong padding", with_data("BgE"),
       "UnexpectedResponse(\"failed to deserialize pairing data bytes\")"},
      {"trailing bits", with_data("BgF="),
       "UnexpectedResponse(\"failed to deserialize pairing data bytes\")"},
      {"integer data", with_data(6),
       "UnexpectedResponse(\"failed to deserialize pairing data bytes\")"},
      {"refusal event", wrap_in_path({"event", "_0"}, refusal),
       "UnexpectedResponse(\"missing event._0.pairingData._0.data in device message\")"},
      {"M1 without State", test::device_pairing_event(std::vector<TLV8Entry>{{Method, {0}}}, true),
       "UnexpectedResponse(\"unexpected pair-setup state: expected 1, got None\")"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Result<PeerDevice> result = unexpected_response("not run");
    const auto after = run(setting_up(result), [&](Device& device) -> asio::awaitable<void> {
      (void)co_await device.send(row.m1);
    });
    EXPECT_EQ(debug_of(result), row.error);
    // Each refusal here happens before the host sends anything.
    EXPECT_EQ(after.sequence_number, 0u);
  }
}

// M1 is checked only for its state: an ErrorResponse item is not refused there, and no Method item
// is required.
TEST_F(ResponderTest, M1WithAnErrorItemAndNoMethodIsAccepted) {
  Result<PeerDevice> result = unexpected_response("not run");
  Result<std::vector<TLV8Entry>> m2 = unexpected_response("not run");
  run(setting_up(result), [&](Device& device) -> asio::awaitable<void> {
    std::vector<TLV8Entry> m1 = {{State, {1}}, {ErrorResponse, {2}}};
    (void)co_await device.send_tlv(std::move(m1), true);
    m2 = co_await device.recv_tlv();
  });
  ASSERT_TRUE(m2.has_value()) << debug_of(m2);
  // The host answered with M2 as usual.
  EXPECT_EQ(m2->front(), (TLV8Entry{State, {2}}));
  // A single code was shown for the one pair-setup attempt.
  EXPECT_EQ(shown_codes.size(), 1u);
}

}  // namespace
}  // namespace kestrin::remote_pairing
