// Transparent upstream dialling: the upstream connection leaves the node from the client's own
// address and port, so the upstream sees the real client. Replies addressed to the client reach
// the socket through the mark and routing table 23333 of the host set-up. Needs root.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include <chrono>
#include <string_view>
#include <system_error>

namespace fg::relay {

// Every relay dials with this limit.
inline constexpr std::chrono::seconds kDialTimeout{3};

template <class Socket>
struct DialResult {
  Socket conn;
  std::error_code error;
};

// Dials `address` (host:port; a host name resolves to IPv4 addresses only, tried in turn) over
// IPv4 from `local`, the client's address and port, within `limit` for the whole dial. The
// socket gets SO_REUSEADDR, SO_REUSEPORT and IP_TRANSPARENT before it is bound; a TCP connection
// also TCP_NODELAY and keep-alive every 15 seconds. A client address that is not IPv4 (or
// IPv4-mapped) cannot be dialled from. The connection lives on the calling coroutine's executor.
asio::awaitable<DialResult<asio::ip::tcp::socket>> DialTimeout(const asio::ip::tcp::endpoint& local,
                                                               std::string_view address,
                                                               std::chrono::steady_clock::duration limit);
// The same for UDP: a connected socket whose writes go to the upstream and whose reads return only
// the upstream's datagrams.
asio::awaitable<DialResult<asio::ip::udp::socket>> DialTimeout(const asio::ip::udp::endpoint& local,
                                                               std::string_view address,
                                                               std::chrono::steady_clock::duration limit);

// TCP_NODELAY on, SO_KEEPALIVE on with TCP_KEEPIDLE and TCP_KEEPINTVL of 15 seconds; outcome ignored.
void SetStreamDefaults(int fd);

}  // namespace fg::relay
