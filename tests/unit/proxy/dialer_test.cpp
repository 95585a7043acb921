// The outbound dialer seam and the direct dialer, against sockets on 127.0.0.1.
#include "proxy/dialer.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <vector>

namespace fg::proxy {
namespace {

using namespace std::chrono_literals;

// A listening socket on 127.0.0.1 with an ephemeral port.
struct Listener {
  explicit Listener(int backlog = 16) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd, backlog), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd); }
  int fd = -1;
  uint16_t port = 0;
};

uint16_t PeerPort(int fd) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
}

uint16_t ClosedPort() {
  Listener l;
  return l.port;  // closed when `l` goes away
}

TEST(DirectDialerTest, ConnectsToLiteralsAndNames) {
  Listener l;
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    DialResult r = DirectDialer()->Dial(host, l.port, Clock::now() + 3s);
    ASSERT_TRUE(r.fd.valid()) << host << ": " << r.error.value_or("");
    EXPECT_FALSE(r.error);
    EXPECT_EQ(PeerPort(r.fd.get()), l.port);
    EXPECT_EQ(::fcntl(r.fd.get(), F_GETFL) & O_NONBLOCK, 0) << "returned in blocking mode";
    EXPECT_NE(::fcntl(r.fd.get(), F_GETFD) & FD_CLOEXEC, 0);
    const int accepted = ::accept(l.fd, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    ASSERT_EQ(::send(r.fd.get(), "x", 1, MSG_NOSIGNAL), 1);
    char c = 0;
    EXPECT_EQ(::recv(accepted, &c, 1, 0), 1);
    ::close(accepted);
  }
}

TEST(DirectDialerTest, Failures) {
  struct Case {
    std::string host;
    uint16_t port;
    std::chrono::milliseconds budget;
    const char* error;
  };
  const Case cases[] = {
      {"127.0.0.1", ClosedPort(), 3000ms, "connection refused"},
      {"127.0.0.1", 1, -1ms, "i/o timeout"},  // deadline already passed
      {"::1", ClosedPort(), 3000ms, "dial tcp [::1]:"},
  };
  for (const Case& k : cases) {
    const auto start = Clock::now();
    DialResult r = DirectDialer()->Dial(k.host, k.port, start + k.budget);
    EXPECT_FALSE(r.fd.valid());
    ASSERT_TRUE(r.error) << k.host;
    EXPECT_NE(r.error->find(k.error), std::string::npos) << *r.error;
    EXPECT_LT(Clock::now() - start, 3500ms);
  }
}

TEST(DirectDialerTest, EveryAddressIsTriedInTurn) {
  Listener l;  // on 127.0.0.1 only; 127.0.0.2 and 127.0.0.3 refuse
  DialResult r = detail::DialEach({"127.0.0.2", "127.0.0.3", "127.0.0.1"}, l.port, Clock::now() + 3s);
  ASSERT_TRUE(r.fd.valid()) << r.error.value_or("");
  EXPECT_EQ(PeerPort(r.fd.get()), l.port);

  // All refuse: the first address's error is reported.
  DialResult none = detail::DialEach({"127.0.0.2", "127.0.0.3"}, l.port, Clock::now() + 3s);
  EXPECT_FALSE(none.fd.valid());
  EXPECT_EQ(none.error.value_or("").rfind("dial tcp 127.0.0.2:", 0), 0u) << none.error.value_or("");
}

TEST(DirectDialerTest, UnknownNameFailsWithinTheDeadline) {
  const auto start = Clock::now();
  DialResult r = DirectDialer()->Dial("no-such-host.invalid", 80, start + 2s);
  EXPECT_FALSE(r.fd.valid());
  ASSERT_TRUE(r.error);
  EXPECT_NE(r.error->find("lookup no-such-host.invalid"), std::string::npos) << *r.error;
  EXPECT_LT(Clock::now() - start, 2500ms);
}

TEST(DirectDialerTest, UnansweredConnectStopsAtTheDeadline) {
  // A listener that never accepts, with its queue filled: further SYNs go unanswered.
  Listener l(0);
  std::vector<int> fillers;
  bool stalled = false;
  for (int i = 0; i < 16 && !stalled; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(l.port);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 300) == 0) stalled = true;
    fillers.push_back(fd);
  }
  if (!stalled) {
    for (int fd : fillers) ::close(fd);
    GTEST_SKIP() << "the kernel answered every connect; cannot provoke an unanswered one";
  }
  const auto start = Clock::now();
  DialResult r = DirectDialer()->Dial("127.0.0.1", l.port, start + 700ms);
  const auto took = Clock::now() - start;
  for (int fd : fillers) ::close(fd);
  EXPECT_FALSE(r.fd.valid());
  ASSERT_TRUE(r.error);
  EXPECT_NE(r.error->find("i/o timeout"), std::string::npos) << *r.error;
  EXPECT_GE(took, 650ms);
  EXPECT_LT(took, 1500ms);
}

class FixedDialer final : public Dialer {
 public:
  explicit FixedDialer(std::string text) : text_(std::move(text)) {}
  DialResult Dial(const std::string& host, uint16_t port, Deadline) const override {
    return {{}, text_ + " " + JoinHostPort(host, port)};
  }

 private:
  std::string text_;
};

TEST(DialerRegistryTest, StartsDirectAndCanBeReplaced) {
  EXPECT_EQ(CurrentDialer(), DirectDialer());
  Listener l;
  DialResult direct = DialContext("127.0.0.1", l.port, Clock::now() + 2s);
  EXPECT_TRUE(direct.fd.valid()) << direct.error.value_or("");

  SetDialer(std::make_shared<FixedDialer>("through proxy"));
  DialResult via = DialContext("panel.example.test", 443, Clock::now() + 2s);
  EXPECT_FALSE(via.fd.valid());
  EXPECT_EQ(via.error.value_or(""), "through proxy panel.example.test:443");

  SetDialer(nullptr);
  EXPECT_EQ(CurrentDialer(), DirectDialer());
}

TEST(JoinHostPortTest, Table) {
  EXPECT_EQ(JoinHostPort("example.com", 443), "example.com:443");
  EXPECT_EQ(JoinHostPort("192.0.2.7", 1080), "192.0.2.7:1080");
  EXPECT_EQ(JoinHostPort("2001:db8::1", 80), "[2001:db8::1]:80");
}

TEST(UniqueFdTest, ClosesAndReleases) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    UniqueFd a(fds[0]);
    UniqueFd b(std::move(a));
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(b.get(), fds[0]);
  }
  EXPECT_EQ(::fcntl(fds[0], F_GETFD), -1) << "closed on destruction";
  UniqueFd c(fds[1]);
  EXPECT_EQ(c.release(), fds[1]);
  EXPECT_FALSE(c.valid());
  EXPECT_EQ(::close(fds[1]), 0) << "still open after release";
}

}  // namespace
}  // namespace fg::proxy
