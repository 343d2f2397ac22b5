// Runs blocking work (file writes) on a process-wide thread pool and resumes the awaiting
// coroutine on its own executor with the work's result.
#pragma once

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <optional>
#include <type_traits>
#include <utility>

#include "src/error.hpp"

namespace kestrin {

// The pool lives until the process ends, so work queued on it never outlives it.
[[nodiscard]] asio::thread_pool& blocking_pool();

// Waits until the work queued on the pool has ended, the hand-back of each result included, and
// ends the pool's threads; nothing queued later runs. A program calls it when its runtime's
// threads have returned and before the runtime's io_context is destroyed: the work's result
// reaches the waiting coroutine through a post into that context, and the pool thread is still
// inside the post (waking the context's threads) while the coroutine it resumed may already have
// ended the run.
void finish_blocking_work();

// Socket(Error { kind: Other, message: "background task failed" })
[[nodiscard]] KestrinError background_task_failed();

namespace detail {

// Delivers the work's result to the waiting coroutine exactly once. Should the work never run
// (it threw, or the pool dropped it), the waiter still resumes, with background_task_failed.
template <typename R, typename Handler>
class BlockingCompletion {
 public:
  explicit BlockingCompletion(Handler handler)
      : executor_(asio::get_associated_executor(handler)), handler_(std::move(handler)) {}
  BlockingCompletion(BlockingCompletion&& other) noexcept
      : executor_(other.executor_), handler_(std::move(other.handler_)) {
    other.handler_.reset();
  }
  BlockingCompletion& operator=(BlockingCompletion&&) = delete;
  ~BlockingCompletion() {
    if (handler_) complete(std::unexpected<KestrinError>(background_task_failed()));
  }

  void complete(R result) {
    Handler handler = std::move(*handler_);
    handler_.reset();
    asio::post(executor_, [handler = std::move(handler), result = std::move(result)]() mutable {
      std::move(handler)(std::move(result));
    });
  }

 private:
  asio::associated_executor_t<Handler> executor_;
  std::optional<Handler> handler_;
};

}  // namespace detail

// `work` is a callable without arguments returning a Result; it runs on the pool, and the
// caller resumes on its own executor.
template <typename F>
requires std::is_invocable_v<F&> asio::awaitable<std::invoke_result_t<F&>> run_blocking(F work) {
  using R = std::invoke_result_t<F&>;
  // Named, not a temporary of the co_await expression: GCC 12 can destroy those twice.
  auto initiation = [](auto handler, F work) {
    detail::BlockingCompletion<R, decltype(handler)> completion(std::move(handler));
    asio::post(blocking_pool(),
               [completion = std::move(completion), work = std::move(work)]() mutable {
                 try {
                   completion.complete(work());
                 } catch (...) {
                   // The completion's destructor reports the failure.
                 }
               });
  };
  R result = co_await asio::async_initiate<decltype(asio::use_awaitable), void(R)>(
      std::move(initiation), asio::use_awaitable, std::move(work));
  co_return result;
}

}  // namespace kestrin
