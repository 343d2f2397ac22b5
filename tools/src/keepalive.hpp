// TCP keepalive on both programs' pairing connections, so that a peer gone from the network ends
// the read that waits for it.
#pragma once

#include <asio/ip/tcp.hpp>
#include <chrono>

#include "src/error.hpp"

namespace kestrin::program {

// A read waits for as long as the peer stays silent (a person slow to type the code among them);
// what ends it is a peer whose kernel answers nothing at all, not even a keepalive probe. A phone
// that has left the network sends no reset, and without probes the read would wait for ever.
// After this much silence the first probe goes out,
inline constexpr std::chrono::seconds kKeepaliveIdle{10};
// the next ones this far apart,
inline constexpr std::chrono::seconds kKeepaliveInterval{2};
// and once this many have gone unanswered the connection is given up, 20 s after the peer last
// answered anything. A peer that answers a probe is kept, however long its user takes, and a
// quiet connection whose network drops for up to some 18 s (the limit less one interval) loses
// nothing.
inline constexpr int kKeepaliveProbes = 5;
// The kernel sends no probe while data of ours waits to be acknowledged, and retransmitting it
// would take some 15 minutes to give up on a peer that left just as we sent. This limit on
// unacknowledged data ends that wait after the same 20 s; the kernel applies it only while data
// or probes go unanswered, never while both sides are merely quiet.
inline constexpr std::chrono::milliseconds kUnacknowledgedLimit =
    kKeepaliveIdle + kKeepaliveProbes * kKeepaliveInterval;
static_assert(kUnacknowledgedLimit <= std::chrono::seconds{60},
              "a vanished peer is to be noticed within a minute");

// Sets the keepalive above on `stream`. Called once the connection is made, so that connecting
// keeps the system's own limits.
[[nodiscard]] Result<void> detect_vanished_peer(asio::ip::tcp::socket& stream);

}  // namespace kestrin::program
