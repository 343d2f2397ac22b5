// The process-wide pool for blocking work.
#include "src/blocking.hpp"

namespace kestrin {

asio::thread_pool& blocking_pool() {
  // Never destroyed: a pool torn down at exit would drop queued work whose waiters are gone.
  static auto* pool = new asio::thread_pool(2);
  return *pool;
}

void finish_blocking_work() { blocking_pool().join(); }

KestrinError background_task_failed() {
  return IoError::simple_message(IoErrorKind::Other, "background task failed");
}

}  // namespace kestrin
