// RpPairingSocket: exact frames out, frames in (with and without the plain envelope), the
// stream failures, the size limit and the receive log events.
#include "src/remote_pairing/socket.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <asio/async_result.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>

#include "plist_helpers/value.hpp"
#include "src/bytes.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/loopback.hpp"
#include "tests/support/memory_stream.hpp"

namespace kestrin::remote_pairing {
namespace {

namespace pl = plist_helpers;
using test::MemoryStream;
using test::run_awaitable;

// A frame is the magic, then a two-byte big-endian body length, then the body. The tests read the
// length at indexes 9 and 10, so the default magic takes 9 bytes.
std::vector<std::uint8_t> frame_of(std::string_view body,
                                   std::string_view magic = kRpPairingMagic) {
  std::vector<std::uint8_t> frame = to_vector(bytes_of(magic));
  frame.push_back(static_cast<std::uint8_t>(body.size() >> 8));
  frame.push_back(static_cast<std::uint8_t>(body.size() & 0xFF));
  frame.insert(frame.end(), body.begin(), body.end());
  return frame;
}

// The keys are inserted b before a, yet the expected frames show a first, so serialized
// dictionaries come out in sorted key order rather than insertion order.
pl::Value sample_value() {
  pl::Dictionary d;
  d.insert("b", 1);
  d.insert("a", true);
  return d;
}

class SocketTest : public ::testing::Test {
 protected:
  // Sends one value through a fresh in-memory socket; returns the result and what was written.
  std::pair<Result<void>, std::vector<std::uint8_t>> send(pl::Value value,
                                                          std::uint64_t sequence_number = 0,
                                                          std::size_t chunk = 7) {
    // chunk caps how many bytes each write accepts; a chunk of 0 accepts none. The shared state is
    // taken before the stream is moved into the socket, so the written bytes stay readable
    // afterwards.
    MemoryStream stream(io_.get_executor(), {}, chunk);
    auto state = stream.state();
    RpPairingSocket socket(std::move(stream), "host");
    // send_plain wraps the value as message.plain._0 together with originatedBy (the name given to
    // the socket) and sequenceNumber.
    Result<void> result = run_awaitable(io_, socket.send_plain(std::move(value), sequence_number));
    return {std::move(result), state->written};
  }

  Result<pl::Value> receive(std::vector<std::uint8_t> input) {
    // The socket reads exactly one frame from the given bytes; an input that runs out early shows
    // up as UnexpectedEof.
    RpPairingSocket socket(MemoryStream(io_.get_executor(), std::move(input)), "device");
    return run_awaitable(io_, socket.recv_plain());
  }

  // What a peer gets back after this side sends `value`.
  pl::Value through_the_wire(pl::Value value) {
    auto [sent, frame] = send(std::move(value));
    EXPECT_TRUE(sent.has_value());
    Result<pl::Value> got = receive(frame);
    EXPECT_TRUE(got.has_value());
    // On failure the EXPECT has already flagged the test, and an empty Value is returned so the
    // caller's comparison still has something to compare.
    return got.value_or(pl::Value());
  }

