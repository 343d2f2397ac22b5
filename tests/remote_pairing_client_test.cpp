// The pairing client against a scripted Apple TV over loopback: message shapes and readers,
// the numbering of every message, pair-verify, pair-setup and the connect sequence.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "src/bytes.hpp"
#include "src/remote_pairing/client.hpp"
#include "src/remote_pairing/messages.hpp"
#include "src/secret.hpp"
#include "tests/support/loopback.hpp"
#include "tests/support/recording_socket.hpp"
#include "tests/support/scripted_apple_tv.hpp"

// A watch on freed memory: while armed, every block given back through operator delete is
// copied aside before it is freed, so a test can look there for a secret afterwards. Replacing
// operator delete reaches the whole test binary, so the hook stays inert until a test arms it.
// AddressSanitizer and ThreadSanitizer put their own allocator behind operator new and delete,
// which this must not stand in for; under them the watch is left out.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KESTRIN_SANITIZED_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// Clang reports its sanitizers through __has_feature rather than through the GCC macros, so this
// branch turns the watch off for the same kinds of build there.
#define KESTRIN_SANITIZED_ALLOCATOR 1
#endif
#endif

#ifndef KESTRIN_SANITIZED_ALLOCATOR
namespace kestrin::test::freed_memory {

// Read without the mutex in every delete, so a program that never arms the watch pays only one
// atomic load per free and never takes the lock.
std::atomic<bool> armed{false};
// Guards copies, used and overflowed between record, which runs in any thread that frees, and
// FreedMemoryWatch::saw.
std::mutex mutex;
// Filled with malloc, never through operator new, so recording allocates nothing it watches.
unsigned char* copies = nullptr;
// Bytes of copies filled so far; record keeps it at or below capacity.
std::size_t used = 0;
std::size_t capacity = 0;
// Sticky: once one block did not fit, it stays set until a new FreedMemoryWatch resets it, so saw
// can fail the row.
bool overflowed = false;

// Appends the bytes of a block about to be freed to the end of copies, so copies holds every
// watched block back to back.
void record(void* block, std::size_t size) noexcept {
  // Null deletes carry nothing, and an unarmed watch returns before locking.
  if (block == nullptr || !armed.load(std::memory_order_acquire)) return;
  const std::lock_guard lock(mutex);
  // Compared as size against the room left rather than used + size against capacity, so the sum
  // cannot wrap. Example: capacity 120, used 100, size 30 gives 30 > 20, so the block is dropped
  // whole and only the flag records it.
  if (size > capacity - used) {
    overflowed = true;
    return;
  }
  std::memcpy(copies + used, block, size);
  used += size;
}

}  // namespace kestrin::test::freed_memory

// GCC sees these free what operator new returned; the default operator new is malloc, so that
// is the pairing the standard library itself makes.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* block) noexcept {
  // The unsized form learns the size from malloc_usable_size, which can exceed what was asked for,
  // so the copy may include the allocator's slack bytes too.
  kestrin::test::freed_memory::record(block, malloc_usable_size(block));
  // record runs before free, while the block still holds what its owner left in it.
  std::free(block);
}
// The sized form copies exactly the size the caller passes back.
void operator delete(void* block, std::size_t size) noexcept {
  kestrin::test::freed_memory::record(block, size);
  std::free(block);
}
#pragma GCC diagnostic pop
#endif

namespace kestrin::test {
namespace {

using plist_helpers::Dictionary;
using plist_helpers::Value;
using remote_pairing::PinCallback;
using remote_pairing::RemotePairingClient;
using remote_pairing::RpPairingFile;
using remote_pairing::RpPairingSocket;
using remote_pairing::TLV8Entry;
using Type = PairingDataComponentType;

using TestSocket = RecordingSocket<RpPairingSocket<Tcp::socket>>;
using TestClient = RemotePairingClient<TestSocket>;
using Script = std::function<asio::awaitable<void>(AppleTvConnection&)>;

// Sent by the client as its sendingHost, and its length sets the size of the sealed identity in
// M5.
constexpr std::string_view kHostName = "kestrin-test-host";
// The alt IRK the scripted device returns in M6; tests check that the record ends up holding these
// bytes.
constexpr std::array<std::uint8_t, 16> kDeviceAltIrk = {1, 2,  3,  4,  5,  6,  7,  8,
                                                        9, 10, 11, 12, 13, 14, 15, 16};

template <typename T>
std::string error_text(const Result<T>& result) {
  // Tests compare results as text: "success" for a value, otherwise the error's debug text.
  return result ? std::string("success") : debug_text(result.error());
}

// The bytes of a key held in one of the secret types.
template <typename Secret>
std::vector<std::uint8_t> key_bytes(const Secret& key) {
  // Copied into a vector so EXPECT_EQ compares by value and prints both sides on failure.
  return {key.span().begin(), key.span().end()};
}

std::string key_hex(const remote_pairing::ChachaKey& key) {
  std::string hex;
  // Two lowercase hex digits per byte, the form the expected rows in MainCiphersFromAnyKeyLength
  // use.
  for (const std::uint8_t byte : key.span()) hex += fmt::format("{:02x}", byte);
  return hex;
}

// The device side of pair-setup after M1: M2 from `srp`, then M3/M4, M5/M6.
asio::awaitable<void> finish_pair_setup(AppleTvConnection& tv, SrpAccessory& srp,
                                        std::optional<ControllerIdentity>* identity = nullptr) {
  // M2 comes from the accessory's own SRP state and needs nothing from the client's M1.
  co_await tv.send_items(srp.m2());
  // M4 is worked out from the client's M3 as it arrived, so a wrong PIN or proof shows up here.
  co_await tv.send_items(srp.m4(co_await tv.receive_items()));
  // Opening M5 decrypts and reads the client's identity; it is handed back only when the caller
  // asked for it.
  auto opened = srp.open_m5(co_await tv.receive_items());
  if (identity != nullptr) *identity = opened;
  // M6 carries the alt IRK and the name "Living Room", which tests later read from the record and
  // from peer_device.
  co_await tv.send_items(srp.m6(kDeviceAltIrk, "Living Room"));
}

asio::awaitable<void> finish_pair_setup_after_m1(AppleTvConnection& tv, SrpAccessory& srp) {
  (void)co_await tv.receive_items();
  // The client's M1 is read and dropped, then the same device side as every other full pair-setup
  // follows.
  co_await finish_pair_setup(tv, srp);
}

// A device that has never seen this computer: it refuses pair-verify at M2.
asio::awaitable<void> refuse_pair_verify(AppleTvConnection& tv) {
  (void)co_await tv.receive_items();
  // M2 that holds only State 2 and an error item, with no key for the client to use.
  const Items m2 = {state_item(2), item(Type::ErrorResponse, {2})};
  co_await tv.send_items(m2);
  // After that refusal the client must announce pairVerifyFailed before anything else.
  co_await tv.expect_pair_verify_failed();
}

// A device that knows this computer no more: pair-verify runs up to M4, which it refuses, then
// pair-setup from M1 to M6.
asio::awaitable<void> refuse_pair_verify_at_m4_then_pair(AppleTvConnection& tv,
                                                         VerifyAccessory& verify,
                                                         SrpAccessory& srp) {
  // The connect sequence begins with the handshake, before any pair-verify message.
  co_await tv.answer_handshake();
  // A real M2, so the client gets as far as sending M3.
  co_await tv.send_items(verify.m2(co_await tv.receive_items()));
  (void)co_await tv.receive_items();
  // M4 holds only the error item, with no State item beside it.
  const Items m4 = {item(Type::ErrorResponse, {2})};
  co_await tv.send_items(m4);
  co_await tv.expect_pair_verify_failed();
  (void)co_await tv.receive_items();
  // The client's setup M1 is read and dropped before the rest of pair-setup starts at M2.
  co_await finish_pair_setup(tv, srp);
}

// The client's end of a real loopback connection, with a device script on the other end.
struct ClientConnection {
  ClientConnection() {
    // Both ends are real TCP sockets on loopback, driven by the same io_context.
    auto [client_end, device_end] = loopback_pair(io);
    // The inner socket gets the name "host"; kHostName is what the client sends as its sending
    // host.
    client.emplace(TestSocket(RpPairingSocket<Tcp::socket>(std::move(client_end), "host")),
                   kHostName);
    // Held until run moves it into the script's AppleTvConnection.
    device_end_.emplace(std::move(device_end));
  }

