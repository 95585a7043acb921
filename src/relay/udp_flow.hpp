// One flow of a UDP listener: the datagrams of one remote address, handed out as a connection.
//
// The listener's demultiplexer delivers each datagram from the flow's remote address into the
// flow's queue (from the listener's thread); the flow's reader takes them one at a time on the
// flow's own I/O context. Writes leave from the listening socket, so the remote side sees its
// replies come from the address it sent to. Closing the flow makes the listener forget the remote
// address: its next datagram starts a new flow.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <system_error>
#include <vector>

namespace fg::relay {

// The largest UDP datagram; every datagram up to it is read and relayed whole.
inline constexpr size_t kMaxDatagram = 65535;

using Datagram = std::vector<uint8_t>;

class UdpFlow;

// What a flow needs of its listener.
class UdpFlowSource {
 public:
  virtual ~UdpFlowSource() = default;
  // The listening socket's descriptor; replies to the remote address are sent from it.
  virtual int Descriptor() const = 0;
  virtual asio::ip::udp::endpoint LocalAddr() const = 0;
  // Forgets the flow's remote address (if it still maps to this flow).
  virtual void Forget(const UdpFlow& flow) = 0;
};

struct ReceiveResult {
  Datagram datagram;
  std::error_code error;  // asio::error::timed_out, or asio::error::operation_aborted once closed
};

class UdpFlow : public std::enable_shared_from_this<UdpFlow> {
 public:
  // Datagrams waiting to be read beyond these limits are dropped, as a full socket buffer would.
  static constexpr size_t kQueueDatagrams = 256;
  static constexpr size_t kQueueBytes = 1 << 20;

  UdpFlow(std::shared_ptr<UdpFlowSource> source, asio::ip::udp::endpoint remote, asio::any_io_executor ex);
  UdpFlow(const UdpFlow&) = delete;
  UdpFlow& operator=(const UdpFlow&) = delete;

  const asio::ip::udp::endpoint& RemoteAddr() const { return remote_; }
  asio::ip::udp::endpoint LocalAddr() const { return source_->LocalAddr(); }
  // The I/O context the flow's reader runs on.
  const asio::any_io_executor& get_executor() const { return ex_; }

  // Queues a copy of one datagram (any thread). False when it was dropped: the flow is closed or
  // its queue is full.
  bool Deliver(std::span<const uint8_t> bytes);

  // The next datagram, waiting until `deadline` at most. One reader at a time, on the flow's
  // executor. Fails with asio::error::timed_out at the deadline and with
  // asio::error::operation_aborted once the flow is closed (or the waiting coroutine is cancelled).
  asio::awaitable<ReceiveResult> Receive(std::chrono::steady_clock::time_point deadline);
  // Appends up to `max` waiting datagrams to `out` without waiting; returns how many.
  size_t TryReceive(std::vector<Datagram>& out, size_t max);

  // Sends datagrams to the remote address from the listening socket, without waiting (any
  // thread). Returns how many were sent; `error` is the failure that stopped the rest.
  size_t Send(std::span<const std::span<const uint8_t>> datagrams, std::error_code& error);
  std::error_code Send(std::span<const uint8_t> datagram);

  // Forgets the remote address, drops waiting datagrams and ends a waiting read (any thread).
  void Close();
  bool Closed() const;

 private:
  void kick();  // on the executor: wakes the reader

  const std::shared_ptr<UdpFlowSource> source_;
  const asio::ip::udp::endpoint remote_;
  const asio::any_io_executor ex_;

  mutable std::mutex m_;
  std::deque<Datagram> queue_;
  size_t queuedBytes_ = 0;
  bool closed_ = false;
  bool waiting_ = false;     // the reader is suspended
  bool kickPosted_ = false;  // a wake-up is on its way to the executor

  asio::steady_timer wake_;  // the reader's deadline; cancelled to wake it (executor only)
};

// The connection object of a flow, as the listener hands it out: it owns the flow and closes it
// when destroyed. A TimeoutConn can wrap it (async_receive reads one datagram).
class UdpConn {
 public:
  using executor_type = asio::any_io_executor;

  UdpConn() = default;
  explicit UdpConn(std::shared_ptr<UdpFlow> flow) : flow_(std::move(flow)) {}
  UdpConn(UdpConn&&) noexcept = default;
  UdpConn& operator=(UdpConn&& o) noexcept {
    if (this != &o) {
      Close();
      flow_ = std::move(o.flow_);
    }
    return *this;
  }
  ~UdpConn() { Close(); }

  explicit operator bool() const { return flow_ != nullptr; }
  executor_type get_executor() const { return flow_->get_executor(); }
  const asio::ip::udp::endpoint& RemoteAddr() const { return flow_->RemoteAddr(); }
  asio::ip::udp::endpoint LocalAddr() const { return flow_->LocalAddr(); }
  UdpFlow& Flow() const { return *flow_; }

  asio::awaitable<ReceiveResult> Receive(std::chrono::steady_clock::time_point deadline) {
    return flow_->Receive(deadline);
  }
  std::error_code Write(std::span<const uint8_t> datagram) { return flow_->Send(datagram); }
  void Close() {
    if (flow_) flow_->Close();
  }

  // Reads one datagram into `dst` (the part that fits, like a datagram socket), with no time
  // limit of its own; completes with (error, count). Supports per-operation cancellation.
  template <class Token>
  auto async_receive(asio::mutable_buffer dst, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code, size_t)>(
        [flow = flow_](auto handler, asio::mutable_buffer dst) {
          auto slot = asio::get_associated_cancellation_slot(handler);
          auto ex = asio::get_associated_executor(handler, flow->get_executor());
          asio::co_spawn(flow->get_executor(), receiveInto(flow, dst),
                         asio::bind_cancellation_slot(
                             slot, asio::bind_executor(ex, [h = std::move(handler)](std::exception_ptr e,
                                                                                     ReceiveResult r) mutable {
                               const size_t n = e ? 0 : r.datagram.size();
                               std::move(h)(e ? std::error_code(asio::error::operation_aborted) : r.error, n);
                             })));
        },
        token, dst);
  }

 private:
  // The datagram, cut to the size of `dst` and copied into it.
  static asio::awaitable<ReceiveResult> receiveInto(std::shared_ptr<UdpFlow> flow, asio::mutable_buffer dst);

  std::shared_ptr<UdpFlow> flow_;
};

}  // namespace fg::relay
