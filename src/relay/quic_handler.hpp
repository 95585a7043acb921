// The handler of the HTTPS listener's UDP half: QUIC flows routed by the server name of the
// client's Initial packets, without decrypting anything but what any observer can.
#pragma once

#include <asio/awaitable.hpp>

#include "relay/udp_flow.hpp"

namespace fg::relay {

// Routes a new flow by the server name of the ClientHello in its Initial packets: the first
// datagram, and when its CRYPTO data does not yet hold the whole ClientHello, the flow's next few
// datagrams (at most 8 datagrams and 64 KiB in all, within a second of the first). Finds the rule
// with MatchHostRule over httpsHosts, dials the rule's upstream over UDP from the client's address
// and port, replays every datagram read so far, unchanged and in order, and relays both
// directions until one of them has been idle for 30 seconds. Every failure just closes the flow;
// nothing is logged.
asio::awaitable<void> HandleRequestHTTPS_UDP(UdpConn conn);

}  // namespace fg::relay
