// The keepalive settings of a pairing connection, as socket options.
#include "tools/src/keepalive.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>

#include "src/io_error.hpp"

namespace kestrin::program {

// The options are set in table order. The first failure returns its errno and leaves the earlier
// options set. TCP_USER_TIMEOUT takes milliseconds: 10 s + 5 × 2 s gives 20000.
Result<void> detect_vanished_peer(asio::ip::tcp::socket& stream) {
  struct Option {
    int level;
    int name;
    int value;
  };
  const Option options[] = {
      {SOL_SOCKET, SO_KEEPALIVE, 1},
      {IPPROTO_TCP, TCP_KEEPIDLE, static_cast<int>(kKeepaliveIdle.count())},
      {IPPROTO_TCP, TCP_KEEPINTVL, static_cast<int>(kKeepaliveInterval.count())},
      {IPPROTO_TCP, TCP_KEEPCNT, kKeepaliveProbes},
      {IPPROTO_TCP, TCP_USER_TIMEOUT, static_cast<int>(kUnacknowledgedLimit.count())},
  };
  for (const Option& option : options) {
    if (::setsockopt(stream.native_handle(), option.level, option.name, &option.value,
                     sizeof option.value) != 0) {
      return std::unexpected(KestrinError(IoError::from_os(errno)));
    }
  }
  return {};
}

}  // namespace kestrin::program
