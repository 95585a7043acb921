// Helpers of the relay unit tests: an I/O context on a thread of its own, and loopback TCP
// connections with one end on that context and the other a plain blocking descriptor.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace fg::relay::testing {

using asio::ip::tcp;

// An io_context run by one background thread, as the relay's pool runs them.
class Loop {
 public:
  Loop() : guard_(ctx.get_executor()), thread_([this] { ctx.run(); }) { ::signal(SIGPIPE, SIG_IGN); }
  ~Loop() {
    guard_.reset();
    ctx.stop();
    thread_.join();
  }
  // Runs a coroutine on the loop and waits (at most 20 s) for its result.
  template <class F>
  auto Run(F make) {
    using T = typename decltype(make())::value_type;
    std::optional<T> out;
    std::promise<void> done;
    asio::co_spawn(
        ctx, [&]() -> asio::awaitable<void> { out.emplace(co_await make()); },
        [&](std::exception_ptr) { done.set_value(); });
    if (done.get_future().wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "coroutine did not finish in time";
      std::abort();
    }
    if (!out) std::abort();
    return std::move(*out);
  }
  // Runs a plain function on the loop's thread and waits for it.
  template <class F>
  auto Call(F&& f) {
    std::packaged_task<decltype(f())()> task(std::forward<F>(f));
    auto fut = task.get_future();
    asio::post(ctx, [&task] { task(); });
    fut.wait();
    return fut.get();
  }

  asio::io_context ctx{1};

 private:
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
};

// A blocking descriptor with receive/send time-outs, closed on destruction.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd, o.fd);
    return *this;
  }
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  void Close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

inline void SetTimeouts(int fd, int seconds = 10) {
  timeval tv{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// A connected loopback pair: `ours` on the loop's context, `peer` a blocking descriptor.
struct Pair {
  tcp::socket ours;
  Fd peer;
};

inline Pair MakePair(asio::io_context& ctx) {
  tcp::acceptor acc(ctx, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  Fd peer(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(acc.local_endpoint().port());
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(peer.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  SetTimeouts(peer.fd);
  tcp::socket ours(ctx);
  acc.accept(ours);
  return {std::move(ours), std::move(peer)};
}

inline bool SendAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Reads until end of stream; `err` receives errno of a failed read (0 for a clean end).
inline std::string ReadAll(int fd, int* err = nullptr) {
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (err) *err = n == 0 ? 0 : errno;
    return out;
  }
}

inline std::string ReadExactly(int fd, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    const ssize_t k = ::recv(fd, out.data() + got, n - got, 0);
    if (k <= 0) break;
    got += static_cast<size_t>(k);
  }
  out.resize(got);
  return out;
}

inline std::string Pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  unsigned x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 16);
  }
  return s;
}

}  // namespace fg::relay::testing
