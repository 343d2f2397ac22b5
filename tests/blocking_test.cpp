// Blocking work runs on the pool and hands its result back on the caller's executor.
#include "src/blocking.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/execution/occupancy.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/query.hpp>
#include <asio/use_future.hpp>
#include <cstddef>
#include <latch>
#include <memory>
#include <stdexcept>
#include <thread>

namespace kestrin {
namespace {

struct Threads {
  std::thread::id work;
  std::thread::id resumed;
};

// Returns once every pool thread has come back from what it ran before, the hand-back's post into
// a caller's io_context included, so that context may be destroyed; unlike finish_blocking_work
// it leaves the pool running for the next test. The latch is shared: a thread may still be
// leaving it after this returns.
void wait_until_the_pool_is_idle() {
  const std::size_t threads =
      asio::query(blocking_pool().get_executor(), asio::execution::occupancy);
  auto all_here = std::make_shared<std::latch>(static_cast<std::ptrdiff_t>(threads));
  for (std::size_t i = 0; i < threads; ++i) {
    asio::post(blocking_pool(), [all_here] { all_here->arrive_and_wait(); });
  }
  all_here->wait();
}

template <typename F>
auto run_on_io(F work) {
  asio::io_context io;
  auto task = [](F work, Threads& threads) -> asio::awaitable<Result<int>> {
    auto result = co_await run_blocking([&threads, work = std::move(work)]() {
      threads.work = std::this_thread::get_id();
      return work();
    });
    threads.resumed = std::this_thread::get_id();
    co_return result;
  };
  Threads threads;
  auto done = asio::co_spawn(io, task(std::move(work), threads), asio::use_future);
  io.run();
  wait_until_the_pool_is_idle();
  return std::pair{done.get(), threads};
}

TEST(RunBlocking, WorkRunsOnThePoolAndTheCallerResumesAtHome) {
  const auto [result, threads] = run_on_io([]() -> Result<int> { return 42; });
  EXPECT_EQ(result, 42);
  EXPECT_NE(threads.work, std::this_thread::get_id());
  EXPECT_EQ(threads.resumed, std::this_thread::get_id());
}

TEST(RunBlocking, WorkThatCannotCompleteIsABackgroundTaskFailure) {
  const auto [result, threads] =
      run_on_io([]() -> Result<int> { throw std::runtime_error("lost"); });
  ASSERT_FALSE(result);
  EXPECT_EQ(debug_text(result.error()),
            R"(Socket(Error { kind: Other, message: "background task failed" }))");
  EXPECT_EQ(threads.resumed, std::this_thread::get_id());
}

}  // namespace
}  // namespace kestrin
