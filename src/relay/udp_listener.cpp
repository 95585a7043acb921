/*
 * Listens on one UDP socket and demultiplexes its datagrams into per-address flows. Core is shared
 * by the listener object, the detached read coroutine and every flow, which uses it as its
 * UdpFlowSource. The read loop drains the socket in batches. dispatch maps each source key to a
 * flow under `m`, creating new flows into `pending` and waking Accept by cancelling acceptWake.
 * `flows` holds weak references, so a flow dies with its last UdpConn. Forget and expiry checks
 * remove stale entries. `pending` and `closed` are touched only on the listener's context, which
 * is why Close posts its work there.
 */
#include "relay/udp_listener.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>

#include <array>
#include <cstring>
#include <deque>
#include <optional>
#include <unordered_map>
#include <utility>

#include "core/logger.hpp"
#include "relay/address.hpp"
#include "relay/io_pool.hpp"
#include "relay/relay_errors.hpp"
#include "relay/udp_batch.hpp"

namespace fg::relay {
namespace {

using asio::ip::udp;

// A remote address as a map key: IPv4 addresses in their IPv4-mapped IPv6 form, so that one
// client has one key on IPv4 and on dual-stack sockets alike.
struct EndpointKey {
  std::array<uint8_t, 16> addr{};
  uint16_t port = 0;
  uint32_t scope = 0;
  // Equality compares address, port and scope, which are the only fields the hash reads, so equal
  // keys always hash equally.
  bool operator==(const EndpointKey&) const = default;
};

struct EndpointKeyHash {
  // The two 64-bit halves of the address, the port and the scope are combined with multiplications
  // and a final xor-shift.
  size_t operator()(const EndpointKey& k) const {
    uint64_t a = 0, b = 0;
    std::memcpy(&a, k.addr.data(), 8);
    std::memcpy(&b, k.addr.data() + 8, 8);
    uint64_t h = (a ^ (b * 0x9e3779b97f4a7c15ull)) * 0xbf58476d1ce4e5b9ull;
    h ^= (uint64_t{k.port} << 32 | k.scope) * 0x94d049bb133111ebull;
    return static_cast<size_t>(h ^ (h >> 31));
  }
};

std::optional<EndpointKey> keyOf(const sockaddr* sa) {
  EndpointKey k;
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    k.addr[10] = k.addr[11] = 0xff;
    std::memcpy(k.addr.data() + 12, &in->sin_addr, 4);
    k.port = in->sin_port;
    return k;
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    std::memcpy(k.addr.data(), &in6->sin6_addr, 16);
    k.port = in6->sin6_port;
    k.scope = in6->sin6_scope_id;
    return k;
  }
  return std::nullopt;
}

udp::endpoint endpointOf(const sockaddr* sa, socklen_t len) {
  udp::endpoint ep;
  // The kernel-reported length is capped at the endpoint's capacity before copying.
  const size_t n = std::min<size_t>(len, ep.capacity());
  std::memcpy(ep.data(), sa, n);
  ep.resize(n);
  return ep;
}

std::string listenError(std::string_view address, std::string_view op, const std::error_code& ec) {
  return fmt::format("listen udp {}: {}: {}", address, op, ec.message());
}

struct BindTarget {
  udp::endpoint endpoint;
  bool dualStack = false;  // every IPv4 and IPv6 address
};

std::optional<BindTarget> bindTarget(std::string_view address, std::string& error) {
  const auto target = ResolveListenAddress("udp", address, error);
  if (!target) return std::nullopt;
  return BindTarget{udp::endpoint(target->address, target->port), target->dualStack};
}

// Rounds of a full batch the demultiplexer reads before it lets other work of its context run.
constexpr unsigned kRoundsBeforeYield = 8;

// The listening socket's receive buffer: the datagrams of every client of the listener wait in it
// while the demultiplexer's thread is busy elsewhere or not scheduled; the default (about 208 KiB,
// some 90 QUIC datagrams) overflows under ordinary bursts. The kernel caps it at
// net.core.rmem_max.
constexpr int kReceiveBuffer = 4 << 20;

}  // namespace

struct UdpListener::Core : UdpFlowSource, std::enable_shared_from_this<Core> {
  Core(udp::socket s, FlowExecutorFn pick)
      : socket(std::move(s)), fd(socket.native_handle()), acceptWake(socket.get_executor()), pickExecutor(std::move(pick)) {
    std::error_code ec;
    local = socket.local_endpoint(ec);
  }

