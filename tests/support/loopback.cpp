// The loopback connection.
#include "tests/support/loopback.hpp"

namespace kestrin::test {

std::pair<asio::ip::tcp::socket, asio::ip::tcp::socket> loopback_pair(asio::io_context& io) {
  using asio::ip::tcp;
  // Port 0 lets the system choose a free port; connect completes into the listen backlog, so the
  // accept that follows does not block.
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket connected(io);
  connected.connect(acceptor.local_endpoint());
  tcp::socket accepted = acceptor.accept();
  return {std::move(connected), std::move(accepted)};
}

}  // namespace kestrin::test