  // Runs the client's operation and the device's script to their ends. The client's end is
  // closed once its operation returns, so that a script still waiting sees the stream end.
  template <typename T>
  T run(asio::awaitable<T> operation, Script script) {
    // Held in an optional so T need not be default-constructible, and so a missing value can be
    // noticed.
    std::optional<T> result;
    // Set only when the script ran to its end without throwing; a throw leaves its message in
    // script_error.
    bool script_finished = false;
    std::string script_error;
    // run_both drives the device script and the client operation together on io until both are
    // done.
    run_both(
        io,
        [&]() -> asio::awaitable<void> {
          // The device end is moved out here, so a second run on the same connection would hand
          // its script a moved-from socket.
          AppleTvConnection tv(std::move(*device_end_));
          try {
            co_await script(tv);
            script_finished = true;
          } catch (const std::exception& e) {
            script_error = e.what();
          }
        },
        [&]() -> asio::awaitable<void> {
          // The client's result is stored before its end is closed, so the value survives even if
          // the script then fails.
          result.emplace(co_await std::move(operation));
          asio::error_code ignored;
          // The close is only a signal to the script, so its error is ignored.
          client->socket().inner().stream().close(ignored);
        });
    // A broken script is reported with its message, but the client's result is still returned for
    // the test's own checks.
    EXPECT_TRUE(script_finished) << script_error;
    // Reached when run_both finished without the operation producing a value.
    if (!result) throw std::logic_error("the client's operation never completed");
    return std::move(*result);
  }

  asio::io_context io;
  std::optional<TestClient> client;

 private:
  std::optional<Tcp::socket> device_end_;
};

class PairingClientTest : public ::testing::Test {
 protected:
  PinCallback pin(std::string value) {
    // The value is captured by copy, so the callback outlives the argument; each call counts
    // toward pin_calls_.
    return [this, value]() -> asio::awaitable<std::string> {
      ++pin_calls_;
      co_return value;
    };
  }

  template <typename T>
  T run(asio::awaitable<T> operation, Script script) {
    // Forwards to the connection, so tests that need only one exchange use conn_ without naming
    // it.
    return conn_.run(std::move(operation), std::move(script));
  }

