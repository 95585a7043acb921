// Relay costs: user memory held per idle relayed connection (target: at most about 2 KiB, no pipe
// held while idle), and loopback throughput of one relayed connection (splice through pooled pipes).
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>
#include <vector>

#include "relay/pipe_pool.hpp"
#include "relay/relay_copy.hpp"

namespace {

using asio::ip::tcp;

struct Loop {
  asio::io_context ctx{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard{ctx.get_executor()};
  std::thread thread{[this] { ctx.run(); }};
  // Releasing the guard lets run() return once queued work is done; stop() then ends it even if
  // handlers remain, and join() waits for the thread before ctx is destroyed.
  ~Loop() {
    guard.reset();
    ctx.stop();
    thread.join();
  }
  template <class F>
  auto Call(F f) {
    // Runs f on the loop thread and blocks the caller until it has run, returning f's result; the
    // posted lambda holds task by reference, which holds because fut.get() waits for it.
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto fut = task.get_future();
    asio::post(ctx, [&task] { task(); });
    return fut.get();
  }
};

// Blocking loopback connect that aborts on failure; the connection waits in the acceptor's backlog
// until it is accepted.
int Connect(unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) std::abort();
  return fd;
}

// MSG_NOSIGNAL makes a closed peer return an error instead of raising SIGPIPE; any error or
// zero-byte send aborts.
void WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
    if (k <= 0) std::abort();
    p += k;
    n -= static_cast<size_t>(k);
  }
}

// A zero return (peer closed) aborts like an error, so short streams never pass.
void ReadExactly(int fd, char* p, size_t n) {
  while (n > 0) {
    const ssize_t k = ::recv(fd, p, n, 0);
    if (k <= 0) std::abort();
    p += k;
    n -= static_cast<size_t>(k);
  }
}

// Each iteration holds 4n descriptors (2n peers plus 2n accepted sockets), e.g. 8000 for n = 2000,
// so the soft limit is raised to the hard one; failures are ignored.
void RaiseFileLimit() {
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
}

// N relayed connections, each having carried a little data both ways and now idle: heap bytes
// per connection counted from before the relay's sockets were accepted.
void BM_IdleRelayMemory(benchmark::State& state) {
  ::signal(SIGPIPE, SIG_IGN);
  RaiseFileLimit();
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    Loop loop;
    tcp::acceptor acc(loop.ctx, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    // The backlog must hold all 2n connects made before any accept: 4000 for n = 2000.
    acc.listen(4096);
    const auto port = acc.local_endpoint().port();
    std::vector<int> peers;
    peers.reserve(2 * n);
    for (int i = 0; i < 2 * n; ++i) peers.push_back(Connect(port));
    // A round trip through the loop, so work queued on it finishes before the baseline heap size
    // is read.
    loop.Call([] { return 0; });
    const size_t before = mallinfo2().uordblks;
    // Accepts and starts every relay on the loop thread, so the relays' work runs on ctx.
    loop.Call([&] {
      for (int i = 0; i < n; ++i) {
        tcp::socket c(loop.ctx), u(loop.ctx);
        acc.accept(c);
        acc.accept(u);
        fg::relay::Relay(std::move(c), std::move(u));
      }
      return 0;
    });
    // Accepted in connection order: peers[2i] is the client, peers[2i+1] the upstream.
    char buf[1024] = {};
    // Each connection carries 1024 bytes client to upstream and 100 bytes back, so both directions
    // have been used before the idle measurement.
    for (int i = 0; i < n; ++i) {
      WriteAll(peers[2 * i], buf, sizeof buf);
      ReadExactly(peers[2 * i + 1], buf, sizeof buf);
      WriteAll(peers[2 * i + 1], buf, 100);
      ReadExactly(peers[2 * i], buf, 100);
    }
    // The heap growth over n gives bytes_per_conn, e.g. 4,000,000 bytes / 2000 = 2000 bytes per
    // connection.
    const size_t after = loop.Call([] { return mallinfo2().uordblks; });
    // Open pipes minus those idle in the pool, queried on the loop thread.
    const size_t pipesInUse = loop.Call([] { return fg::relay::PipePool::Open() - fg::relay::PipePool::Local().Idle(); });
    state.counters["bytes_per_conn"] = static_cast<double>(after - before) / n;
    state.counters["pipes_in_use"] = static_cast<double>(pipesInUse);
    for (int fd : peers) ::close(fd);
    // Lets the loop run once after the peers are closed, before Loop is destroyed.
    loop.Call([] { return 0; });
  }
}
BENCHMARK(BM_IdleRelayMemory)->Arg(2000)->Iterations(1)->Unit(benchmark::kMillisecond);

// One relayed loopback connection carrying a stream in one direction.
void BM_RelayThroughput(benchmark::State& state) {
  ::signal(SIGPIPE, SIG_IGN);
  Loop loop;
  tcp::acceptor acc(loop.ctx, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto port = acc.local_endpoint().port();
  const int client = Connect(port);
  const int upstream = Connect(port);
  loop.Call([&] {
    tcp::socket c(loop.ctx), u(loop.ctx);
    acc.accept(c);
    acc.accept(u);
    fg::relay::Relay(std::move(c), std::move(u));
    return 0;
  });
  const size_t chunk = static_cast<size_t>(state.range(0));
  std::vector<char> out(chunk, 'x'), in(chunk);
  for (auto _ : state) {
    // The reader drains upstream concurrently because a 16 MiB chunk exceeds the socket buffers,
    // so the write alone would block.
    std::thread reader([&] { ReadExactly(upstream, in.data(), chunk); });
    WriteAll(client, out.data(), chunk);
    reader.join();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(chunk));
  ::close(client);
  ::close(upstream);
}
// Real time, since the relaying happens on the loop and reader threads, not the benchmark thread.
BENCHMARK(BM_RelayThroughput)->Arg(16 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
