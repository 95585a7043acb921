/*
 * Tests the relay's listening helpers. ListenControl sets TCP Fast Open on a raw socket according
 * to the network name. ListenTCP opens a listener or returns a formatted error for an address.
 * Accept is a coroutine that hands each accepted socket and its peer endpoint to a handler. The
 * Accept tests run the listener on a context taken from IoPool and learn what the handler saw
 * through global promise pointers, which each test sets before connecting and clears at its end.
 * The descriptor-exhaustion test lowers RLIMIT_NOFILE, captures the debug log in a memfd and
 * counts failure messages to check that Accept pauses between retries.
 */
#include "relay/listeners.hpp"

#include <asio/detached.hpp>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/un.h>

#include <future>

#include "core/logger.hpp"
#include "relay/io_pool.hpp"
#include "test_support.hpp"

namespace fg::relay {
namespace {

using namespace testing;

// Returns the TCP_FASTOPEN queue length on fd. If getsockopt fails, v keeps -1, so a failed read
// never matches an expected 4096 or 0.
int FastOpenQueue(int fd) {
  int v = -1;
  socklen_t len = sizeof v;
  ::getsockopt(fd, IPPROTO_TCP, TCP_FASTOPEN, &v, &len);
  return v;
}

// Each case uses a fresh IPv4 stream socket. Only the lowercase names "tcp", "tcp4" and "tcp6" get
// a queue of 4096; "udp", "unix" and uppercase "TCP" leave it at 0.
TEST(ListenControl, FastOpenOnTcpNetworksOnly) {
  struct Case {
    const char* network;
    int want;
  };
  for (const Case c : {Case{"tcp", 4096}, Case{"tcp4", 4096}, Case{"tcp6", 4096}, Case{"udp", 0},
                       Case{"unix", 0}, Case{"TCP", 0}}) {
    Fd fd(::socket(AF_INET, SOCK_STREAM, 0));
    EXPECT_FALSE(ListenControl(c.network, "127.0.0.1:0", fd.fd)) << c.network;
    EXPECT_EQ(FastOpenQueue(fd.fd), c.want) << c.network;
  }
  // With descriptor -1 only a TCP network tries to set the option, so only "tcp" reports a failure
  // (true). "udp" returns false without touching the descriptor.
  EXPECT_FALSE(ListenControl("udp", "", -1));
  EXPECT_TRUE(ListenControl("tcp", "", -1));
}

// Every error has the form "listen tcp <address>: <cause>". The listener opened first stays alive
// for the whole test, so it can occupy a port that a later case then collides with.
TEST(ListenTCP, OpensWithFastOpenAndReportsFailures) {
  asio::io_context ctx;
  TcpListenResult ok = ListenTCP(ctx, "127.0.0.1:0", tcpListenOptions);
  ASSERT_TRUE(ok.listener) << ok.error;
  EXPECT_EQ(FastOpenQueue(ok.listener->native_handle()), 4096);
  EXPECT_TRUE(ok.listener->local_endpoint().address().is_v4());
  // The address of the still-open listener, so binding it again fails with "Address already in
  // use".
  const std::string taken = "127.0.0.1:" + std::to_string(ok.listener->local_endpoint().port());

  struct Case {
    std::string address;
    std::string error;
  };
  // The cases are: a port already in use, no port at all, a port above 65535 (reported as
  // unknown), and an address no local interface holds (bind fails with "Cannot assign requested
  // address").
  const Case cases[] = {
      {taken, "listen tcp " + taken + ": bind: Address already in use"},
      {"127.0.0.1", "listen tcp 127.0.0.1: address 127.0.0.1: missing port in address"},
      {"127.0.0.1:99999", "listen tcp 127.0.0.1:99999: unknown port 99999"},
      {"192.0.2.77:0", "listen tcp 192.0.2.77:0: bind: Cannot assign requested address"},
  };
  for (const Case& c : cases) {
    TcpListenResult r = ListenTCP(ctx, c.address, tcpListenOptions);
    EXPECT_FALSE(r.listener) << c.address;
    EXPECT_EQ(r.error, c.error);
  }
}

// An empty host with port 0 must bind all addresses, so a connect to IPv4 loopback on the chosen
// port succeeds.
TEST(ListenTCP, EmptyHostListensOnEveryAddress) {
  asio::io_context ctx;
  TcpListenResult r = ListenTCP(ctx, ":0", tcpListenOptions);
  ASSERT_TRUE(r.listener) << r.error;
  const auto port = r.listener->local_endpoint().port();
  // Reachable over IPv4 (and IPv6 where the host has it).
  Fd c(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(c.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
}

// Every field starts at -1, so an option that getsockopt could not read shows as -1 rather than a
// plausible 0 or 1.
struct AcceptedOptions {
  int linger = -1, lingerOn = -1, nodelay = -1, keepalive = -1, idle = -1, interval = -1;
  bool nonBlocking = false;
  std::string remote;
  bool peerIsRemote = false;
};

// Points at the promise of the current connection. RecordOptions fulfils it on the context's
// thread. A new promise is needed for each connection because a promise can be set only once.
std::promise<AcceptedOptions>* seen = nullptr;

int IntOpt(int fd, int level, int name) {
  int v = -1;
  socklen_t len = sizeof v;
  ::getsockopt(fd, level, name, &v, &len);
  return v;
}

// Handler given to Accept. It reads the options of the accepted descriptor. peerIsRemote checks
// that the endpoint argument Accept passed equals the socket's remote endpoint.
asio::awaitable<void> RecordOptions(tcp::socket s, tcp::endpoint peer) {
  AcceptedOptions o;
  const int fd = s.native_handle();
  linger l{};
  socklen_t len = sizeof l;
  ::getsockopt(fd, SOL_SOCKET, SO_LINGER, &l, &len);
  o.lingerOn = l.l_onoff;
  o.linger = l.l_linger;
  o.nodelay = IntOpt(fd, IPPROTO_TCP, TCP_NODELAY);
  o.keepalive = IntOpt(fd, SOL_SOCKET, SO_KEEPALIVE);
  o.idle = IntOpt(fd, IPPROTO_TCP, TCP_KEEPIDLE);
  o.interval = IntOpt(fd, IPPROTO_TCP, TCP_KEEPINTVL);
  o.nonBlocking = (::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0;
  o.remote = s.remote_endpoint().address().to_string();
  o.peerIsRemote = peer == s.remote_endpoint();
  seen->set_value(o);
  co_return;
}

// Expects linger on with 10 s, TCP_NODELAY, keepalive with 15 s idle and 15 s interval, and a
// non-blocking descriptor. Three connections in a row show the loop keeps accepting and calls the
// handler once for each connection.
TEST(Accept, HandsEachConnectionToItsHandlerWithSocketOptions) {
  asio::io_context& ctx = IoPool::Get().Next();
  TcpListenResult r = ListenTCP(ctx, "127.0.0.1:0", tcpListenOptions);
  ASSERT_TRUE(r.listener) << r.error;
  const auto port = r.listener->local_endpoint().port();
  // The listener moves into the detached coroutine, so r.listener must not be used afterwards.
  asio::co_spawn(ctx, Accept(std::move(*r.listener), &RecordOptions), asio::detached);
  for (int i = 0; i < 3; ++i) {
    std::promise<AcceptedOptions> p;
    seen = &p;
    Fd c(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(c.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    auto f = p.get_future();
    // The 10 s bound turns a handler that never runs into a failure instead of a hang.
    ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const AcceptedOptions o = f.get();
    EXPECT_EQ(o.lingerOn, 1);
    EXPECT_EQ(o.linger, 10);
    EXPECT_EQ(o.nodelay, 1);
    EXPECT_EQ(o.keepalive, 1);
    EXPECT_EQ(o.idle, 15);
    EXPECT_EQ(o.interval, 15);
    EXPECT_TRUE(o.nonBlocking);
    EXPECT_EQ(o.remote, "127.0.0.1");
    EXPECT_TRUE(o.peerIsRemote);
  }
  // Cleared so that no later handler writes to the destroyed promise.
  seen = nullptr;
}

std::promise<void>* acceptedLate = nullptr;

// Fulfils acceptedLate if it is set; once the test clears the pointer, further calls do nothing.
asio::awaitable<void> NoteAccepted(tcp::socket, tcp::endpoint) {
  if (acceptedLate) acceptedLate->set_value();
  co_return;
}

// Rewinds first because the logger's writes leave the file offset at the end. It counts every
// occurrence of needle, restarting the search one byte after each match.
size_t CountLines(int fd, std::string_view needle) {
  std::string text;
  char buf[4096];
  ssize_t n;
  ::lseek(fd, 0, SEEK_SET);
  while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  size_t count = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
  return count;
}

// The sequence is: lower the soft limit to 256, open /dev/null until open fails, then connect. The
// pending connection makes Accept fail with "Too many open files" on each attempt, and every
// failure is logged. After 500 ms the descriptors are freed and the connection must then be
// accepted.
TEST(Accept, OutOfDescriptorsPausesInsteadOfSpinning) {
  asio::io_context& ctx = IoPool::Get().Next();
  TcpListenResult r = ListenTCP(ctx, "127.0.0.1:0", tcpListenOptions);
  ASSERT_TRUE(r.listener) << r.error;
  const auto port = r.listener->local_endpoint().port();
  const int logFd = ::memfd_create("accept-log", MFD_CLOEXEC);
  ASSERT_GE(logFd, 0);
  logger::Default().SetOutput(logFd);
  logger::Default().SetDebug(true);
  std::promise<void> accepted;
  acceptedLate = &accepted;
  Fd client(::socket(AF_INET, SOCK_STREAM, 0));

  // Use up every descriptor below a lowered limit (once connections of earlier tests are gone).
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  rlimit saved{};
  ::getrlimit(RLIMIT_NOFILE, &saved);
  rlimit low = saved;
  // Only the soft limit drops. Saved keeps the old values so they can be restored below.
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fillers;
  // Stops at the first failing open (EMFILE), leaving no free descriptor below the limit. The
  // client socket and logFd were opened earlier and need none.
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);

  // Spawned only after the fillers, so Accept's very first attempt already runs out of
  // descriptors.
  asio::co_spawn(ctx, Accept(std::move(*r.listener), &NoteAccepted), asio::detached);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(client.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const std::string failed = "Accept tcp failed on 127.0.0.1:" + std::to_string(port) + ", error: Too many open files";
  const size_t attempts = CountLines(logFd, failed);

  for (int fd : fillers) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  // Pauses of 5, 10, 20, 40, 80, 160 ms...: a handful of attempts in half a second, not a spin.
  EXPECT_GE(attempts, 3u);
  // Attempts come at 0, 5, 15, 35, 75, 155 and 315 ms. The next one, at 635 ms, falls outside the
  // 500 ms window, so about seven are expected. The bounds 3 to 12 leave slack for scheduling.
  EXPECT_LE(attempts, 12u);
  // Once descriptors are free again the waiting connection is taken within the longest pause.
  EXPECT_EQ(accepted.get_future().wait_for(std::chrono::seconds(3)), std::future_status::ready);
  // Restores the globals and the logger, so later tests neither touch this promise nor write into
  // the closed memfd.
  acceptedLate = nullptr;
  logger::Default().SetDebug(false);
  logger::Default().SetOutput(STDOUT_FILENO);
  ::close(logFd);
}

// The values fit 5 ms × 2^(n-1) capped at one second. For example, n=8 gives 640 ms, and n=9 would
// give 1280 ms, so it stays at 1000. A huge n like 1000 also stays at the cap.
TEST(Accept, BackoffGrowsFromMillisecondsToASecond) {
  using std::chrono::milliseconds;
  EXPECT_EQ(AcceptBackoff(1), milliseconds(5));
  EXPECT_EQ(AcceptBackoff(2), milliseconds(10));
  EXPECT_EQ(AcceptBackoff(5), milliseconds(80));
  EXPECT_EQ(AcceptBackoff(8), milliseconds(640));
  EXPECT_EQ(AcceptBackoff(9), milliseconds(1000));
  EXPECT_EQ(AcceptBackoff(1000), milliseconds(1000));
}

}  // namespace
}  // namespace fg::relay
