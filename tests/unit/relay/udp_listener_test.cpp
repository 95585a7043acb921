#include "relay/udp_listener.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "relay/timeout_conn.hpp"
#include "udp_test_support.hpp"

namespace fg::relay {
namespace {

using namespace testing;

TEST(UdpListener, OneFlowPerRemoteAddressWithItsDatagramsInOrder) {
  UdpFixture f;
  UdpClient a, b;
  a.SendTo(f.To(), "a1");
  b.SendTo(f.To(), "b1");
  a.SendTo(f.To(), "a2");
  UdpConn first = f.Accept();
  UdpConn second = f.Accept();
  EXPECT_EQ(first.RemoteAddr().port(), a.Port());
  EXPECT_EQ(second.RemoteAddr().port(), b.Port());
  EXPECT_EQ(first.LocalAddr(), f.listener->LocalAddr());
  EXPECT_EQ(f.ReceiveText(first), "a1");
  EXPECT_EQ(f.ReceiveText(first), "a2");
  EXPECT_EQ(f.ReceiveText(second), "b1");
  EXPECT_EQ(f.listener->Flows(), 2u);

  // Replies leave from the listening socket, to each flow's own address.
  EXPECT_FALSE(second.Write(AsBytes("to b")));
  const auto [data, from] = b.Recv();
  EXPECT_EQ(data, "to b");
  EXPECT_EQ(from, f.To());

  // A read waits for the next datagram, and only as long as it is allowed to.
  const auto t0 = Clock::now();
  ReceiveResult none = f.Receive(first, 200ms);
  EXPECT_EQ(none.error, asio::error::timed_out);
  EXPECT_GE(Clock::now() - t0, 200ms);
  std::thread later([&] {
    std::this_thread::sleep_for(100ms);
    a.SendTo(f.To(), "a3");
  });
  EXPECT_EQ(f.ReceiveText(first), "a3");
  later.join();
}

TEST(UdpListener, At128WaitingFlowsTheNextNewAddressIsDropped) {
  UdpFixture f;
  std::vector<std::unique_ptr<UdpClient>> clients;
  for (size_t i = 0; i <= UdpListener::kAcceptBacklog; ++i) {
    clients.push_back(std::make_unique<UdpClient>());
    clients.back()->SendTo(f.To(), std::to_string(i));
  }
  clients[0]->SendTo(f.To(), "marker");
  // Nothing is accepted until the demultiplexer has read them all.
  const auto deadline = Clock::now() + 5s;
  while (f.listener->Flows() < UdpListener::kAcceptBacklog && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(50ms);

  std::vector<UdpConn> flows;
  for (size_t i = 0; i < UdpListener::kAcceptBacklog; ++i) {
    flows.push_back(f.Accept());
    EXPECT_EQ(flows.back().RemoteAddr().port(), clients[i]->Port()) << i;
  }
  // The marker came after every other datagram: all of them have been dispatched.
  EXPECT_EQ(f.ReceiveText(flows[0]), "0");
  EXPECT_EQ(f.ReceiveText(flows[0]), "marker");
  EXPECT_EQ(f.listener->Flows(), UdpListener::kAcceptBacklog);

  // The 129th address's datagram was dropped with no flow; its next one starts a flow.
  clients.back()->SendTo(f.To(), "again");
  UdpConn late = f.Accept();
  EXPECT_EQ(late.RemoteAddr().port(), clients.back()->Port());
  EXPECT_EQ(f.ReceiveText(late), "again");
}

TEST(UdpListener, ClosingAFlowForgetsItsAddress) {
  UdpFixture f;
  UdpClient a;
  a.SendTo(f.To(), "1");
  UdpConn first = f.Accept();
  EXPECT_EQ(f.ReceiveText(first), "1");

  // A read waiting on the flow ends as soon as the flow is closed, from whatever thread.
  std::thread closer([&] {
    std::this_thread::sleep_for(100ms);
    first.Flow().Close();
  });
  const auto t0 = Clock::now();
  EXPECT_EQ(f.Receive(first).error, asio::error::operation_aborted);
  EXPECT_LT(Clock::now() - t0, 2s);
  closer.join();
  EXPECT_EQ(f.listener->Flows(), 0u);

  a.SendTo(f.To(), "2");
  UdpConn second = f.Accept();
  EXPECT_EQ(second.RemoteAddr().port(), a.Port());
  EXPECT_EQ(f.ReceiveText(second), "2");
  EXPECT_EQ(f.Receive(first).error, asio::error::operation_aborted);

  // Dropping the connection object closes the flow too.
  { UdpConn gone = std::move(second); }
  EXPECT_EQ(f.listener->Flows(), 0u);
}

TEST(UdpListener, DatagramsUpTo65535BytesArriveWhole) {
  struct Case {
    std::string address;
    int family;
    std::vector<size_t> sizes;
  };
  // The largest UDP payloads: 65,507 bytes over IPv4, 65,527 over IPv6.
  const Case cases[] = {
      {"127.0.0.1:0", AF_INET, {1, 1200, 8192, 8193, 32768, 32769, 65507}},
      {"[::1]:0", AF_INET6, {8193, 65527}},
      {":0", AF_INET, {40000, 65507}},  // dual-stack listener, IPv4 client
  };
  for (const Case& c : cases) {
    UdpFixture f(c.address);
    UdpClient client(c.family);
    client.SendTo(f.To(c.family), "hello");
    UdpConn conn = f.Accept();
    EXPECT_EQ(f.ReceiveText(conn), "hello");
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      // One at a time: a burst of datagrams this large would overflow the sockets' buffers.
      const std::string in = Pattern(c.sizes[i], static_cast<unsigned>(i));
      client.SendTo(f.To(c.family), in);
      const std::string got = f.ReceiveText(conn);
      EXPECT_EQ(got.size(), in.size()) << c.address;
      EXPECT_TRUE(got == in) << c.address << " " << c.sizes[i];
      const std::string back = Pattern(c.sizes[i], static_cast<unsigned>(i + 100));
      EXPECT_FALSE(conn.Write(AsBytes(back)));
      const std::string echoed = client.Recv().first;
      EXPECT_EQ(echoed.size(), back.size()) << c.address;
      EXPECT_TRUE(echoed == back) << c.address << " " << c.sizes[i];
    }
  }
}

TEST(UdpListener, TimeoutConnReadsOneDatagramWithinItsLimit) {
  UdpFixture f;
  UdpClient a;
  a.SendTo(f.To(), "first");
  TimeoutConn<UdpConn> conn(f.Accept(), 300ms);
  auto read = [&] {
    return f.flowLoop.Run([&]() -> asio::awaitable<std::pair<IoResult, std::string>> {
      char buf[3];  // shorter than the datagram: the part that fits, like a socket
      IoResult r = co_await conn.Read(asio::buffer(buf));
      co_return std::pair{r, std::string(buf, r.count)};
    });
  };
  auto [r1, text] = read();
  EXPECT_FALSE(r1.error);
  EXPECT_EQ(text, "fir");

  const auto t0 = Clock::now();
  auto [r2, none] = read();
  EXPECT_EQ(r2.error, asio::error::timed_out);
  EXPECT_GE(Clock::now() - t0, 300ms);
  EXPECT_LT(Clock::now() - t0, 3s);

  // A timed-out read has lost nothing: the next datagram is read whole by the next read.
  a.SendTo(f.To(), "ok");
  auto [r3, again] = read();
  EXPECT_FALSE(r3.error);
  EXPECT_EQ(again, "ok");
}

TEST(ListenUDP, ReportsWhyItCannotListen) {
  UdpFixture taken;
  const std::string busy = "127.0.0.1:" + std::to_string(taken.listener->LocalAddr().port());
  struct Case {
    std::string address;
    std::string error;
  };
  const Case cases[] = {
      {busy, "listen udp " + busy + ": bind: Address already in use"},
      {"127.0.0.1", "listen udp 127.0.0.1: address 127.0.0.1: missing port in address"},
      {"127.0.0.1:99999", "listen udp 127.0.0.1:99999: unknown port 99999"},
      {"192.0.2.77:0", "listen udp 192.0.2.77:0: bind: Cannot assign requested address"},
  };
  asio::io_context ctx;
  for (const Case& c : cases) {
    UdpListenResult r = ListenUDP(ctx, c.address);
    EXPECT_FALSE(r.listener) << c.address;
    EXPECT_EQ(r.error, c.error);
  }
  UdpListenResult any = ListenUDP(ctx, ":0");
  ASSERT_TRUE(any.listener) << any.error;
  EXPECT_TRUE(any.listener->LocalAddr().address().is_unspecified());
}

TEST(ListenUDP, RaisesTheReceiveBufferAsFarAsTheHostAllows) {
  UdpFixture f;
  int rmemMax = 0;
  std::ifstream("/proc/sys/net/core/rmem_max") >> rmemMax;
  ASSERT_GT(rmemMax, 0);
  // What the kernel makes of the same request on a fresh socket.
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  int want = std::min(rmemMax, 4 << 20), got = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &want, sizeof want);
  socklen_t len = sizeof got;
  ::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &got, &len);
  ::close(fd);
  int listener = 0;
  len = sizeof listener;
  ::getsockopt(f.listener->NativeHandle(), SOL_SOCKET, SO_RCVBUF, &listener, &len);
  EXPECT_EQ(listener, got);
}

}  // namespace
}  // namespace fg::relay
