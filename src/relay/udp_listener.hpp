// The UDP listener: one socket bound to the listening address and a demultiplexer that turns the
// datagrams of each new remote address into a flow (udp_flow.hpp), handed out by Accept.
//
// The demultiplexer runs on the listener's I/O context and reads the socket in batches
// (recvmmsg), each datagram whole up to 65,535 bytes; the socket's receive buffer is raised to
// 4 MiB (as far as net.core.rmem_max allows) to hold bursts meanwhile. A datagram from a known remote address goes
// to that address's flow; one from an unknown address starts a new flow, which waits to be
// accepted; while 128 new flows wait, a datagram from a further unknown address is dropped. Each
// flow lives on one of the relay's I/O contexts, chosen when it starts. Listeners are never closed
// by the agent; Close exists for tests.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "relay/udp_flow.hpp"

namespace fg::relay {

struct UdpAcceptResult {
  UdpConn conn;
  std::error_code error;  // asio::error::operation_aborted once the listener is closed
};

class UdpListener {
 public:
  // New flows waiting to be accepted at most.
  static constexpr size_t kAcceptBacklog = 128;

  // Picks the executor of a new flow; by default the relay's I/O pool in turn.
  using FlowExecutorFn = std::function<asio::any_io_executor()>;

  struct Core;
  explicit UdpListener(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  UdpListener(UdpListener&&) noexcept = default;
  UdpListener& operator=(UdpListener&&) noexcept = delete;
  ~UdpListener() { Close(); }

  // The next new flow. Runs on the listener's context; one accepting caller at a time.
  asio::awaitable<UdpAcceptResult> Accept();
  asio::ip::udp::endpoint LocalAddr() const;
  asio::any_io_executor get_executor() const;
  int NativeHandle() const;
  // Stops reading and accepting; flows already handed out go on sending.
  void Close();

  // Flows currently known (accepted or waiting), for tests.
  size_t Flows() const;

 private:
  std::shared_ptr<Core> core_;
};

struct UdpListenResult {
  std::unique_ptr<UdpListener> listener;
  std::string error;  // set when listener is empty
};

// Opens a UDP listener on `address` ("host:port") on `context`. An empty host (or "::") listens on
// all IPv4 and IPv6 addresses, an IPv4 host on IPv4 only, a host name on one of its addresses
// (IPv4 first). Errors read "listen udp <address>: ...".
UdpListenResult ListenUDP(asio::io_context& context, std::string_view address,
                          UdpListener::FlowExecutorFn flowExecutor = nullptr);

using FlowHandler = std::function<asio::awaitable<void>(UdpConn)>;

// The accept loop of a UDP listener: each new flow gets a task of its own running `handler` on the
// flow's context; the handler owns the flow. Ends (leaving the listener open) on a failure that is
// not temporary.
asio::awaitable<void> Accept(std::unique_ptr<UdpListener> listener, FlowHandler handler);

}  // namespace fg::relay
