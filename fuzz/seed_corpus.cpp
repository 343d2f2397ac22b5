// Writes the seed corpora under tests/fuzz_corpus/ from real exchanges: a PairableHost and a
// RemotePairingClient pair with each other over in-memory streams, each side replayed on what
// the other wrote until neither changes; every frame, pairing payload and identity they carry
// becomes a seed. Usage: kestrin_fuzz_seeds <repository>/tests/fuzz_corpus

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "src/remote_pairing/client_messages.hpp"
#include "src/remote_pairing/crypto.hpp"
#include "src/remote_pairing/identity.hpp"
#include "src/remote_pairing/messages.hpp"
#include "src/remote_pairing/opack.hpp"
#include "src/remote_pairing/socket.hpp"
#include "tests/support/fuzz_exchanges.hpp"
#include "tests/support/fuzz_random.hpp"
#include "tests/support/memory_stream.hpp"
#include "tests/support/scripted_apple_tv.hpp"

namespace kestrin::test {
namespace {

namespace fs = std::filesystem;
namespace rp = remote_pairing;
using Bytes = std::vector<std::uint8_t>;
using plist_helpers::Dictionary;
using plist_helpers::Value;
using rp::PairingDataComponentType;

constexpr std::size_t kHeader = 11;

// A frame is the 9-byte magic, a 2-byte big-endian length and the body.
std::vector<Bytes> split_frames(const Bytes& stream) {
  std::vector<Bytes> frames;
  std::size_t at = 0;
  while (at + kHeader <= stream.size()) {
    const std::size_t end = at + kHeader + (std::size_t{stream[at + 9]} << 8 | stream[at + 10]);
    if (end > stream.size()) break;
    frames.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(at),
                        stream.begin() + static_cast<std::ptrdiff_t>(end));
    at = end;
  }
  return frames;
}

Bytes join(const std::vector<Bytes>& frames, std::size_t from = 0) {
  Bytes out;
  for (std::size_t i = from; i < frames.size(); ++i)
    out.insert(out.end(), frames[i].begin(), frames[i].end());
  return out;
}

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes frame_of(Value value, std::string_view label) {
  rp::RpPairingSocket<test::MemoryStream> socket(
      test::MemoryStream(fuzz_runtime().get_executor(), {}, 1 << 16), label);
  if (!test::run_awaitable(fuzz_runtime(), socket.send_plain(std::move(value), 0))) {
    throw std::runtime_error("a seed frame did not encode");
  }
  return socket.stream().state()->written;
}

Value value_of(const Bytes& frame) {
  rp::RpPairingSocket<test::MemoryStream> socket(
      test::MemoryStream(fuzz_runtime().get_executor(), frame, 1 << 16), "seed");
  auto value = test::run_awaitable(fuzz_runtime(), socket.recv_plain());
  if (!value) throw std::runtime_error("a seed frame did not decode");
  return std::move(*value);
}

Bytes device_frame(const std::vector<rp::TLV8Entry>& items) {
  return frame_of(test::pairing_data_message(items), "device");
}

class Corpus {
 public:
  explicit Corpus(fs::path root) : root_(std::move(root)) {}

