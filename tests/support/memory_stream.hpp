// An in-memory Asio stream for socket tests: reads from a fixed byte string, in small pieces,
// then reports end of file; records what is written, optionally taking nothing at all.
#pragma once

#include <algorithm>
#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace kestrin::test {

class MemoryStream {
 public:
  using executor_type = asio::any_io_executor;

  struct State {
    std::vector<std::uint8_t> input;
    std::size_t read_position = 0;
    std::vector<std::uint8_t> written;
    std::size_t write_calls = 0;
  };

  // Each read or write moves at most `chunk` bytes; a chunk of 0 makes writes take nothing.
  MemoryStream(executor_type executor, std::vector<std::uint8_t> input, std::size_t chunk = 7)
      : executor_(std::move(executor)), state_(std::make_shared<State>()), chunk_(chunk) {
    state_->input = std::move(input);
  }

  [[nodiscard]] executor_type get_executor() const { return executor_; }
  // Shared with the test so it can look inside after the stream has moved into a socket.
  [[nodiscard]] std::shared_ptr<State> state() const { return state_; }

  template <typename MutableBuffers, typename Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& target) {
          State& s = *state_;
          const std::size_t wanted = std::min(asio::buffer_size(target), chunk_);
          const std::size_t n =
              asio::buffer_copy(target, asio::buffer(s.input) + s.read_position, wanted);
          s.read_position += n;
          std::error_code ec;
          if (n == 0 && asio::buffer_size(target) != 0) ec = asio::error::eof;
          complete(std::move(handler), ec, n);
        },
        token, buffers);
  }

  template <typename ConstBuffers, typename Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& source) {
          State& s = *state_;
          ++s.write_calls;
          const std::size_t n = std::min(asio::buffer_size(source), chunk_);
          const std::size_t old = s.written.size();
          s.written.resize(old + n);
          asio::buffer_copy(asio::buffer(s.written.data() + old, n), source, n);
          complete(std::move(handler), std::error_code(), n);
        },
        token, buffers);
  }

 private:
  template <typename Handler>
  void complete(Handler handler, std::error_code ec, std::size_t n) {
    asio::post(executor_,
               [handler = std::move(handler), ec, n]() mutable { std::move(handler)(ec, n); });
  }

  executor_type executor_;
  std::shared_ptr<State> state_;
  std::size_t chunk_;
};

// Runs one awaitable to completion on `io` and returns its result. One that is left waiting
// when `io` runs out of work is the caller's broken script: an exception, which fails a test.
template <typename T>
T run_awaitable(asio::io_context& io, asio::awaitable<T> awaitable) {
  std::optional<T> result;
  asio::co_spawn(io, std::move(awaitable), [&](std::exception_ptr error, T value) {
    if (error) std::rethrow_exception(error);
    result.emplace(std::move(value));
  });
  io.restart();
  io.run();
  if (!result) throw std::logic_error("run_awaitable: the operation never completed");
  return std::move(*result);
}

}  // namespace kestrin::test
