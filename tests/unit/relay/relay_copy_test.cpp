#include "relay/relay_copy.hpp"

#include <gtest/gtest.h>
#include <poll.h>

#include <thread>

#include "relay/pipe_pool.hpp"
#include "test_support.hpp"

namespace fg::relay {
namespace {

using namespace testing;

// A relay between a client and an upstream, both played by blocking descriptors of the test.
struct RelayedConnection {
  Fd client;
  Fd upstream;
};

RelayedConnection StartRelay(Loop& loop) {
  Pair c = MakePair(loop.ctx);
  Pair u = MakePair(loop.ctx);
  loop.Call([&] {
    Relay(std::move(c.ours), std::move(u.ours));
    return 0;
  });
  return {std::move(c.peer), std::move(u.peer)};
}

// Waits until the descriptor reports end of stream or an error; returns errno (0: clean end).
int WaitClosed(int fd) {
  char b;
  const ssize_t n = ::recv(fd, &b, 1, 0);
  if (n == 0) return 0;
  return n < 0 ? errno : -1;
}

// Pipes open but not in any pool, as seen from the loop's thread.
size_t PipesInUse(Loop& loop) {
  return loop.Call([] { return PipePool::Open() - PipePool::Local().Idle(); });
}

TEST(Relay, CarriesBothDirectionsByteExact) {
  Loop loop;
  RelayedConnection r = StartRelay(loop);
  const std::string up = Pattern(8 << 20, 1), down = Pattern(6 << 20, 2);
  std::string gotUp, gotDown;
  std::thread a([&] {
    EXPECT_TRUE(SendAll(r.client.fd, up));
    ::shutdown(r.client.fd, SHUT_WR);
  });
  std::thread b([&] {
    EXPECT_TRUE(SendAll(r.upstream.fd, down));
    ::shutdown(r.upstream.fd, SHUT_WR);
  });
  std::thread c([&] { gotUp = ReadAll(r.upstream.fd); });
  gotDown = ReadAll(r.client.fd);
  a.join();
  b.join();
  c.join();
  EXPECT_TRUE(gotUp == up) << gotUp.size();
  EXPECT_TRUE(gotDown == down) << gotDown.size();
  EXPECT_EQ(PipesInUse(loop), 0u);
}

TEST(Relay, HalfClosingClientGetsTheWholeReply) {
  Loop loop;
  RelayedConnection r = StartRelay(loop);
  ASSERT_TRUE(SendAll(r.client.fd, "request"));
  ::shutdown(r.client.fd, SHUT_WR);
  // The upstream sees the request and then the end of it.
  EXPECT_EQ(ReadAll(r.upstream.fd), "request");
  const std::string reply = Pattern(3 << 20, 3);
  std::thread w([&] {
    EXPECT_TRUE(SendAll(r.upstream.fd, reply));
    r.upstream.Close();
  });
  int err = -1;
  const std::string got = ReadAll(r.client.fd, &err);
  w.join();
  EXPECT_EQ(err, 0);
  EXPECT_TRUE(got == reply) << got.size();
}

TEST(Relay, UpstreamEndingFirstLeavesClientSending) {
  Loop loop;
  RelayedConnection r = StartRelay(loop);
  ASSERT_TRUE(SendAll(r.upstream.fd, "banner"));
  ::shutdown(r.upstream.fd, SHUT_WR);
  EXPECT_EQ(ReadAll(r.client.fd), "banner");
  ASSERT_TRUE(SendAll(r.client.fd, "late words"));
  ::shutdown(r.client.fd, SHUT_WR);
  EXPECT_EQ(ReadAll(r.upstream.fd), "late words");
}

TEST(Relay, FailureOnEitherSideClosesBoth) {
  for (bool clientFails : {true, false}) {
    Loop loop;
    RelayedConnection r = StartRelay(loop);
    ASSERT_TRUE(SendAll(r.client.fd, "x"));
    EXPECT_EQ(ReadExactly(r.upstream.fd, 1), "x");
    Fd& failing = clientFails ? r.client : r.upstream;
    Fd& other = clientFails ? r.upstream : r.client;
    const linger abort{1, 0};
    ::setsockopt(failing.fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    failing.Close();  // reset
    const int err = WaitClosed(other.fd);
    EXPECT_TRUE(err == 0 || err == ECONNRESET) << err;
  }
}

TEST(Relay, SettledUpstreamIsResetWhenTheClientFails) {
  // Everything relayed to the upstream is acknowledged and the upstream is still open: the relay
  // resets it rather than leaving a socket in TIME_WAIT on the client's address.
  Loop loop;
  RelayedConnection r = StartRelay(loop);
  ASSERT_TRUE(SendAll(r.client.fd, "hello"));
  EXPECT_EQ(ReadExactly(r.upstream.fd, 5), "hello");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // acknowledged
  const linger abort{1, 0};
  ::setsockopt(r.client.fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  r.client.Close();
  EXPECT_EQ(WaitClosed(r.upstream.fd), ECONNRESET);
}

TEST(Relay, IdleConnectionsHoldNoPipe) {
  Loop loop;
  std::vector<RelayedConnection> conns;
  for (int i = 0; i < 50; ++i) conns.push_back(StartRelay(loop));
  for (auto& c : conns) {
    ASSERT_TRUE(SendAll(c.client.fd, Pattern(100000, 5)));
    EXPECT_EQ(ReadExactly(c.upstream.fd, 100000).size(), 100000u);
    ASSERT_TRUE(SendAll(c.upstream.fd, "ok"));
    EXPECT_EQ(ReadExactly(c.client.fd, 2), "ok");
  }
  EXPECT_EQ(PipesInUse(loop), 0u);
  EXPECT_LE(PipePool::Open(), PipePool::kMaxIdle);
}

TEST(Relay, PeerThatStopsReadingDoesNotLoseData) {
  // The client sends far more than the socket buffers hold while the upstream reads nothing;
  // the relay waits for room and then delivers everything.
  Loop loop;
  RelayedConnection r = StartRelay(loop);
  const std::string data = Pattern(16 << 20, 9);
  std::thread w([&] {
    EXPECT_TRUE(SendAll(r.client.fd, data));
    ::shutdown(r.client.fd, SHUT_WR);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::string got = ReadAll(r.upstream.fd);
  w.join();
  EXPECT_TRUE(got == data) << got.size();
}

TEST(Copy, MovesOneDirectionUntilTheSourceEnds) {
  Loop loop;
  Pair from = MakePair(loop.ctx);
  Pair to = MakePair(loop.ctx);
  const std::string data = Pattern(5 << 20, 11);
  std::thread w([&] {
    EXPECT_TRUE(SendAll(from.peer.fd, data));
    ::shutdown(from.peer.fd, SHUT_WR);
  });
  std::string got;
  std::thread r([&] { got = ReadExactly(to.peer.fd, data.size()); });
  const CopyResult res = loop.Run([&]() -> asio::awaitable<CopyResult> {
    from.ours.non_blocking(true);
    to.ours.non_blocking(true);
    co_return co_await Copy(from.ours, to.ours);
  });
  w.join();
  r.join();
  EXPECT_FALSE(res.error) << res.error.message();
  EXPECT_EQ(res.count, static_cast<int64_t>(data.size()));
  EXPECT_TRUE(got == data);
  // Copy neither shuts down nor closes: the destination is still open for writing.
  EXPECT_TRUE(loop.Call([&] { return to.ours.is_open(); }));
  EXPECT_EQ(PipesInUse(loop), 0u);
}

TEST(Copy, FailingDestinationEndsWithItsError) {
  Loop loop;
  Pair from = MakePair(loop.ctx);
  Pair to = MakePair(loop.ctx);
  const linger abort{1, 0};
  ::setsockopt(to.peer.fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  to.peer.Close();  // reset: the destination fails on the first write
  ASSERT_TRUE(SendAll(from.peer.fd, Pattern(1 << 20, 12)));
  const CopyResult res = loop.Run([&]() -> asio::awaitable<CopyResult> {
    from.ours.non_blocking(true);
    to.ours.non_blocking(true);
    co_return co_await Copy(from.ours, to.ours);
  });
  EXPECT_TRUE(res.error == std::errc::connection_reset || res.error == std::errc::broken_pipe) << res.error.message();
}

}  // namespace
}  // namespace fg::relay
