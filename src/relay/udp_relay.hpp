// Relaying a UDP flow: the datagrams of the client's flow go to its upstream socket and the
// upstream's datagrams go back to the client, each direction datagram by datagram with its
// boundaries kept (up to 65,535 bytes), moved in batches where several are waiting.
#pragma once

#include <asio/ip/udp.hpp>

#include <chrono>

#include "relay/timeout_conn.hpp"
#include "relay/udp_flow.hpp"

namespace fg::relay {

// The idle limit of each direction of a relayed flow.
inline constexpr std::chrono::seconds kFlowIdleTimeout{30};

// Relays between the client flow and the upstream socket (connected, on the flow's context) and
// owns both. A direction ends when it has waited its wrapper's Timeout for a datagram since its
// last one, or when a read or a send fails (a full socket buffer only drops the datagrams
// concerned); then both sides are closed at once, and closing the flow makes the listener forget
// the client's address. Returns at once.
void RelayDatagrams(TimeoutConn<UdpConn> client, TimeoutConn<asio::ip::udp::socket> upstream);

}  // namespace fg::relay
