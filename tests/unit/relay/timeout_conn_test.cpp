#include "relay/timeout_conn.hpp"

#include <gtest/gtest.h>

#include <asio/ip/udp.hpp>

#include "test_support.hpp"

namespace fg::relay {
namespace {

using namespace testing;
using asio::ip::udp;
using namespace std::chrono_literals;

TEST(TimeoutConn, EachReadGetsAFreshDeadline) {
  Loop loop;
  udp::socket a(loop.ctx, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  udp::socket b(loop.ctx, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  b.connect(a.local_endpoint());
  a.connect(b.local_endpoint());
  TimeoutConn<udp::socket> conn(std::move(a), 400ms);

  // A peer sending every 250 ms never runs into the 400 ms limit, over far more than 400 ms.
  std::thread sender([&] {
    for (int i = 0; i < 5; ++i) {
      std::this_thread::sleep_for(250ms);
      b.send(asio::buffer("tick", 4));
    }
  });
  for (int i = 0; i < 5; ++i) {
    const IoResult r = loop.Run([&]() -> asio::awaitable<IoResult> {
      char buf[16];
      co_return co_await conn.Read(asio::buffer(buf));
    });
    EXPECT_FALSE(r.error) << i << ": " << r.error.message();
    EXPECT_EQ(r.count, 4u);
  }
  sender.join();

  // Silence: the read fails with a time-out after about the limit.
  const auto start = std::chrono::steady_clock::now();
  const IoResult r = loop.Run([&]() -> asio::awaitable<IoResult> {
    char buf[16];
    co_return co_await conn.Read(asio::buffer(buf));
  });
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.error, asio::error::timed_out);
  EXPECT_GE(waited, 350ms);
  EXPECT_LT(waited, 5s);

  // The connection is still usable after a time-out.
  b.send(asio::buffer("late", 4));
  const IoResult again = loop.Run([&]() -> asio::awaitable<IoResult> {
    char buf[16];
    co_return co_await conn.Read(asio::buffer(buf));
  });
  EXPECT_EQ(again.count, 4u);
  loop.Call([&] {
    conn.Conn.close();
    b.close();
    return 0;
  });
}

}  // namespace
}  // namespace fg::relay