  int Descriptor() const override { return fd; }
  udp::endpoint LocalAddr() const override { return local; }

  void Forget(const UdpFlow& flow) override {
    const auto key = keyOf(flow.RemoteAddr().data());
    if (!key) return;
    std::lock_guard lock(m);
    auto it = flows.find(*key);
    // The identity check stops a late Forget from an old flow from erasing a newer flow that took
    // the same address.
    if (it != flows.end() && it->second.raw == &flow) flows.erase(it);
  }

  // Hands each datagram of the batch to its flow, starting flows for new addresses.
  void dispatch(const RecvBatch& batch, size_t n) {
    // Slot i holds the flow for batch datagram i, or stays empty when that datagram is skipped.
    // Deliver runs after unlocking, so `m` is not held while a flow takes its own lock, and these
    // references keep the flows alive meanwhile.
    std::array<std::shared_ptr<UdpFlow>, RecvBatch::kSlots> to;
    bool started = false;
    {
      std::lock_guard lock(m);
      for (size_t i = 0; i < n; ++i) {
        // A truncated datagram cannot be relayed whole, so it is skipped.
        if (batch.Truncated(i)) continue;
        const auto key = keyOf(batch.Source(i));
        if (!key) continue;
        auto it = flows.find(*key);
        if (it != flows.end()) {
          to[i] = it->second.flow.lock();
          if (to[i]) continue;
          flows.erase(it);  // its flow is gone without closing: the address is new again
        }
        // No entry is added for a dropped datagram, so the address's next datagram tries again
        // once the backlog shrinks.
        if (pending.size() >= kAcceptBacklog) continue;  // dropped
        // The flow holds Core through shared_from_this, keeping the socket open for its sends.
        auto flow = std::make_shared<UdpFlow>(shared_from_this(), endpointOf(batch.Source(i), batch.SourceLength(i)),
                                              pickExecutor());
        flows.emplace(*key, Entry{flow, flow.get()});
        pending.push_back(flow);
        to[i] = std::move(flow);
        started = true;
      }
    }
    for (size_t i = 0; i < n; ++i)
      if (to[i]) to[i]->Deliver(batch.Bytes(i));
    if (started) acceptWake.cancel();
  }

  // The coroutine receives its own shared_ptr so the frame keeps Core alive for the loop's whole
  // life.
  static asio::awaitable<void> readLoop(std::shared_ptr<Core> self) { return self->read(self); }

