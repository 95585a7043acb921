#include "relay/dial.hpp"

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <memory>
#include <optional>
#include <vector>

#include "relay/address.hpp"

namespace fg::relay {
namespace {

using Clock = std::chrono::steady_clock;
using asio::ip::address_v4;

// The least time an address gets while others are left to try (if the limit allows it).
constexpr Clock::duration kMinAttempt = std::chrono::seconds(2);

void setOpt(int fd, int level, int name, int value) { ::setsockopt(fd, level, name, &value, sizeof value); }

// Marks a socket for binding the client's address and port.
void transparentControl(int fd) {
  setOpt(fd, SOL_SOCKET, SO_REUSEADDR, 1);
  setOpt(fd, SOL_SOCKET, SO_REUSEPORT, 1);
  setOpt(fd, SOL_IP, IP_TRANSPARENT, 1);
}

struct Target {
  std::vector<address_v4> addrs;
  unsigned short port = 0;
  std::error_code error;
};

// A host name resolution that the dial can stop waiting for at its deadline: the lookup runs on
// the resolver's own thread and reports into this shared state, waking the dial through `wake`.
struct Lookup {
  explicit Lookup(const asio::any_io_executor& ex) : resolver(ex), wake(ex) {}
  asio::ip::tcp::resolver resolver;
  asio::steady_timer wake;
  std::vector<address_v4> addrs;
  std::error_code error;
  bool done = false;
};

asio::awaitable<Target> resolve(std::string_view address, const char* proto, Clock::time_point deadline) {
  Target t;
  const auto hp = SplitHostPort(address);
  if (!hp) {
    t.error = std::make_error_code(std::errc::invalid_argument);
    co_return t;
  }
  const auto port = ParsePort(hp->port, proto);
  if (!port) {
    t.error = std::make_error_code(std::errc::invalid_argument);
    co_return t;
  }
  t.port = *port;
  std::error_code ec;
  const auto literal = asio::ip::make_address(hp->host, ec);
  if (!ec) {
    if (auto v4 = AsIPv4(literal))
      t.addrs.push_back(*v4);
    else
      t.error = std::make_error_code(std::errc::address_family_not_supported);
    co_return t;
  }
  if (hp->host.empty()) {  // no host: the local system, as for a listener
    t.addrs.push_back(address_v4::loopback());
    co_return t;
  }
  auto lookup = std::make_shared<Lookup>(co_await asio::this_coro::executor);
  lookup->wake.expires_at(deadline);
  lookup->resolver.async_resolve(
      asio::ip::tcp::v4(), hp->host, "0", asio::ip::resolver_base::flags(),
      [lookup](const std::error_code& e, const asio::ip::tcp::resolver::results_type& results) {
        lookup->done = true;
        lookup->error = e;
        for (const auto& r : results)
          if (auto v4 = AsIPv4(r.endpoint().address())) lookup->addrs.push_back(*v4);
        lookup->wake.cancel();
      });
  co_await lookup->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (!lookup->done) {
    lookup->resolver.cancel();
    t.error = asio::error::timed_out;
    co_return t;
  }
  t.error = lookup->error;
  t.addrs = std::move(lookup->addrs);
  if (!t.error && t.addrs.empty()) t.error = asio::error::host_not_found;
  co_return t;
}

// The time the next of `left` addresses may take.
Clock::duration attemptLimit(Clock::time_point deadline, size_t left) {
  const auto remaining = deadline - Clock::now();
  if (left <= 1) return remaining;
  const auto share = remaining / static_cast<long>(left);
  return share < kMinAttempt ? std::min(remaining, kMinAttempt) : share;
}

std::error_code systemError(int e) { return {e, asio::error::get_system_category()}; }

// Opens a non-blocking, close-on-exec TCP socket bound to the client's address and port, with the
// stream options set before it connects, and starts connecting it to `to`.
std::error_code openTransparent(asio::ip::tcp::socket& s, const asio::ip::tcp::endpoint& from,
                                const asio::ip::tcp::endpoint& to, bool& pending) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return systemError(errno);
  transparentControl(fd);
  SetStreamDefaults(fd);
  std::error_code ec;
  s.assign(asio::ip::tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return ec;
  }
  if (::bind(fd, from.data(), static_cast<socklen_t>(from.size())) != 0) return systemError(errno);
  if (::connect(fd, to.data(), static_cast<socklen_t>(to.size())) == 0) {
    pending = false;
    return {};
  }
  if (errno != EINPROGRESS) return systemError(errno);
  pending = true;
  return {};
}

// Waits until the connect started on `s` completes, giving up after `limit`.
asio::awaitable<std::error_code> connectWithin(asio::ip::tcp::socket& s, Clock::duration limit) {
  // The timer cancels the wait; `watched` is cleared before this frame can go away, so a timer
  // that fires late touches nothing.
  auto watched = std::make_shared<asio::ip::tcp::socket*>(&s);
  auto expired = std::make_shared<bool>(false);
  asio::steady_timer timer(s.get_executor(), limit);
  timer.async_wait([watched, expired](const std::error_code& e) {
    if (e || !*watched) return;
    *expired = true;
    std::error_code ignored;
    (*watched)->cancel(ignored);
  });
  std::error_code ec;
  co_await s.async_wait(asio::socket_base::wait_write, asio::redirect_error(asio::use_awaitable, ec));
  *watched = nullptr;
  timer.cancel();
  if (*expired) co_return asio::error::timed_out;
  if (ec) co_return ec;
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(s.native_handle(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) co_return systemError(errno);
  co_return err ? systemError(err) : std::error_code{};
}

std::optional<address_v4> localIPv4(const asio::ip::address& a) { return AsIPv4(a); }

}  // namespace

void SetStreamDefaults(int fd) {
  setOpt(fd, IPPROTO_TCP, TCP_NODELAY, 1);
  setOpt(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
  setOpt(fd, IPPROTO_TCP, TCP_KEEPIDLE, 15);
  setOpt(fd, IPPROTO_TCP, TCP_KEEPINTVL, 15);
}

asio::awaitable<DialResult<asio::ip::tcp::socket>> DialTimeout(const asio::ip::tcp::endpoint& local,
                                                               std::string_view address,
                                                               Clock::duration limit) {
  using asio::ip::tcp;
  const auto ex = co_await asio::this_coro::executor;
  const auto deadline = Clock::now() + limit;
  DialResult<tcp::socket> out{tcp::socket(ex), {}};
  const auto from = localIPv4(local.address());
  if (!from) {
    out.error = std::make_error_code(std::errc::address_family_not_supported);
    co_return out;
  }
  Target target = co_await resolve(address, "tcp", deadline);
  if (target.error) {
    out.error = target.error;
    co_return out;
  }
  std::error_code first;
  for (size_t i = 0; i < target.addrs.size(); ++i) {
    const auto budget = attemptLimit(deadline, target.addrs.size() - i);
    if (budget <= Clock::duration::zero()) {
      if (!first) first = asio::error::timed_out;
      break;
    }
    tcp::socket s(ex);
    bool pending = false;
    std::error_code ec = openTransparent(s, tcp::endpoint(*from, local.port()),
                                         tcp::endpoint(target.addrs[i], target.port), pending);
    if (!ec && pending) ec = co_await connectWithin(s, budget);
    if (!ec) {
      out.conn = std::move(s);
      co_return out;
    }
    if (!first) first = ec;
  }
  out.error = first ? first : asio::error::host_not_found;
  co_return out;
}

asio::awaitable<DialResult<asio::ip::udp::socket>> DialTimeout(const asio::ip::udp::endpoint& local,
                                                               std::string_view address,
                                                               Clock::duration limit) {
  using asio::ip::udp;
  const auto ex = co_await asio::this_coro::executor;
  const auto deadline = Clock::now() + limit;
  DialResult<udp::socket> out{udp::socket(ex), {}};
  const auto from = localIPv4(local.address());
  if (!from) {
    out.error = std::make_error_code(std::errc::address_family_not_supported);
    co_return out;
  }
  Target target = co_await resolve(address, "udp", deadline);
  if (target.error) {
    out.error = target.error;
    co_return out;
  }
  std::error_code first;
  for (const auto& addr : target.addrs) {
    udp::socket s(ex);
    std::error_code ec;
    s.open(udp::v4(), ec);
    if (!ec) {
      ::fcntl(s.native_handle(), F_SETFD, FD_CLOEXEC);  // commands the agent runs must not hold it
      transparentControl(s.native_handle());
      s.bind(udp::endpoint(*from, local.port()), ec);
    }
    if (!ec) s.connect(udp::endpoint(addr, target.port), ec);
    if (!ec) {
      out.conn = std::move(s);
      co_return out;
    }
    if (!first) first = ec;
  }
  out.error = first ? first : asio::error::host_not_found;
  co_return out;
}

}  // namespace fg::relay