  void write(std::string_view target, const std::string& name, const Bytes& bytes) {
    fs::create_directories(root_ / target);
    std::ofstream(root_ / target / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    ++written_;
  }

  // Every frame of a stream, and the pairing payload each one carries, as seeds of the parsers.
  void write_parts(const std::string& name, const Bytes& stream) {
    const auto frames = split_frames(stream);
    for (std::size_t i = 0; i < frames.size(); ++i) {
      const std::string part = name + "_" + std::to_string(i);
      write("frames", part, frames[i]);
      const Value message = value_of(frames[i]);
      const Value* data = rp::lookup_path(message, {"event", "_0", "pairingData", "_0", "data"});
      if (data == nullptr || data->as_string() == nullptr) continue;
      write("base64", part, Bytes(data->as_string()->begin(), data->as_string()->end()));
      if (auto tlv = rp::deserialize_bytes(*data)) write("tlv8", part, *tlv);
    }
  }

  [[nodiscard]] std::size_t written() const { return written_; }

 private:
  fs::path root_;
  std::size_t written_ = 0;
};

// Replays the two sides on each other's output until neither changes. `first` runs on the
// second's output and returns what it wrote; `second` the same the other way round.
template <typename First, typename Second>
std::pair<ExchangeRun, ExchangeRun> settle(First first, Second second) {
  ExchangeRun a;
  ExchangeRun b;
  for (int round = 0; round < 16; ++round) {
    a = first(b);
    ExchangeRun next = second(a);
    if (next.written == b.written) return {a, next};
    b = std::move(next);
  }
  throw std::runtime_error("the two sides did not settle");
}

void write_host_seeds(Corpus& corpus) {
  Dictionary options;
  options.insert("attemptPairVerify", false);
  Dictionary body;
  body.insert("hostOptions", std::move(options));
  body.insert("wireProtocolVersion", 19);
  const Bytes handshake =
      frame_of(Value(rp::wrap_in_path({"request", "_0", "handshake", "_0"}, Value(body))), "host");

  // The device's side: the client's pair-setup after a handshake that asks for none.
  auto pair_with = [&](std::string_view pin) {
    return settle(
        [&](const ExchangeRun& device) {
          return run_host_accept(handshake + device.written, false);
        },
        [&](const ExchangeRun& host) {
          const auto frames = split_frames(host.written);
          return run_client_pair(join(frames, 1), pin.empty() ? host.code : pin);
        });
  };
  // The host refuses our own client's M5 at the end, for want of the udid that devices send;
  // every message before it is as a device sends it.
  const auto [host, device] = pair_with("");
  if (host.error.find("remotepairing_udid") == std::string::npos) {
    throw std::runtime_error("host pairing failed: " + host.error);
  }
  corpus.write("host_accept", "pair_setup", handshake + device.written);
  corpus.write_parts("host_reads", handshake + device.written);
  corpus.write_parts("host_writes", host.written);

  const auto [refusing_host, wrong_device] = pair_with("000001");
  corpus.write("host_accept", "wrong_code", handshake + wrong_device.written);
  corpus.write_parts("host_refuses", refusing_host.written);

  corpus.write("host_accept", "asks_pair_verify", frame_of(rp::handshake_request(true), "host"));
}

std::vector<rp::TLV8Entry> items_of(const Bytes& frame) {
  const Value message = value_of(frame);
  const Value* data = rp::lookup_path(message, {"event", "_0", "pairingData", "_0", "data"});
  auto bytes = data == nullptr ? std::nullopt : rp::deserialize_bytes(*data);
  auto items = bytes ? rp::deserialize_tlv8(*bytes) : std::unexpected(RemotePairingError());
  if (!items) throw std::runtime_error("a client frame holds no pairing data");
  return *items;
}

// The Apple TV's side of pair-setup (the client's tests' scripted one, which sends the udid our
// own host would leave out): M2, then M4 and M6 as far as the client's frames go.
ExchangeRun apple_tv_pair_setup(const std::vector<Bytes>& client_setup_frames) {
  const FixedRandom random;
  test::SrpAccessory accessory{std::string(kFuzzPin)};
  ExchangeRun run;
  run.written = device_frame(accessory.m2());
  if (client_setup_frames.size() > 1) {
    run.written = run.written + device_frame(accessory.m4(items_of(client_setup_frames[1])));
  }
  if (client_setup_frames.size() > 2 && accessory.key()) {
    const std::array<std::uint8_t, rp::kAltIrkSize> alt_irk{7, 7, 7, 7, 7, 7, 7, 7,
                                                            7, 7, 7, 7, 7, 7, 7, 7};
    run.written = run.written + device_frame(accessory.m6(alt_irk, "Living Room"));
    run.succeeded = true;
  }
  return run;
}

void write_client_seeds(Corpus& corpus) {
  const Bytes reply = frame_of(test::apple_tv_handshake_reply(), "device");
  const Bytes verify_refused = device_frame(
      {{PairingDataComponentType::State, {2}}, {PairingDataComponentType::ErrorResponse, {2}}});

  const auto [client, device] = settle(
      [&](const ExchangeRun& device_run) {
        return run_client_connect(reply + verify_refused + device_run.written, kFuzzPin);
      },
      [&](const ExchangeRun& client_run) {
        // The client's handshake, pair-verify M1 and pair-verify-failed come first.
        const auto frames = split_frames(client_run.written);
        return apple_tv_pair_setup(
            {frames.begin() + std::min<std::size_t>(3, frames.size()), frames.end()});
      });
  if (!client.succeeded || !device.succeeded) {
    throw std::runtime_error("client pairing failed: " + client.error);
  }
  const Bytes device_bytes = reply + verify_refused + device.written;
  corpus.write("client_connect", "pair_setup", device_bytes);
  corpus.write_parts("client_reads", device_bytes);
  corpus.write_parts("client_writes", client.written);

  const Bytes consent =
      frame_of(Value(rp::wrap_in_path({"event", "_0", "awaitingUserConsent"}, Value(Dictionary()))),
               "device");
  corpus.write("client_connect", "consent_wait", reply + verify_refused + consent + device.written);

  const Bytes refusal =
      frame_of(Value(rp::wrap_in_path({"event", "_0", "pairingRejectedWithError", "wrappedError",
                                       "userInfo", "NSLocalizedDescription"},
                                      Value("Pairing rejected"))),
               "device");
  corpus.write("client_connect", "rejected", reply + verify_refused + refusal);

  // A device that knows the record: pair-verify goes through and pair-setup never starts.
  const Bytes verify_m2 = device_frame({{PairingDataComponentType::State, {2}},
                                        {PairingDataComponentType::PublicKey, Bytes(32, 9)}});
  const Bytes verify_m4 = device_frame({{PairingDataComponentType::State, {4}}});
  corpus.write("client_connect", "pair_verify", reply + verify_m2 + verify_m4);
}

// The device-information dictionaries and sealed identities of both sides, as the library
// builds them, for the OPACK decoder and the peer-device reader.
void write_identity_seeds(Corpus& corpus) {
  const std::array<std::uint8_t, rp::kAltIrkSize> alt_irk = {1, 2,  3,  4,  5,  6,  7,  8,
                                                             9, 10, 11, 12, 13, 14, 15, 16};
  const std::string identifier = "9f3e0c1a-5b7d-3c2e-8a41-6d0f2b9c7e15";
  const std::pair<const char*, Dictionary> infos[] = {
      {"host", rp::responder_device_info(alt_irk, identifier, "00008030-001A2B3C4D5E6F70",
                                         "Mac17,7", "kestrin-rs")},
      {"client", rp::client_device_info(identifier, "brevick-host")},
  };
  const FixedRandom random;
  const rp::Ed25519Seed seed = rp::generate_ed25519_seed();
  for (const auto& [name, info] : infos) {
    Bytes opack;
    rp::plist_to_opack_inner(Value(info), opack);
    corpus.write("opack", std::string(name) + "_info", opack);
    const auto signature = rp::ed25519_sign(seed, opack);
    const auto identity =
        rp::identity_plaintext(identifier, rp::ed25519_public_key(seed), signature, opack);
    if (!identity) throw std::runtime_error("identity did not encode");
    corpus.write("peer_device", std::string(name) + "_identity", *identity);
  }
}

}  // namespace
}  // namespace kestrin::test

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <repository>/tests/fuzz_corpus\n", argv[0]);
    return 2;
  }
  kestrin::test::Corpus corpus(argv[1]);
  kestrin::test::write_host_seeds(corpus);
  kestrin::test::write_client_seeds(corpus);
  kestrin::test::write_identity_seeds(corpus);
  std::printf("wrote %zu seeds under %s\n", corpus.written(), argv[1]);
  return 0;
}