  asio::awaitable<void> read(std::shared_ptr<Core>) {
    // The loop uses a RecvBatch of its own rather than the thread's, because it keeps the batch
    // across waits.
    RecvBatch batch;
    asio::steady_timer pause(socket.get_executor());
    unsigned rounds = 0;
    while (!closed) {
      const int n = batch.Receive(fd);
      if (n > 0) {
        dispatch(batch, static_cast<size_t>(n));
        // A full batch suggests more datagrams are waiting, so the loop reads again without
        // waiting. After 8 full rounds, or 128 datagrams, it yields to other work once.
        if (static_cast<size_t>(n) == RecvBatch::kSlots) {
          if (++rounds >= kRoundsBeforeYield) {
            rounds = 0;
            co_await asio::post(socket.get_executor(), asio::use_awaitable);
          }
          continue;
        }
      }
      rounds = 0;
      std::error_code ec;
      if (n < 0) {  // a failure of the socket (none is expected): do not spin on it
        pause.expires_after(std::chrono::milliseconds(10));
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        continue;
      }
      co_await socket.async_wait(udp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
      // socket.cancel in close produces operation_aborted, which ends the loop. Other wait errors
      // just retry the read.
      if (ec == asio::error::operation_aborted) break;
    }
  }

  void close() {
    if (closed) return;
    closed = true;
    std::error_code ec;
    socket.cancel(ec);
    acceptWake.cancel();
    // Dropping `pending` releases the listener's only strong references to flows never accepted.
    pending.clear();
  }

  struct Entry {
    std::weak_ptr<UdpFlow> flow;
    const UdpFlow* raw = nullptr;  // identity, for Forget
  };

  udp::socket socket;
  const int fd;
  udp::endpoint local;
  asio::steady_timer acceptWake;  // wakes Accept (listener context only)
  FlowExecutorFn pickExecutor;

  mutable std::mutex m;
  std::unordered_map<EndpointKey, Entry, EndpointKeyHash> flows;

  // Listener context only.
  std::deque<std::shared_ptr<UdpFlow>> pending;
  bool closed = false;
};

asio::awaitable<UdpAcceptResult> UdpListener::Accept() {
  // The local copy keeps Core alive across the suspensions below.
  auto core = core_;
  for (;;) {
    if (core->closed) co_return UdpAcceptResult{UdpConn(), asio::error::operation_aborted};
    if (!core->pending.empty()) {
      UdpAcceptResult r{UdpConn(std::move(core->pending.front())), {}};
      core->pending.pop_front();
      co_return r;
    }
    std::error_code ec;
    // The wait never expires on its own; only dispatch starting a flow or close cancels it, and
    // the loop then rechecks.
    core->acceptWake.expires_at(asio::steady_timer::time_point::max());
    co_await core->acceptWake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

udp::endpoint UdpListener::LocalAddr() const { return core_->local; }

asio::any_io_executor UdpListener::get_executor() const { return core_->socket.get_executor(); }

int UdpListener::NativeHandle() const { return core_->fd; }

void UdpListener::Close() {
  // A moved-from listener has no core, which makes this a no-op in its destructor.
  if (!core_) return;
  asio::post(core_->socket.get_executor(), [core = core_] { core->close(); });
}

size_t UdpListener::Flows() const {
  std::lock_guard lock(core_->m);
  size_t n = 0;
  // Expired entries stay in the map until dispatch meets their address again, so they are excluded
  // from the count.
  for (const auto& [key, entry] : core_->flows) n += entry.flow.expired() ? 0 : 1;
  return n;
}

UdpListenResult ListenUDP(asio::io_context& context, std::string_view address, UdpListener::FlowExecutorFn flowExecutor) {
  UdpListenResult out;
  const auto target = bindTarget(address, out.error);
  if (!target) return out;
  udp::socket s(context);
  std::error_code ec;
  udp::endpoint ep = target->endpoint;
  s.open(ep.protocol(), ec);
  if (ec && target->dualStack) {  // no IPv6 on this host: every IPv4 address instead
    ep = udp::endpoint(asio::ip::address_v4::any(), ep.port());
    ec.clear();
    s.open(ep.protocol(), ec);
  }
  if (ec) {
    out.error = listenError(address, "socket", ec);
    return out;
  }
  ::fcntl(s.native_handle(), F_SETFD, FD_CLOEXEC);
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof kReceiveBuffer);
  // IPv6-only is turned off exactly when dual stack is wanted. A failure to set it is cleared and
  // binding proceeds.
  if (ep.address().is_v6()) s.set_option(asio::ip::v6_only(!target->dualStack), ec);
  ec.clear();
  s.bind(ep, ec);
  if (ec) {
    out.error = listenError(address, "bind", ec);
    return out;
  }
  if (!flowExecutor) flowExecutor = [] { return asio::any_io_executor(IoPool::Get().Next().get_executor()); };
  auto core = std::make_shared<UdpListener::Core>(std::move(s), std::move(flowExecutor));
  // The read loop runs detached on the listener's context and owns a Core reference until it ends.
  asio::co_spawn(context, UdpListener::Core::readLoop(core), asio::detached);
  out.listener = std::make_unique<UdpListener>(std::move(core));
  return out;
}

asio::awaitable<void> Accept(std::unique_ptr<UdpListener> listener, FlowHandler handler) {
  const std::string where = FormatEndpoint(listener->LocalAddr());
  for (;;) {
    UdpAcceptResult a = co_await listener->Accept();
    if (a.error) {
      logger::Debugf("Accept {} failed on {}, error: {}", "udp", where, a.error.message());
      if (!IsTemporaryAcceptError(a.error)) co_return;
      continue;
    }
    if (logger::Debugging()) logger::Debugf("Accept {} from {} on {}", "udp", FormatEndpoint(a.conn.RemoteAddr()), where);
    try {
      const auto ex = a.conn.get_executor();
      // Exceptions escaping the handler's task are discarded, so one failing flow does not stop
      // the accept loop.
      asio::co_spawn(ex, handler(std::move(a.conn)), [](std::exception_ptr) {});
    } catch (const std::exception&) {
      // The flow closes; the accept loop goes on.
    }
  }
}

}  // namespace fg::relay
