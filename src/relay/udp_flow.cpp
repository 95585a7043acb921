/*
 * Implements a per-flow datagram queue under one mutex, fed from any thread and drained on the
 * flow's executor. Deliver appends a copy. If the reader is suspended, Deliver posts one kick,
 * which cancels the reader's timer. waiting_ and kickPosted_ keep at most one kick in flight.
 * Receive rechecks the queue, the closed state and the deadline after every wake. Close drops the
 * queue, tells the listener to forget the address and wakes the reader the same way. Sends bypass
 * the queue and go straight out of the listening socket.
 */
#include "relay/udp_flow.hpp"

#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <algorithm>

#include "relay/udp_batch.hpp"

namespace fg::relay {

UdpFlow::UdpFlow(std::shared_ptr<UdpFlowSource> source, asio::ip::udp::endpoint remote, asio::any_io_executor ex)
    : source_(std::move(source)), remote_(remote), ex_(std::move(ex)), wake_(ex_) {}

bool UdpFlow::Deliver(std::span<const uint8_t> bytes) {
  // The copy is made before locking so the critical section stays short.
  Datagram d(bytes.begin(), bytes.end());
  bool post = false;
  {
    std::lock_guard lock(m_);
    // A 1,000-byte datagram arriving with 1,048,000 bytes already queued is dropped, because
    // 1,049,000 exceeds 1,048,576.
    if (closed_ || queue_.size() >= kQueueDatagrams || queuedBytes_ + d.size() > kQueueBytes) return false;
    queuedBytes_ += d.size();
    queue_.push_back(std::move(d));
    if (waiting_ && !kickPosted_) post = kickPosted_ = true;
  }
  // The captured shared_ptr keeps the flow alive until the kick runs.
  if (post) asio::post(ex_, [self = shared_from_this()] { self->kick(); });
  return true;
}

void UdpFlow::kick() {
  {
    std::lock_guard lock(m_);
    // The flag is cleared before cancelling, so a datagram arriving after this point can post a
    // fresh kick.
    kickPosted_ = false;
  }
  wake_.cancel();
}

asio::awaitable<ReceiveResult> UdpFlow::Receive(std::chrono::steady_clock::time_point deadline) {
  ReceiveResult out;
  for (;;) {
    {
      std::lock_guard lock(m_);
      if (!queue_.empty()) {
        out.datagram = std::move(queue_.front());
        queue_.pop_front();
        queuedBytes_ -= out.datagram.size();
        co_return out;
      }
      if (closed_) {
        out.error = asio::error::operation_aborted;
        co_return out;
      }
      // Checking here avoids arming a timer that has already expired.
      if (std::chrono::steady_clock::now() >= deadline) {
        out.error = asio::error::timed_out;
        co_return out;
      }
      waiting_ = true;
    }
    // A datagram or a close from now on posts a kick, which runs only after this wait has begun
    // (it runs on this executor) and cancels it.
    std::error_code ec;
    wake_.expires_at(deadline);
    // `ec` is ignored because timeout and kick both just loop back to recheck the queue, the close
    // flag and the deadline.
    co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    {
      std::lock_guard lock(m_);
      waiting_ = false;
    }
    // Separates cancellation of this coroutine from a kick, since both make the timer wait fail
    // the same way.
    const asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) {
      out.error = asio::error::operation_aborted;
      co_return out;
    }
  }
}

size_t UdpFlow::TryReceive(std::vector<Datagram>& out, size_t max) {
  std::lock_guard lock(m_);
  size_t n = 0;
  while (n < max && !queue_.empty()) {
    queuedBytes_ -= queue_.front().size();
    out.push_back(std::move(queue_.front()));
    queue_.pop_front();
    ++n;
  }
  return n;
}

size_t UdpFlow::Send(std::span<const std::span<const uint8_t>> datagrams, std::error_code& error) {
  return SendDatagrams(source_->Descriptor(), remote_.data(), static_cast<socklen_t>(remote_.size()), datagrams, error);
}

std::error_code UdpFlow::Send(std::span<const uint8_t> datagram) {
  const std::span<const uint8_t> one[1] = {datagram};
  std::error_code ec;
  Send(one, ec);
  return ec;
}

void UdpFlow::Close() {
  bool post = false;
  {
    std::lock_guard lock(m_);
    if (closed_) return;
    closed_ = true;
    queue_.clear();
    queuedBytes_ = 0;
    if (waiting_ && !kickPosted_) post = kickPosted_ = true;
  }
  // Forget is called after releasing m_, so this path never holds the flow's lock and the
  // listener's lock together.
  source_->Forget(*this);
  if (post) asio::post(ex_, [self = shared_from_this()] { self->kick(); });
}

bool UdpFlow::Closed() const {
  std::lock_guard lock(m_);
  return closed_;
}

asio::awaitable<ReceiveResult> UdpConn::receiveInto(std::shared_ptr<UdpFlow> flow, asio::mutable_buffer dst) {
  ReceiveResult r = co_await flow->Receive(std::chrono::steady_clock::time_point::max());
  // A 1,500-byte datagram read into a 512-byte buffer yields 512 bytes and the rest is discarded.
  // On an error the datagram is empty, so n is 0.
  const size_t n = std::min(r.datagram.size(), dst.size());
  if (n > 0) std::memcpy(dst.data(), r.datagram.data(), n);
  r.datagram.resize(n);
  co_return r;
}

}  // namespace fg::relay