  asio::io_context io_;
};

// An operation still waiting when the runtime runs out of work fails the test that ran it, in
// place of a result read from nowhere.
TEST(RunAwaitable, OperationThatNeverCompletesThrows) {
  asio::io_context io;
  const auto never = []() -> asio::awaitable<int> {
    // The initiation drops its handler, so nothing ever resumes the coroutine.
    co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>([](auto) {},
                                                                         asio::use_awaitable);
    co_return 1;
  };
  // run_awaitable turns "no more work but no result" into std::logic_error instead of returning an
  // unset value.
  EXPECT_THROW((void)run_awaitable(io, never()), std::logic_error);
}

// The body is 86 bytes, which is 0x56, so the length bytes are 0x00 0x56 and the frame is 9 + 2 +
// 86 = 97 bytes.
TEST_F(SocketTest, SendWritesTheExactFrame) {
  const std::string body =
      R"({"message":{"plain":{"_0":{"a":true,"b":1}}},"originatedBy":"host","sequenceNumber":0})";
  ASSERT_EQ(body.size(), 86U);
  auto [result, written] = send(sample_value());
  ASSERT_TRUE(result.has_value());
  ASSERT_EQ(written.size(), 97U);
  EXPECT_EQ(written, frame_of(body));
  EXPECT_EQ(written[9], 0x00);
  EXPECT_EQ(written[10], 0x56);
}

TEST_F(SocketTest, SequenceNumberIsUnsigned) {
  // UINT64_MAX must print as 18446744073709551615, which shows the sequence number is serialized
  // unsigned rather than as -1.
  auto [result, written] = send(pl::Array{}, UINT64_MAX);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(
      written,
      frame_of(
          R"({"message":{"plain":{"_0":[]}},"originatedBy":"host","sequenceNumber":18446744073709551615})"));
}

// When the body has message.plain._0, only that payload is returned. Otherwise, as with a string
// message, a plain without _0, or a top-level array, the whole body comes back unchanged.
TEST_F(SocketTest, ReceiveTable) {
  struct Row {
    const char* name;
    std::vector<std::uint8_t> frame;
    std::string pretty;  // debug_pretty of the value, which shows key order
  };
  const std::string sample =
      R"({"message":{"plain":{"_0":{"b":1,"a":true}}},"originatedBy":"host","sequenceNumber":0})";
  // Row two sends nine zero bytes as magic and still parses, so the magic is never checked. A null
  // payload comes back as an empty string, and trailing white space is accepted.
  const Row rows[] = {
      {"plain payload", frame_of(sample),
       "Dictionary({\n    \"a\": Boolean(true),\n    \"b\": Integer(1),\n})"},
      {"magic not compared", frame_of(sample, std::string(9, '\0')),
       "Dictionary({\n    \"a\": Boolean(true),\n    \"b\": Integer(1),\n})"},
      {"empty object", frame_of("{}"), "Dictionary({})"},
      {"message is a string", frame_of(R"({"message":"x","a":1})"),
       "Dictionary({\n    \"a\": Integer(1),\n    \"message\": String(\"x\"),\n})"},
      {"plain without _0", frame_of(R"({"z":0,"message":{"plain":{"x":1}}})"),
       "Dictionary({\n    \"message\": Dictionary({\n        \"plain\": Dictionary({\n"
       "            \"x\": Integer(1),\n        }),\n    }),\n    \"z\": Integer(0),\n})"},
      {"body is an array", frame_of("[1]"), "Array([\n    Integer(1),\n])"},
      {"payload null", frame_of(R"({"message":{"plain":{"_0":null}}})"), "String(\"\")"},
      {"payload array", frame_of(R"({"message":{"plain":{"_0":[1,-2,2.5]}}})"),
       "Array([\n    Integer(1),\n    Integer(-2),\n    Real(2.5),\n])"},
      {"white space after", frame_of("{\"message\":{\"plain\":{\"_0\":7}}}  \n"), "Integer(7)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Result<pl::Value> got = receive(row.frame);
    ASSERT_TRUE(got.has_value()) << debug_text(got.error());
    EXPECT_EQ(pl::debug_pretty(*got), row.pretty);
  }
}

// JSON errors carry the parser's line and column. A stream that ends anywhere before a whole frame
// is read, even with no bytes at all, gives UnexpectedEof.
TEST_F(SocketTest, ReceiveFailures) {
  struct Row {
    const char* name;
    std::vector<std::uint8_t> input;
    std::string error;
  };
  std::vector<std::uint8_t> cut_body = frame_of("{\"a\":1}");
  // Dropping the last byte leaves the length header promising one byte more than the stream holds.
  cut_body.pop_back();
  const Row rows[] = {
      {"trailing character", frame_of("{}x"),
       R"(Json(Error("trailing characters", line: 1, column: 3)))"},
      {"empty body", frame_of(""),
       R"(Json(Error("EOF while parsing a value", line: 1, column: 0)))"},
      {"too deep", frame_of(std::string(129, '[') + std::string(129, ']')),
       R"(Json(Error("recursion limit exceeded", line: 1, column: 129)))"},
      {"ends inside the magic", to_vector(bytes_of("RPPai")),
       R"(Socket(Custom { kind: UnexpectedEof, error: "early eof" }))"},
      {"ends inside the length", to_vector(bytes_of("RPPairing\x00")),
       R"(Socket(Custom { kind: UnexpectedEof, error: "early eof" }))"},
      {"ends inside the body", cut_body,
       R"(Socket(Custom { kind: UnexpectedEof, error: "early eof" }))"},
      {"nothing at all", {}, R"(Socket(Custom { kind: UnexpectedEof, error: "early eof" }))"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Result<pl::Value> got = receive(row.input);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(debug_text(got.error()), row.error);
  }
}

TEST_F(SocketTest, ValuesThroughTheWire) {
  // Data goes out as an array of byte integers. NaN is written as null, which is received back as
  // an empty string. 2^63 is beyond int64, yet it keeps its unsigned value both on the wire and
  // back.
  EXPECT_EQ(through_the_wire(pl::Data{{1, 2}}), (pl::Array{1, 2}));
  EXPECT_EQ(through_the_wire(std::numeric_limits<double>::quiet_NaN()), pl::Value(std::string()));
  EXPECT_EQ(through_the_wire(-5), pl::Value(-5));
  const pl::Value big = pl::Integer::from_unsigned(std::uint64_t{1} << 63);
  EXPECT_EQ(through_the_wire(big), big);

  auto [result, written] = send(-5);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(
      written,
      frame_of(R"({"message":{"plain":{"_0":-5}},"originatedBy":"host","sequenceNumber":0})"));
  auto [big_result, big_written] = send(big);
  ASSERT_TRUE(big_result.has_value());
  EXPECT_EQ(
      big_written,
      frame_of(
          R"({"message":{"plain":{"_0":9223372036854775808}},"originatedBy":"host","sequenceNumber":0})"));
  auto [nan_result, nan_written] = send(std::numeric_limits<double>::quiet_NaN());
  ASSERT_TRUE(nan_result.has_value());
  EXPECT_EQ(
      nan_written,
      frame_of(R"({"message":{"plain":{"_0":null}},"originatedBy":"host","sequenceNumber":0})"));
}

TEST_F(SocketTest, StreamThatTakesNothingIsWriteZero) {
  // A stream that accepts zero bytes must give WriteZero rather than retrying forever, and nothing
  // is recorded as written.
  auto [result, written] = send(sample_value(), 0, /*chunk=*/0);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(debug_text(result.error()), "Socket(Kind(WriteZero))");
  EXPECT_TRUE(written.empty());
}

TEST_F(SocketTest, BodyLengthLimit) {
  // The envelope around a string payload of n bytes is n + overhead bytes long.
  const std::size_t overhead =
      std::string_view(
          R"({"message":{"plain":{"_0":""}},"originatedBy":"host","sequenceNumber":0})")
          .size();
  // largest fills the body to exactly kRpPairingMaxBody (65535, per the error text below), so the
  // length bytes are 0xFF 0xFF.
  const std::size_t largest = kRpPairingMaxBody - overhead;

  auto [fits, written] = send(std::string(largest, 'x'));
  ASSERT_TRUE(fits.has_value());
  ASSERT_EQ(written.size(), 11 + kRpPairingMaxBody);
  EXPECT_EQ(written[9], 0xFF);
  EXPECT_EQ(written[10], 0xFF);
  EXPECT_EQ(receive(written).value(), pl::Value(std::string(largest, 'x')));

  MemoryStream stream(io_.get_executor(), {});
  auto state = stream.state();
  RpPairingSocket socket(std::move(stream), "host");
  // One more payload byte makes a 65536-byte body. It is refused before any write call reaches the
  // stream, so no partial frame appears.
  Result<void> refused = run_awaitable(io_, socket.send_plain(std::string(largest + 1, 'x'), 0));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(
      debug_text(refused.error()),
      R"(Socket(Custom { kind: InvalidInput, error: "RPPairing frame body of 65536 bytes exceeds 65535 bytes" }))");
  EXPECT_EQ(state->write_calls, 0U);
  EXPECT_TRUE(state->written.empty());
}

TEST_F(SocketTest, TextThatIsNotUtf8IsRefusedBeforeWriting) {
  // A lone 0xFF byte is not UTF-8. Serialization refuses it, so nothing reaches the stream.
  auto [result, written] = send(std::string("\xFF"));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(debug_text(result.error()),
            R"(Json(Error("string is not valid UTF-8", line: 0, column: 0)))");
  EXPECT_TRUE(written.empty());
}

// The payload is logged before it is parsed, so before anything is authenticated: what is not
// UTF-8 shows as U+FFFD, and no control reaches the log raw.
TEST_F(SocketTest, ReceiveLogsLengthAndEscapedPayloadBeforeParsing) {
  // The assertions depend on the test log capture; when another output owns the log, the test is
  // skipped instead of failing.
  if (!test::log_capture_installed()) GTEST_SKIP() << "another log output is installed";
  struct Row {
    const char* name;
    std::string body;
    std::string error;
    std::string logged;
  };
  const Row rows[] = {
      {"not UTF-8", "{\"a\":\"\xFF\"}",
       R"(Json(Error("invalid unicode code point", line: 1, column: 8)))",
       "{\"a\":\"\xEF\xBF\xBD\"}"},
      {"window title, clear screen, C1 and delete",
       "{\"x\":\"\x1b]0;pwned\x07\x1b[2J\u009b\x7f\n\"}",
       R"(Json(Error("control character (\\u0000-\\u001F) found while parsing a string", line: 1, column: 7)))",
       "{\"x\":\"\\u{1b}]0;pwned\\u{7}\\u{1b}[2J\\u{9b}\\u{7f}\\u{a}\"}"},
  };
  const std::string target = "kestrin::remote_pairing::socket";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    test::clear_captured_events();
    Result<pl::Value> got = receive(frame_of(row.body));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(debug_text(got.error()), row.error);
    // Two events are expected even though parsing fails: a Debug event with the body byte count,
    // then a Trace event with the escaped payload.
    const std::vector<test::CapturedEvent> expected = {
        {target, log::Level::Debug, fmt::format("recv_rppairing: {} json bytes", row.body.size())},
        {target, log::Level::Trace, "recv_rppairing payload: " + row.logged},
    };
    EXPECT_EQ(test::captured_events(), expected);
  }
}

// Both ends over loopback TCP, on a multi-threaded io_context as in the tools.
TEST(SocketLoopback, FrameCrossesATcpConnection) {
  asio::io_context io;
  // loopback_pair returns two connected TCP sockets on io, one for each end.
  auto [client, server] = test::loopback_pair(io);

  RpPairingSocket host(std::move(client), "host");
  RpPairingSocket device(std::move(server), "device");

  // Both results start as Timeout errors, so an operation that never completes leaves a visible
  // failure instead of a default success.
  Result<void> sent = Result<void>(std::unexpected(KestrinError(kestrin_error::Timeout{})));
  Result<pl::Value> got =
      Result<pl::Value>(std::unexpected(KestrinError(kestrin_error::Timeout{})));
  asio::co_spawn(io, host.send_plain(sample_value(), 0),
                 [&](std::exception_ptr, Result<void> r) { sent = std::move(r); });
  asio::co_spawn(io, device.recv_plain(),
                 [&](std::exception_ptr, Result<pl::Value> r) { got = std::move(r); });
  // Two threads run the same io_context, as the tools do. Both run() calls return only once the
  // send and the receive have finished, and join waits for the helper thread.
  std::thread helper([&] { io.run(); });
  io.run();
  helper.join();

  ASSERT_TRUE(sent.has_value()) << debug_text(sent.error());
  ASSERT_TRUE(got.has_value()) << debug_text(got.error());
  EXPECT_EQ(pl::debug_pretty(*got),
            "Dictionary({\n    \"a\": Boolean(true),\n    \"b\": Integer(1),\n})");
}

}  // namespace
}  // namespace kestrin::remote_pairing
