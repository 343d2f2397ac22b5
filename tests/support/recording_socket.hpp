// A pairing socket for the client's tests: passes every message to a real framed socket,
// keeps what was handed to it with its sequence number, and can fail one chosen send.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "plist_helpers/value.hpp"
#include "src/error.hpp"
#include "tests/support/scripted_apple_tv.hpp"

namespace kestrin::test {

template <typename Inner>
class RecordingSocket {
 public:
  struct Sent {
    std::uint64_t sequence_number;
    std::string what;  // describe_client_message
    bool delivered;
  };

  explicit RecordingSocket(Inner inner) : inner_(std::move(inner)) {}

  // The send with this index (0 for the first) fails with BrokenPipe without writing.
  void fail_send(std::size_t index) { fail_index_ = index; }

  asio::awaitable<Result<void>> send_plain(plist_helpers::Value value,
                                           std::uint64_t sequence_number) {
    const std::string what = describe_client_message(value);
    if (fail_index_ == sent_.size()) {
      sent_.push_back({sequence_number, what, false});
      co_return std::unexpected<KestrinError>(IoError::from_kind(IoErrorKind::BrokenPipe));
    }
    auto result = co_await inner_.send_plain(std::move(value), sequence_number);
    sent_.push_back({sequence_number, what, result.has_value()});
    co_return result;
  }

  asio::awaitable<Result<plist_helpers::Value>> recv_plain() { return inner_.recv_plain(); }

  [[nodiscard]] const std::vector<Sent>& sent() const { return sent_; }
  // "0 handshake", "1 verify M1", ... for the sends that were delivered.
  [[nodiscard]] std::vector<std::string> delivered() const {
    std::vector<std::string> out;
    for (const Sent& s : sent_) {
      if (s.delivered) out.push_back(std::to_string(s.sequence_number) + " " + s.what);
    }
    return out;
  }
  [[nodiscard]] Inner& inner() { return inner_; }

 private:
  Inner inner_;
  std::vector<Sent> sent_;
  std::optional<std::size_t> fail_index_;
};

}  // namespace kestrin::test
