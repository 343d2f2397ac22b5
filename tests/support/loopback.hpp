// Two ends of one loopback TCP connection, and the running of one coroutine on each end until
// both have finished: what a test needs to play one side of an exchange against the other.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <exception>
#include <utility>

namespace kestrin::test {

// Two ends of one TCP connection on 127.0.0.1: first the end that connected, then the end that
// accepted.
[[nodiscard]] std::pair<asio::ip::tcp::socket, asio::ip::tcp::socket> loopback_pair(
    asio::io_context& io);

// Runs two coroutines against each other on `io`, on this thread, until both have finished.
// Each is an asio::awaitable<void> or a function object that makes one; a function object is
// kept alive until its coroutine ends, so a lambda may capture by reference. An exception that
// escapes either comes out of this call. `io` may have run before.
template <typename First, typename Second>
void run_both(asio::io_context& io, First first, Second second) {
  auto rethrow = [](std::exception_ptr error) {
    if (error) std::rethrow_exception(error);
  };
  asio::co_spawn(io, std::move(first), rethrow);
  asio::co_spawn(io, std::move(second), rethrow);
  io.restart();
  io.run();
}

}  // namespace kestrin::test