  ClientConnection conn_;
  // Valid only because conn_ is declared first and so is built before this pointer is taken.
  TestClient* client_ = &*conn_.client;
  // A freshly generated record for each test, so no test sees another's keys or alt IRK.
  RpPairingFile record_ = RpPairingFile::generate(kHostName);
  int pin_calls_ = 0;
};

// Waits for the client's end to close: the client sent nothing more.
asio::awaitable<void> expect_nothing_more(AppleTvConnection& tv) {
  try {
    // Any message that arrives means the client sent more than it should; the resulting
    // runtime_error fails the script.
    const Value extra = co_await tv.receive();
    // ScriptBroken, raised when the stream ends, is the outcome this helper wants and is swallowed
    // below.
    throw std::runtime_error("the client sent " + describe_client_message(extra));
  } catch (const ScriptBroken&) {
  }
}

// --- State and messages -------------------------------------------------------------------

TEST(RemotePairingClientState, NewClientStartsFromZeroKey) {
  asio::io_context io;
  auto [client_end, device_end] = loopback_pair(io);
  const TestClient client(TestSocket(RpPairingSocket<Tcp::socket>(std::move(client_end), "host")),
                          kHostName);
  // A new client has sent nothing, so its numbering starts at zero.
  EXPECT_EQ(client.sequence_number(), 0U);
  EXPECT_EQ(client.sending_host(), kHostName);
  // The shared key starts as 32 zero bytes, and the ciphers below are derived from exactly that
  // key.
  EXPECT_EQ(key_bytes(client.shared_key()), std::vector<std::uint8_t>(32, 0));
  EXPECT_FALSE(client.peer_device().has_value());
  const auto expected = remote_pairing::derive_main_keys(std::vector<std::uint8_t>(32, 0));
  EXPECT_EQ(key_bytes(client.client_cipher()), key_bytes(expected.client));
  EXPECT_EQ(key_bytes(client.server_cipher()), key_bytes(expected.server));
  // The two directions derive different keys even from the all-zero starting key.
  EXPECT_NE(key_bytes(client.client_cipher()), key_bytes(client.server_cipher()));
}

// The client cipher's key, then the server cipher's, as worked out once outside this code base
// (HKDF-SHA-512 in Python's hmac) for an empty key and for 64 bytes of 7.
TEST(RemotePairingClientState, MainCiphersFromAnyKeyLength) {
  const struct {
    const char* name;
    std::vector<std::uint8_t> key;
    std::string_view client_hex;
    std::string_view server_hex;
  } rows[] = {
      {"empty key",
       {},
       "873dd4b2ee66c2a7b245b5bffd2b2afbeebd1be1612e326abac3fc9da48c306d",
       "2ee732eb5feada161191d5fd6bd6d64e22c97339b8e968041b4438143de71cfa"},
      {"64-byte key", std::vector<std::uint8_t>(64, 7),
       "2c4788b3c63c263131dff9ecb775d95fc86e1ede2a7155e2de4f7646ec1e4089",
       "69fc184313a5140037939d54cf639c82d5da5af89edf2bd8695b4ce84a586309"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A static derivation, so no client or socket is needed for these rows.
    const auto ciphers = TestClient::derive_main_ciphers(row.key);
    EXPECT_EQ(key_hex(ciphers.client), row.client_hex);
    EXPECT_EQ(key_hex(ciphers.server), row.server_hex);
  }
}

TEST(ClientMessages, ShapesOfWhatTheClientWrites) {
  // true asks the device to attempt pair-verify; the lines below check that the flag lands under
  // hostOptions.
  const Value request = remote_pairing::handshake_request(true);
  const Value* body = remote_pairing::lookup_path(request, {"request", "_0", "handshake", "_0"});
  ASSERT_NE(body, nullptr);
  EXPECT_EQ(*remote_pairing::lookup_path(*body, {"hostOptions", "attemptPairVerify"}), Value(true));
  EXPECT_EQ(*remote_pairing::lookup_path(*body, {"wireProtocolVersion"}), Value(19));
  // The body holds exactly the two checked keys and no others.
  EXPECT_EQ(body->as_dictionary()->size(), 2U);

  const Value notice = remote_pairing::pair_verify_failed_event();
  // The notice is an event whose pairVerifyFailed entry is an empty dictionary.
  EXPECT_EQ(*remote_pairing::lookup_path(notice, {"event", "_0", "pairVerifyFailed"}),
            Value(Dictionary{}));

  const Items items = {state_item(1)};
  // A setup body that starts a new session and names a sending host.
  const Dictionary setup = remote_pairing::client_pairing_data_body(
      remote_pairing::encode_pairing_items(items), remote_pairing::kSetupManualPairing, true, "h");
  std::vector<std::string> keys;
  for (const auto& entry : setup) keys.push_back(entry.key);
  // The test pins the order in which the body's keys come out, not only their presence.
  EXPECT_EQ(keys, (std::vector<std::string>{"data", "kind", "sendingHost", "startNewSession"}));
  EXPECT_EQ(*setup.get("data"), Value("BgEB"));
  const Dictionary verify = remote_pairing::client_pairing_data_body(
      remote_pairing::encode_pairing_items(items), remote_pairing::kVerifyManualPairing, false,
      std::nullopt);
  EXPECT_EQ(verify.size(), 3U);
  EXPECT_FALSE(verify.contains("sendingHost"));
}

Value event_with(Dictionary event_body) {
  // Builds a message with the given dictionary at event._0, as the device sends it.
  return remote_pairing::wrap_in_path({"event", "_0"}, Value(std::move(event_body)));
}

TEST(ClientMessages, ReadingPairingData) {
  const Value data_message = raw_pairing_data_message(Value("AAEC"));
  // One event holding both pairingData and a rejection, to check which of the two wins.
  Dictionary both = *remote_pairing::lookup_path(data_message, {"event", "_0"})->as_dictionary();
  both.insert("pairingRejectedWithError", Dictionary{});
  Dictionary without_data;
  // pairingData that has only a kind and no data field.
  without_data.insert("pairingData", remote_pairing::wrap_in_path({"_0", "kind"}, Value("x")));
  Dictionary numeric_description;
  // A rejection whose localized description is a number instead of text.
  numeric_description.insert("pairingRejectedWithError",
                             remote_pairing::wrap_in_path(
                                 {"wrappedError", "userInfo", "NSLocalizedDescription"}, Value(3)));

  struct Row {
    const char* name;
    Value message;
    std::string expected;  // the data's value or the error's debug text
  };
  const std::vector<Row> rows = {
      {"data", data_message, "AAEC"},
      {"data that is not text", raw_pairing_data_message(Value(5)), "5"},
      {"data wins over a refusal", event_with(both), "AAEC"},
      {"refusal with its text", refusal("Pairing \"denied\"\n"),
       "RemotePairing(PairingRejected(\"Pairing \\\"denied\\\"\\n\"))"},
      {"refusal without text", refusal(std::nullopt), "RemotePairing(PairingRejected(\"\"))"},
      {"refusal with a number", event_with(numeric_description),
       "RemotePairing(PairingRejected(\"\"))"},
      {"no event", Value(Dictionary{}),
       "UnexpectedResponse(\"missing event._0 in pairing data response\")"},
      {"event not a dictionary", remote_pairing::wrap_in_path({"event"}, Value("x")),
       "UnexpectedResponse(\"missing event._0 in pairing data response\")"},
      {"pairingData without data", event_with(without_data),
       "UnexpectedResponse(\"pairing data response contained neither data nor rejection\")"},
      {"consent wait", consent_wait(),
       "UnexpectedResponse(\"pairing data response contained neither data nor rejection\")"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto data = remote_pairing::read_pairing_data(row.message);
    // A successful read is shown as its string, or as its integer when the data is not text, as in
    // the row with 5.
    if (data) {
      const std::string* text = data->as_string();
      EXPECT_EQ(text != nullptr ? *text : std::to_string(*data->as_integer()->as_signed()),
                row.expected);
    } else {
      // A failed read is compared by its debug text, which quotes and escapes the device's
      // message.
      EXPECT_EQ(debug_text(data.error()), row.expected);
    }
  }
}

TEST(ClientMessages, ReadingTheHandshakeReply) {
  // The reply body sits at response._1.handshake._0 and is handed back unchanged.
  EXPECT_EQ(*remote_pairing::read_handshake_reply(
                remote_pairing::wrap_in_path({"response", "_1", "handshake", "_0"}, Value("x"))),
            Value("x"));
  EXPECT_TRUE(remote_pairing::read_handshake_reply(apple_tv_handshake_reply()));
  // A non-dictionary, a response without _1, a handshake without _0 and a body under _0 instead of
  // _1 are all refused with one and the same error.
  const std::vector<Value> bad_replies = {
      Value(1), Value(remote_pairing::wrap_in_path({"response"}, Value("x"))),
      Value(remote_pairing::wrap_in_path({"response", "_1", "handshake"}, Value(2))),
      Value(remote_pairing::wrap_in_path({"response", "_0", "handshake", "_0"},
                                         Value(Dictionary{})))};
  for (const Value& bad : bad_replies) {
    EXPECT_EQ(error_text(remote_pairing::read_handshake_reply(bad)),
              "UnexpectedResponse(\"missing handshake response in attemptPairVerify\")");
  }
}

asio::awaitable<Result<void>> three_notices(TestClient& client) {
  // Results are ignored: the test looks only at what the socket recorded.
  for (int i = 0; i < 3; ++i) (void)co_await client.send_pair_verified_failed();
  co_return Result<void>{};
}

TEST_F(PairingClientTest, FailedSendKeepsItsSequenceNumber) {
  // Makes the second send fail. The three sends are then numbered 0, 1 and 1: the failed number is
  // reused, so the client's counter ends at 2 after two delivered messages.
  client_->socket().fail_send(1);
  (void)run(three_notices(*client_), [](AppleTvConnection& tv) -> asio::awaitable<void> {
    // Only two notices arrive, because the failed send never reached the device.
    co_await tv.expect_pair_verify_failed();
    co_await tv.expect_pair_verify_failed();
  });
  const auto& sent = client_->socket().sent();
  ASSERT_EQ(sent.size(), 3U);
  EXPECT_EQ(sent[0].sequence_number, 0U);
  EXPECT_EQ(sent[1].sequence_number, 1U);
  EXPECT_FALSE(sent[1].delivered);
  EXPECT_EQ(sent[2].sequence_number, 1U);
  EXPECT_TRUE(sent[2].delivered);
  EXPECT_EQ(client_->sequence_number(), 2U);
}

TEST_F(PairingClientTest, HandshakeReplyWithoutItsBodyEndsConnect) {
  const auto result = run(
      client_->connect(record_, pin("123456")), [](AppleTvConnection& tv) -> asio::awaitable<void> {
        (void)co_await tv.receive();
        Value reply =
            remote_pairing::wrap_in_path({"response", "_1", "handshake"}, Value("no body"));
        co_await tv.send(std::move(reply));
        co_await expect_nothing_more(tv);
      });
  EXPECT_EQ(error_text(result),
            "UnexpectedResponse(\"missing handshake response in attemptPairVerify\")");
  // Connect stops after the handshake, so nothing more is delivered.
  EXPECT_EQ(client_->socket().delivered(), (std::vector<std::string>{"0 handshake"}));
}

// --- Connect sequences --------------------------------------------------------------------

TEST_F(PairingClientTest, ConnectWithAKnownRecordOnlyVerifies) {
  VerifyAccessory verify;
  const auto public_key = record_.public_key();
  std::optional<std::string> proved;
  const auto result = run(client_->connect(record_, pin("123456")),
                          [&](AppleTvConnection& tv) -> asio::awaitable<void> {
                            co_await tv.answer_handshake();
                            // The accessory builds M2 from the client's M1 as received.
                            co_await tv.send_items(verify.m2(co_await tv.receive_items()));
                            // Checks M3 against the record's public key and keeps the identifier
                            // it proves.
                            proved = verify.check_m3(co_await tv.receive_items(), public_key);
                            const Items m4 = {state_item(4)};
                            co_await tv.send_items(m4);
                            co_await expect_nothing_more(tv);
                          });
  ASSERT_TRUE(result) << error_text(result);
  EXPECT_EQ(proved, record_.identifier());
  EXPECT_EQ(client_->socket().delivered(),
            (std::vector<std::string>{"0 handshake", "1 verify M1", "2 verify M3"}));
  // A record the device accepts never leads to a PIN request.
  EXPECT_EQ(pin_calls_, 0);
  // Pair-verify alone leaves the record's identity and alt IRK untouched, and learns no peer
  // device.
  EXPECT_EQ(record_.public_key(), public_key);
  EXPECT_FALSE(record_.alt_irk().has_value());
  EXPECT_FALSE(client_->peer_device().has_value());
  // After a successful pair-verify, the shared key is the X25519 secret and the ciphers come from
  // it.
  EXPECT_EQ(key_bytes(client_->shared_key()), verify.shared_secret());
  const auto expected = remote_pairing::derive_main_keys(verify.shared_secret());
  EXPECT_EQ(key_bytes(client_->client_cipher()), key_bytes(expected.client));
  EXPECT_EQ(key_bytes(client_->server_cipher()), key_bytes(expected.server));
}

TEST_F(PairingClientTest, ConnectPairsAfterPairVerifyFailsAtM2) {
  SrpAccessory srp("123456");
  std::optional<ControllerIdentity> identity;
  const auto result = run(client_->connect(record_, pin("123456")),
                          [&](AppleTvConnection& tv) -> asio::awaitable<void> {
                            co_await tv.answer_handshake();
                            co_await refuse_pair_verify(tv);
                            (void)co_await tv.receive_items();
                            co_await finish_pair_setup(tv, srp, &identity);
                            co_await expect_nothing_more(tv);
                          });
  ASSERT_TRUE(result) << error_text(result);
  // Numbering runs on across the handshake, pair-verify, the notice and pair-setup, from 0 to 5,
  // without restarting.
  EXPECT_EQ(client_->socket().delivered(),
            (std::vector<std::string>{"0 handshake", "1 verify M1", "2 pairVerifyFailed",
                                      "3 setup M1", "4 setup M3", "5 setup M5"}));
  // Pair-setup asks for the PIN exactly once.
  EXPECT_EQ(pin_calls_, 1);

  // The device holds this computer's new identity, and this computer the device's.
  ASSERT_TRUE(identity.has_value());
  // M5 carries a valid signature over the identity now stored in the record.
  EXPECT_TRUE(identity->signature_valid);
  EXPECT_EQ(identity->identifier, record_.identifier());
  EXPECT_EQ(identity->public_key, record_.public_key());
  // The alt IRK the device sent in M6 is now kept in the record.
  EXPECT_EQ(record_.alt_irk(), std::optional(kDeviceAltIrk));
  ASSERT_TRUE(client_->peer_device().has_value());
  EXPECT_EQ(client_->peer_device()->name, "Living Room");
  ASSERT_TRUE(srp.key().has_value());
  // After pair-setup, the shared key is the SRP session key K and no longer the pair-verify
  // secret.
  EXPECT_EQ(key_bytes(client_->shared_key()), key_bytes(*srp.key()));
  const auto expected = remote_pairing::derive_main_keys(client_->shared_key().span());
  EXPECT_EQ(key_bytes(client_->client_cipher()), key_bytes(expected.client));
}

TEST_F(PairingClientTest, ConnectPairsAfterPairVerifyFailsAtM4) {
  SrpAccessory srp("123456");
  VerifyAccessory verify;
  const auto result = run(client_->connect(record_, pin("123456")), [&](AppleTvConnection& tv) {
    return refuse_pair_verify_at_m4_then_pair(tv, verify, srp);
  });
  ASSERT_TRUE(result) << error_text(result);
  // With M3 sent before the refusal, every message moves up by one, to 6 for setup M5.
  EXPECT_EQ(
      client_->socket().delivered(),
      (std::vector<std::string>{"0 handshake", "1 verify M1", "2 verify M3", "3 pairVerifyFailed",
                                "4 setup M1", "5 setup M3", "6 setup M5"}));
}

TEST_F(PairingClientTest, ConsentWaitReplacesThePin) {
  // The accessory uses the consent code in place of a PIN, so the client must use it without
  // asking.
  SrpAccessory srp{std::string(remote_pairing::kConsentCode)};
  const auto result = run(client_->connect(record_, pin("999999")),
                          [&](AppleTvConnection& tv) -> asio::awaitable<void> {
                            co_await tv.answer_handshake();
                            co_await refuse_pair_verify(tv);
                            (void)co_await tv.receive_items();
                            // The consent wait comes before M2, and the client uses the consent
                            // code instead of calling for a PIN.
                            co_await tv.send(consent_wait());
                            co_await finish_pair_setup(tv, srp);
                          });
  ASSERT_TRUE(result) << error_text(result);
  EXPECT_EQ(pin_calls_, 0);
  EXPECT_TRUE(client_->peer_device().has_value());
}

TEST_F(PairingClientTest, RefusedPairSetupEndsConnectWithTheDevicesText) {
  const auto result = run(client_->connect(record_, pin("123456")),
                          [&](AppleTvConnection& tv) -> asio::awaitable<void> {
                            co_await tv.answer_handshake();
                            co_await refuse_pair_verify(tv);
                            (void)co_await tv.receive_items();
                            // A refusal in place of setup M2 ends connect before any PIN is asked.
                            co_await tv.send(refusal("Pairing refused"));
                          });
  // The device's own text comes through unchanged in the error.
  EXPECT_EQ(error_text(result), "RemotePairing(PairingRejected(\"Pairing refused\"))");
  EXPECT_EQ(pin_calls_, 0);
}

// --- Secrets in freed memory --------------------------------------------------------------

#ifndef KESTRIN_SANITIZED_ALLOCATOR
// A watch on freed memory for one row, armed by the row around the steps that free what it is
// about. Each armed stretch ends with a block freed unwiped, so that a row that never armed the
// watch, or a hook that no longer sees blocks, fails rather than passes for want of anything seen.
class FreedMemoryWatch {
 public:
  // Sixteen fixed bytes that stop frees unwiped while the watch is still armed, so saw must find
  // them.
  static constexpr std::array<std::uint8_t, 16> marker = {0x6b, 0x65, 0x73, 0x74, 0x72, 0x69,
                                                          0x6e, 0x21, 0x5a, 0xa5, 0x0f, 0xf0,
                                                          0x3c, 0xc3, 0x96, 0x69};

  FreedMemoryWatch() {
    namespace watch = freed_memory;
    // 256 << 20 is 268,435,456 bytes of room for copies, taken with malloc so no watched delete is
    // involved.
    watch::capacity = std::size_t{256} << 20;
    watch::copies = static_cast<unsigned char*>(std::malloc(watch::capacity));
    if (watch::copies == nullptr) throw std::bad_alloc();
    // Counters restart for each watch, so one row's copies never count for the next.
    watch::used = 0;
    watch::overflowed = false;
  }
  ~FreedMemoryWatch() {
    // Disarmed before the buffer goes, so no later delete writes into freed copies.
    freed_memory::armed.store(false, std::memory_order_release);
    std::free(freed_memory::copies);
    freed_memory::copies = nullptr;
  }
  FreedMemoryWatch(const FreedMemoryWatch&) = delete;
  FreedMemoryWatch& operator=(const FreedMemoryWatch&) = delete;

  // Pairs with the acquire load in record, so deletes on other threads see the buffer set up
  // before arming.
  void arm() { freed_memory::armed.store(true, std::memory_order_release); }
  // The pointer escapes, so that the compiler may not drop the marker's allocation (clang elides
  // one whose memory nothing reads).
  void stop() {
    {
      const std::vector<std::uint8_t> unwiped(marker.begin(), marker.end());
      // The empty asm takes the pointer as an input and clobbers memory, so the vector's block is
      // really allocated and then freed through operator delete.
      asm volatile("" : : "r"(unwiped.data()) : "memory");
    }
    // Disarmed only after the marker's block has been recorded.
    freed_memory::armed.store(false, std::memory_order_release);
  }

  // Whether any block freed while armed held `secret`; an overflow fails the test.
  [[nodiscard]] bool saw(std::span<const std::uint8_t> secret) const {
    const std::lock_guard lock(freed_memory::mutex);
    // An overflow means some blocks were never looked at, so a clean search would prove nothing.
    EXPECT_FALSE(freed_memory::overflowed) << "the watch ran out of room";
    const std::span<const unsigned char> freed(freed_memory::copies, freed_memory::used);
    // std::ranges::search returns an empty subrange when nothing matches; an empty secret also
    // gives an empty subrange, so it is never reported as seen.
    return !std::ranges::search(freed, secret).empty();
  }
};

// A secret a row used, with what it is; no block freed while the row's watch was armed may
// hold it.
struct WatchedSecret {
  std::string what;
  // The secret's bytes, copied out so they can be searched for after the objects that held them
  // are gone.
  std::vector<std::uint8_t> bytes;
};

// `run` sets up, arms the watch for the steps that free the secrets' blocks, stops it and returns
// the secrets; what it set up before arming goes only once the watch has stopped.
struct FreedMemoryRow {
  std::string name;
  // Gets the row's watch so it can arm and stop around exactly the steps that should wipe what
  // they free.
  std::function<std::vector<WatchedSecret>(FreedMemoryWatch&)> run;
};

// A pair-verify that fails at M4 leaves its X25519 shared secret as the client's shared key
// until K of the following pair-setup replaces it; neither may stay readable in freed memory,
// neither when K takes the place of the shared secret nor when the client goes.
std::vector<WatchedSecret> pair_after_failed_verify(FreedMemoryWatch& watch) {
  SrpAccessory srp("123456");
  VerifyAccessory verify;
  // These objects are made before arming and destroyed only after stop, so their own frees are
  // never watched.
  RpPairingFile record = RpPairingFile::generate(kHostName);
  const PinCallback pin = []() -> asio::awaitable<std::string> { co_return "123456"; };
  // From here on, every block freed by the connection, the client and the pairing steps is copied
  // aside.
  watch.arm();
  {
    ClientConnection conn;
    const auto result = conn.run(conn.client->connect(record, pin), [&](AppleTvConnection& tv) {
      return refuse_pair_verify_at_m4_then_pair(tv, verify, srp);
    });
    EXPECT_TRUE(result) << error_text(result);
    // The client is destroyed inside the armed stretch, so the key it still holds must be wiped
    // before its memory is freed.
    conn.client.reset();
  }
  watch.stop();
  // Without K there is nothing to look for, so the row fails and returns no secrets; the marker
  // check still runs.
  if (!srp.key()) {
    ADD_FAILURE() << "pair-setup left the device without a session key";
    return {};
  }
  // Both secrets are read from the device side's objects, which still hold them after the watch
  // stopped.
  return {{"the X25519 shared secret", verify.shared_secret()},
          {"the SRP session key K", key_bytes(*srp.key())}};
}

// Past its reservation a secret buffer moves to a larger block; the one it leaves held the
// whole secret.
std::vector<WatchedSecret> grow_secret_buffer(FreedMemoryWatch& watch) {
  constexpr std::string_view text = "a secret that outgrows its block";
  // The text has 32 bytes, so the array and the buffer's first reservation below both hold 32.
  const SecretArray<text.size()> secret(bytes_of(text).first<text.size()>());
  watch.arm();
  {
    // Reserves exactly 32 bytes, so the second append, needing 64, must move the contents to a
    // larger block.
    SecretBuffer buffer(secret.size());
    buffer.append(secret);
    // The address before growing, kept to show that the buffer really moved.
    const auto reserved = reinterpret_cast<std::uintptr_t>(buffer.data());
    buffer.append(secret);
    EXPECT_NE(reinterpret_cast<std::uintptr_t>(buffer.data()), reserved)
        << "the buffer stayed in its reserved block";
  }
  watch.stop();
  // The block the buffer left held the whole secret, so it must have been wiped before it was
  // freed.
  return {{"the secret in the reserved block", key_bytes(secret)}};
}
#endif

TEST(RemotePairingClientSecrets, FreedMemoryHoldsNoSecret) {
#ifdef KESTRIN_SANITIZED_ALLOCATOR
  // The hook is compiled out under a sanitizer, so there is nothing to check.
  GTEST_SKIP() << "the sanitizer's allocator stands behind operator delete";
#else
  const std::vector<FreedMemoryRow> rows = {
      {"pair-verify refused at M4, then pair-setup", pair_after_failed_verify},
      {"secret buffer grown past its reservation", grow_secret_buffer},
  };
  for (const FreedMemoryRow& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh watch for each row, so copies and the overflow flag start empty.
    FreedMemoryWatch watch;
    const std::vector<WatchedSecret> secrets = row.run(watch);
    // Checked first: a watch that saw no marker would pass every secret check below for lack of
    // anything seen.
    EXPECT_TRUE(watch.saw(FreedMemoryWatch::marker)) << "the watch saw no block freed unwiped";
    for (const WatchedSecret& secret : secrets) {
      EXPECT_FALSE(watch.saw(secret.bytes)) << secret.what;
    }
  }
#endif
}

// --- Pair-verify --------------------------------------------------------------------------

struct VerifyRow {
  const char* name;
  std::function<asio::awaitable<void>(AppleTvConnection&, VerifyAccessory&)> script;
  std::string error;
  std::vector<std::string> delivered;
  // Index of the client send to fail, counted from zero; empty when every send goes through.
  std::optional<std::size_t> fail_send;
};

asio::awaitable<void> answer_m2(AppleTvConnection& tv, Items m2) {
  (void)co_await tv.receive_items();
  co_await tv.send_items(m2);
}

TEST_F(PairingClientTest, PairVerifyErrors) {
  // One byte short of the 32 the key needs.
  const Items key31 = {item(Type::PublicKey, std::vector<std::uint8_t>(31, 9))};
  // The error names 33, so the good 32-byte key after the first one does not rescue this M2.
  const Items key33_then_32 = {item(Type::PublicKey, std::vector<std::uint8_t>(33, 9)),
                               item(Type::PublicKey, std::vector<std::uint8_t>(32, 9))};
  // validate_pairing sends no handshake, so numbering starts with M1 at 0.
  const std::vector<std::string> m1_and_notice = {"0 verify M1", "1 pairVerifyFailed"};
  const std::vector<std::string> m1_only = {"0 verify M1"};
  const std::vector<VerifyRow> rows = {
      {"error item in M2 beside a good key",
       [](AppleTvConnection& tv, VerifyAccessory& v) -> asio::awaitable<void> {
         Items m2 = v.m2(co_await tv.receive_items());
         // An error item is enough to fail pair-verify even beside a valid key, and the client
         // still sends the notice.
         m2.push_back(item(Type::ErrorResponse, {2}));
         co_await tv.send_items(m2);
         co_await tv.expect_pair_verify_failed();
       },
       "RemotePairing(PairVerifyFailed)", m1_and_notice, std::nullopt},
      {"error item in M4",
       [](AppleTvConnection& tv, VerifyAccessory& v) -> asio::awaitable<void> {
         co_await tv.send_items(v.m2(co_await tv.receive_items()));
         (void)co_await tv.receive_items();
         // The error item in M4 fails pair-verify after M3 and again brings the notice.
         const Items m4 = {state_item(4), item(Type::ErrorResponse, {2})};
         co_await tv.send_items(m4);
         co_await tv.expect_pair_verify_failed();
       },
       "RemotePairing(PairVerifyFailed)",
       {"0 verify M1", "1 verify M3", "2 pairVerifyFailed"},
       std::nullopt},
      {"31-byte key",
       [key31](AppleTvConnection& tv, VerifyAccessory&) { return answer_m2(tv, key31); },
       "NotEnoughBytes(32, 31)", m1_only, std::nullopt},
      {"33-byte key before a 32-byte one",
       [key33_then_32](AppleTvConnection& tv, VerifyAccessory&) {
         return answer_m2(tv, key33_then_32);
       },
       "NotEnoughBytes(32, 33)", m1_only, std::nullopt},
      {"no key",
       [](AppleTvConnection& tv, VerifyAccessory&) {
         // State and encrypted data without any key item.
         return answer_m2(tv, Items{state_item(2), item(Type::EncryptedData, {1, 2, 3})});
       },
       "UnexpectedResponse(\"missing public key in pair-verify TLV data\")", m1_only, std::nullopt},
      {"refusal instead of M2, no notice",
       [](AppleTvConnection& tv, VerifyAccessory&) -> asio::awaitable<void> {
         (void)co_await tv.receive_items();
         // A refusal in place of M2 ends pair-verify without sending the pairVerifyFailed notice.
         co_await tv.send(refusal("no"));
         co_await expect_nothing_more(tv);
       },
       "RemotePairing(PairingRejected(\"no\"))", m1_only, std::nullopt},
      {"M2 data that is not Base64",
       [](AppleTvConnection& tv, VerifyAccessory&) -> asio::awaitable<void> {
         (void)co_await tv.receive_items();
         // Data that fails to deserialize ends pair-verify with no notice after M1.
         co_await tv.send(raw_pairing_data_message(Value("AAE")));
       },
       "UnexpectedResponse(\"failed to deserialize pair-verify response bytes\")", m1_only,
       std::nullopt},
      {"notice that cannot be sent",
       [](AppleTvConnection& tv, VerifyAccessory&) -> asio::awaitable<void> {
         (void)co_await tv.receive_items();
         // M2 holding only an error item, so the client tries to send the notice, which is set to
         // fail.
         const Items m2 = {item(Type::ErrorResponse, {2})};
         co_await tv.send_items(m2);
         co_await expect_nothing_more(tv);
       },
       "Socket(Kind(BrokenPipe))", m1_only, 1},
  };
  for (const VerifyRow& row : rows) {
    SCOPED_TRACE(row.name);
    ClientConnection conn;
    // The failing send is set up before the run, so it applies from the client's first message.
    if (row.fail_send) conn.client->socket().fail_send(*row.fail_send);
    VerifyAccessory verify;
    // Only pair-verify runs here, with no handshake before it and no pair-setup after it.
    const auto result = conn.run(conn.client->validate_pairing(record_),
                                 [&](AppleTvConnection& tv) { return row.script(tv, verify); });
    EXPECT_EQ(error_text(result), row.error);
    EXPECT_EQ(conn.client->socket().delivered(), row.delivered);
  }
}

// --- Pair-setup ---------------------------------------------------------------------------

struct SetupRow {
  const char* name;
  std::string pin;
  std::function<asio::awaitable<void>(AppleTvConnection&, SrpAccessory&)> script;
  // Compared through error_text, so "success" marks a good result.
  std::string result;  // "success" or the error's debug text
  // How often the PIN callback must run: 0 where the reply fails before a PIN is needed, or where
  // the consent code is used.
  int pin_calls;
  std::vector<std::string> delivered;
};

// Reads the client's M1 and answers with `m2`.
asio::awaitable<void> answer_setup_m1(AppleTvConnection& tv, Items m2) {
  (void)co_await tv.receive_items();
  co_await tv.send_items(m2);
}

// Reads M3 and answers with the device's M4 after `change` has altered it.
asio::awaitable<void> answer_m3(AppleTvConnection& tv, SrpAccessory& srp,
                                std::function<void(Items&)> change) {
  Items m4 = srp.m4(co_await tv.receive_items());
  // Lets a row change the device's M4 after it was built from the real M3.
  change(m4);
  co_await tv.send_items(m4);
}

Items with_salts(const SrpAccessory& srp, std::vector<std::uint8_t> first,
                 std::vector<std::uint8_t> second) {
  // Relies on M2 holding its Salt at index 1, after State.
  Items m2 = srp.m2();
  m2[1] = item(Type::Salt, std::move(first));
  // The second Salt goes right after the first, ahead of the key items.
  m2.insert(m2.begin() + 2, item(Type::Salt, std::move(second)));
  return m2;
}

TEST_F(PairingClientTest, PairSetupEdgeCases) {
  const std::vector<std::string> m1 = {"0 setup M1"};
  const std::vector<std::string> m1_m3 = {"0 setup M1", "1 setup M3"};
  const std::vector<std::string> all = {"0 setup M1", "1 setup M3", "2 setup M5"};
  const std::vector<SetupRow> rows = {
      {"two Salt items: the second counts", "123456",
       [](AppleTvConnection& tv, SrpAccessory& srp) -> asio::awaitable<void> {
         // First a 16-byte Salt of 0xee, then the real one; success shows that only the second is
         // used.
         co_await answer_setup_m1(tv,
                                  with_salts(srp, std::vector<std::uint8_t>(16, 0xee), srp.salt()));
         co_await tv.send_items(srp.m4(co_await tv.receive_items()));
         (void)co_await tv.receive_items();
         co_await tv.send_items(srp.m6(kDeviceAltIrk, "Den"));
       },
       "success", 1, all},
      {"empty Salt after a good one", "123456",
       [](AppleTvConnection& tv, SrpAccessory& srp) {
         // An empty Salt after a good one still counts as a missing salt.
         return answer_setup_m1(tv, with_salts(srp, srp.salt(), {}));
       },
       "UnexpectedResponse(\"pairing data missing salt or public key\")", 1, m1},
      {"no public key", "123456",
       [](AppleTvConnection& tv, SrpAccessory& srp) {
         // A Salt alone, with no key items.
         return answer_setup_m1(tv, Items{state_item(2), item(Type::Salt, srp.salt())});
       },
       "UnexpectedResponse(\"pairing data missing salt or public key\")", 1, m1},
      {"error item after salt and key: no PIN asked", "123456",
       [](AppleTvConnection& tv, SrpAccessory& srp) {
         Items m2 = srp.m2();
         // An error item after a valid salt and key fails before the PIN is asked.
         m2.push_back(item(Type::ErrorResponse, {1}));
         return answer_setup_m1(tv, std::move(m2));
       },
       "UnexpectedResponse(\"pairing data contained error response during pair consent\")", 0, m1},
      {"M2 data that is not Base64", "123456",
       [](AppleTvConnection& tv, SrpAccessory&) -> asio::awaitable<void> {
         (void)co_await tv.receive_items();
         // Undecodable pairing data fails before the PIN is asked.
         co_await tv.send(raw_pairing_data_message(Value("BgEC=")));
       },
       "UnexpectedResponse(\"failed to deserialize pairing data bytes in pair consent\")", 0, m1},
      {"PIN of five bytes: nothing sent for M3", "12345",
       [](AppleTvConnection& tv, SrpAccessory& srp) -> asio::awaitable<void> {
         co_await answer_setup_m1(tv, srp.m2());
         // A PIN under six bytes is refused after it is asked for, and no M3 is sent.
         co_await expect_nothing_more(tv);
       },
       "UnexpectedResponse(\"the PIN must have at least six bytes\")", 1, m1},
      {"empty PIN", "",
       [](AppleTvConnection& tv, SrpAccessory& srp) { return answer_setup_m1(tv, srp.m2()); },
       "UnexpectedResponse(\"the PIN must have at least six bytes\")", 1, m1},
      {"PIN longer than six bytes: the first six count", "123456 and more",
       [](AppleTvConnection& tv, SrpAccessory& srp) { return finish_pair_setup_after_m1(tv, srp); },
       "success", 1, all},
      {"B equal to N: nothing sent for M3", "123456",
       [](AppleTvConnection& tv, SrpAccessory& srp) -> asio::awaitable<void> {
         // The group's modulus used as the device's public value B.
         const auto& n = srp::G_3072().n_bytes();
         Items m2 = {item(Type::Salt, srp.salt())};
         // The modulus is split into PublicKey items by chunk_tlv, in the same way the client
         // splits its own A.
         for (TLV8Entry& part : remote_pairing::chunk_tlv(Type::PublicKey, n)) m2.push_back(part);
         co_await answer_setup_m1(tv, std::move(m2));
         co_await expect_nothing_more(tv);
       },
       "RemotePairing(SrpAuthFailed)", 1, m1},
      {"wrong PIN: M4 with an error item and no Proof", "654321",
       [](AppleTvConnection& tv, SrpAccessory& srp) -> asio::awaitable<void> {
         co_await answer_setup_m1(tv, srp.m2());
         // With the wrong PIN the device's M4 has no Proof, and the error says so.
         co_await answer_m3(tv, srp, [](Items&) {});
       },
       "UnexpectedResponse(\"missing server proof in SRP response\")", 1, m1_m3},
      {"M4 with a 63-byte Proof", "123456",
       [](AppleTvConnection& tv, SrpAccessory& srp) -> asio::awaitable<void> {
         co_await answer_setup_m1(tv, srp.m2());
         // m4[1] is the Proof; dropping its last byte leaves 63.
         co_await answer_m3(tv, srp, [](Items& m4) { m4[1].data.pop_back(); });
       },
       "RemotePairing(SrpAuthFailed)", 1, m1_m3},
      {"M4 whose second Proof is the right one", "123456",
       [](AppleTvConnection& tv, SrpAccessory& srp) -> asio::awaitable<void> {
         co_await answer_setup_m1(tv, srp.m2());
         co_await answer_m3(tv, srp, [](Items& m4) {
           // A zeroed Proof put ahead of the real one fails, so the first Proof is the one
           // checked.
           m4.insert(m4.begin() + 1, item(Type::Proof, std::vector<std::uint8_t>(64, 0)));
         });
       },
       "RemotePairing(SrpAuthFailed)", 1, m1_m3},
      {"M6 split over small items with State between", "123456",
       [](AppleTvConnection& tv, SrpAccessory& srp) -> asio::awaitable<void> {
         co_await answer_setup_m1(tv, srp.m2());
         co_await tv.send_items(srp.m4(co_await tv.receive_items()));
         (void)co_await tv.receive_items();
         const auto sealed =
             collect_component_data(srp.m6(kDeviceAltIrk, "Den"), Type::EncryptedData);
         Items m6;
         // Cut into 100-byte items with a State item after the first one; success shows the client
         // joins the EncryptedData items across the State item.
         for (std::size_t at = 0; at < sealed.size(); at += 100) {
           const std::size_t end = std::min(sealed.size(), at + 100);
           m6.push_back(item(Type::EncryptedData, {sealed.begin() + at, sealed.begin() + end}));
           if (at == 0) m6.push_back(state_item(6));
         }
         co_await tv.send_items(m6);
       },
       "success", 1, all},
      {"M6 shorter than a tag", "123456",
       [](AppleTvConnection& tv, SrpAccessory& srp) -> asio::awaitable<void> {
         co_await answer_setup_m1(tv, srp.m2());
         co_await tv.send_items(srp.m4(co_await tv.receive_items()));
         (void)co_await tv.receive_items();
         Items m6 = {state_item(6)};
         // 15 bytes are fewer than the 16-byte Poly1305 tag, so decryption fails before any
         // plaintext.
         m6.insert(m6.begin(), item(Type::EncryptedData, std::vector<std::uint8_t>(15, 1)));
         co_await tv.send_items(m6);
       },
       "RemotePairing(ChachaEncryption(Error))", 1, all},
      {"M6 with an error item", "123456",
       [](AppleTvConnection& tv, SrpAccessory& srp) -> asio::awaitable<void> {
         co_await answer_setup_m1(tv, srp.m2());
         co_await tv.send_items(srp.m4(co_await tv.receive_items()));
         (void)co_await tv.receive_items();
         Items m6 = srp.m6(kDeviceAltIrk, "Den");
         // An error item after a valid M6 still fails the record save.
         m6.push_back(item(Type::ErrorResponse, {2}));
         co_await tv.send_items(m6);
       },
       "UnexpectedResponse(\"TLV error response in pair record save\")", 1, all},
      {"consent wait with data beside it: the next message counts", "999999",
       [](AppleTvConnection& tv, SrpAccessory&) -> asio::awaitable<void> {
         // The script's own consent accessory replaces the PIN-based one the loop passes in.
         SrpAccessory consent{std::string(remote_pairing::kConsentCode)};
         (void)co_await tv.receive_items();
         Value wait = consent_wait();
         const Value data = raw_pairing_data_message(Value("BgEC"));
         // The wait also carries pairingData; the client must ignore it and take M2 from the next
         // message.
         wait.as_dictionary()->get("event")->as_dictionary()->get("_0")->as_dictionary()->insert(
             "pairingData", *remote_pairing::lookup_path(data, {"event", "_0", "pairingData"}));
         co_await tv.send(std::move(wait));
         co_await finish_pair_setup(tv, consent);
       },
       "success", 0, all},
      {"refusal after a consent wait", "123456",
       [](AppleTvConnection& tv, SrpAccessory&) -> asio::awaitable<void> {
         (void)co_await tv.receive_items();
         co_await tv.send(consent_wait());
         // A refusal that follows a consent wait ends pair-setup with the device's text.
         co_await tv.send(refusal("declined on the TV"));
       },
       "RemotePairing(PairingRejected(\"declined on the TV\"))", 0, m1},
  };
  for (const SetupRow& row : rows) {
    SCOPED_TRACE(row.name);
    ClientConnection conn;
    // Built with "123456" for every row, so the rows that answer with it expect that PIN or the
    // consent code.
    SrpAccessory srp("123456");
    int calls = 0;
    // Counts calls for this row only, so pin_calls is checked per row.
    const PinCallback pin = [&]() -> asio::awaitable<std::string> {
      ++calls;
      co_return row.pin;
    };
    // Only pair-setup runs, so numbering starts with setup M1 at 0.
    const auto result = conn.run(conn.client->pair(record_, pin),
                                 [&](AppleTvConnection& tv) { return row.script(tv, srp); });
    EXPECT_EQ(error_text(result), row.result);
    EXPECT_EQ(calls, row.pin_calls);
    EXPECT_EQ(conn.client->socket().delivered(), row.delivered);
  }
}

TEST_F(PairingClientTest, PairSetupMessagesAsSent) {
  SrpAccessory srp("123456");
  Items m1;
  Items m3;
  Items m5;
  std::vector<Dictionary> bodies;
  const auto result = run(client_->pair(record_, pin("123456")),
                          [&](AppleTvConnection& tv) -> asio::awaitable<void> {
                            m1 = co_await tv.receive_items();
                            // last_body holds the dictionary around each message, checked after
                            // the run.
                            bodies.push_back(tv.last_body());
                            co_await tv.send_items(srp.m2());
                            m3 = co_await tv.receive_items();
                            bodies.push_back(tv.last_body());
                            co_await tv.send_items(srp.m4(m3));
                            m5 = co_await tv.receive_items();
                            bodies.push_back(tv.last_body());
                            co_await tv.send_items(srp.m6(kDeviceAltIrk, "Den"));
                          });
  ASSERT_TRUE(result) << error_text(result);
  // M1 is Method 0 followed by State 1.
  EXPECT_EQ(m1, (Items{item(Type::Method, {0}), state_item(1)}));

  // A always has 384 bytes: 254 and 130, between State 3 and the 64-byte Proof.
  ASSERT_EQ(m3.size(), 4U);
  EXPECT_EQ(m3[0], state_item(3));
  EXPECT_EQ(m3[1].tlv_type, Type::PublicKey);
  // A 384-byte public value is split as 254 + 130 = 384.
  EXPECT_EQ(m3[1].data.size(), 254U);
  EXPECT_EQ(m3[2].tlv_type, Type::PublicKey);
  EXPECT_EQ(m3[2].data.size(), 130U);
  EXPECT_EQ(m3[3].tlv_type, Type::Proof);
  EXPECT_EQ(m3[3].data.size(), 64U);

  // The sealed identity for a host name of n bytes has 333 + n bytes: 254, then 79 + n.
  ASSERT_EQ(m5.size(), 3U);
  EXPECT_EQ(m5[0].data.size(), 254U);
  // With kHostName of 17 bytes this is 79 + 17 = 96, for 254 + 96 = 350 = 333 + 17.
  EXPECT_EQ(m5[1].data.size(), 79U + kHostName.size());
  EXPECT_EQ(m5[2], state_item(5));

  for (std::size_t i = 0; i < bodies.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(*bodies[i].get("kind"), Value(remote_pairing::kSetupManualPairing));
    EXPECT_EQ(*bodies[i].get("sendingHost"), Value(kHostName));
    // Only the first message starts a new session; the later two continue it.
    EXPECT_EQ(*bodies[i].get("startNewSession"), Value(i == 0));
  }
}

TEST_F(PairingClientTest, FailureAtM6KeepsTheNewIdentityAndKey) {
  SrpAccessory srp("123456");
  remote_pairing::AltIrk stored_alt_irk;
  // A stored alt IRK, to show that a new pair-setup clears it.
  stored_alt_irk.fill(0xaa);
  record_.set_alt_irk(stored_alt_irk);
  const auto old_public_key = record_.public_key();
  std::optional<ControllerIdentity> identity;
  const auto result = run(client_->pair(record_, pin("123456")),
                          [&](AppleTvConnection& tv) -> asio::awaitable<void> {
                            co_await answer_setup_m1(tv, srp.m2());
                            co_await tv.send_items(srp.m4(co_await tv.receive_items()));
                            identity = srp.open_m5(co_await tv.receive_items());
                            Items m6 = srp.m6(kDeviceAltIrk, "Den");
                            // Flips the lowest bit of the first byte of M6's first item, so
                            // opening M6 fails.
                            m6[0].data[0] ^= 1;
                            co_await tv.send_items(m6);
                          });
  EXPECT_EQ(error_text(result), "RemotePairing(ChachaEncryption(Error))");
  ASSERT_TRUE(identity.has_value());
  // The identity sent in M5 is already in the record, even though M6 failed.
  EXPECT_NE(record_.public_key(), old_public_key);
  EXPECT_EQ(record_.public_key(), identity->public_key);
  // The private key matches the new public key, so the record stays internally consistent.
  EXPECT_EQ(remote_pairing::ed25519_public_key(record_.private_key()), record_.public_key());
  // The old alt IRK is gone and no new one arrived.
  EXPECT_FALSE(record_.alt_irk().has_value());
  ASSERT_TRUE(srp.key().has_value());
  // K is kept as the shared key, with the ciphers derived from it.
  EXPECT_EQ(key_bytes(client_->shared_key()), key_bytes(*srp.key()));
  const auto expected = remote_pairing::derive_main_keys(client_->shared_key().span());
  EXPECT_EQ(key_bytes(client_->client_cipher()), key_bytes(expected.client));
  EXPECT_EQ(key_bytes(client_->server_cipher()), key_bytes(expected.server));
  // No peer device is learned, because it comes only from an M6 that opened.
  EXPECT_FALSE(client_->peer_device().has_value());
}

TEST_F(PairingClientTest, DeviceInformationSentInM5) {
  SrpAccessory srp("123456");
  std::optional<ControllerIdentity> identity;
  const auto result = run(client_->pair(record_, pin("123456")),
                          [&](AppleTvConnection& tv) -> asio::awaitable<void> {
                            (void)co_await tv.receive_items();
                            co_await finish_pair_setup(tv, srp, &identity);
                          });
  ASSERT_TRUE(result) << error_text(result);
  ASSERT_TRUE(identity.has_value());
  EXPECT_TRUE(identity->signature_valid);
  // The information dictionary the client placed inside its sealed identity.
  const Dictionary* info = identity->info.as_dictionary();
  ASSERT_NE(info, nullptr);
  std::vector<std::string> keys;
  for (const auto& entry : *info) keys.push_back(entry.key);
  // Pins both the keys and their order.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"altIRK", "btAddr", "mac", "remotepairing_serial_number",
                                      "accountID", "model", "name"}));
  // accountID carries the record's identifier, and name the sending host.
  EXPECT_EQ(*info->get("accountID"), Value(record_.identifier()));
  EXPECT_EQ(*info->get("name"), Value(kHostName));
  EXPECT_EQ(*info->get("model"), Value("computer-model"));
}

}  // namespace
}  // namespace kestrin::test
