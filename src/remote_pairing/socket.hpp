// RpPairingSocket: property-list messages as "RPPairing" frames (magic, 16-bit big-endian
// length, compact JSON envelope) over a connected asynchronous byte stream.
#pragma once

#include <array>
#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "plist_helpers/value.hpp"
#include "src/error.hpp"
// serialize_bytes and deserialize_bytes belong to the socket's interface without using it.
#include "src/remote_pairing/base64.hpp"

namespace kestrin::remote_pairing {

inline constexpr std::string_view kRpPairingMagic = "RPPairing";
inline constexpr std::size_t kRpPairingMagicSize = 9;
inline constexpr std::size_t kRpPairingLengthSize = 2;
inline constexpr std::size_t kRpPairingMaxBody = 65535;

namespace socket_detail {

// The whole frame for {"message":{"plain":{"_0":V}},"originatedBy":label,"sequenceNumber":n}:
// header and compact JSON body in one buffer; a body over 65535 bytes is refused.
[[nodiscard]] Result<std::vector<std::uint8_t>> plain_frame(const plist_helpers::Value& value,
                                                            std::string_view originated_by,
                                                            std::uint64_t sequence_number);
// Logs the received body and parses it; message.plain._0 when that path exists, else the
// whole body, as a property-list value.
[[nodiscard]] Result<plist_helpers::Value> plain_value(std::span<const std::uint8_t> body);
[[nodiscard]] KestrinError stream_error(const std::error_code& ec);
[[nodiscard]] KestrinError write_zero_error();

}  // namespace socket_detail

// One connection's framing. Stream is any Asio async read/write stream (a TCP socket in the
// tools). Each operation holds the socket until it completes; the owner never overlaps them.
// Nothing is shared, so the socket and its pending operations may move between threads.
template <typename Stream>
class RpPairingSocket {
 public:
  // `originated_by` must refer to text that outlives the socket (a literal in the tools).
  RpPairingSocket(Stream stream, std::string_view originated_by)
      : stream_(std::move(stream)), originated_by_(originated_by) {}

  [[nodiscard]] Stream& stream() { return stream_; }
  [[nodiscard]] const Stream& stream() const { return stream_; }
  [[nodiscard]] std::string_view originated_by() const { return originated_by_; }

  // Converts and frames the value now; the frame is written while the result is awaited.
  [[nodiscard]] asio::awaitable<Result<void>> send_plain(plist_helpers::Value value,
                                                         std::uint64_t sequence_number) {
    return send_rppairing(socket_detail::plain_frame(value, originated_by_, sequence_number));
  }

  [[nodiscard]] asio::awaitable<Result<plist_helpers::Value>> recv_plain() {
    Result<std::vector<std::uint8_t>> body = co_await recv_rppairing();
    if (!body) co_return std::unexpected(std::move(body.error()));
    co_return socket_detail::plain_value(*body);
  }

 private:
  asio::awaitable<Result<void>> send_rppairing(Result<std::vector<std::uint8_t>> frame) {
    if (!frame) co_return std::unexpected(std::move(frame.error()));
    auto [ec, written] = co_await asio::async_write(
        stream_, asio::buffer(*frame), asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(socket_detail::stream_error(ec));
    // async_write stops without an error when the stream takes nothing.
    if (written != frame->size()) co_return std::unexpected(socket_detail::write_zero_error());
    co_return Result<void>();
  }

  // The body's bytes, not yet parsed.
  asio::awaitable<Result<std::vector<std::uint8_t>>> recv_rppairing() {
    // The magic is read past, not compared: a frame is known by its position alone.
    std::array<std::uint8_t, kRpPairingMagicSize> magic{};
    if (Result<void> r = co_await read_exact(asio::buffer(magic)); !r)
      co_return std::unexpected(std::move(r.error()));

    std::array<std::uint8_t, kRpPairingLengthSize> length{};
    if (Result<void> r = co_await read_exact(asio::buffer(length)); !r)
      co_return std::unexpected(std::move(r.error()));

    std::vector<std::uint8_t> body(std::size_t{length[0]} << 8 | length[1]);
    if (Result<void> r = co_await read_exact(asio::buffer(body)); !r)
      co_return std::unexpected(std::move(r.error()));
    co_return body;
  }

  asio::awaitable<Result<void>> read_exact(asio::mutable_buffer buffer) {
    auto [ec, read] = co_await asio::async_read(stream_, buffer,
                                                asio::experimental::as_tuple(asio::use_awaitable));
    (void)read;
    if (ec) co_return std::unexpected(socket_detail::stream_error(ec));
    co_return Result<void>();
  }

  Stream stream_;
  std::string_view originated_by_;
};

}  // namespace kestrin::remote_pairing
