// Load generator and sink of the UDP relay benchmark (bench/udp_relay.py).
//
//   udp_relay_load sink --bind IP:PORT [--echo] [--seconds N]
//       Counts the datagrams arriving at IP:PORT (recvmmsg); with --echo sends each back to its
//       source. Ends 1 s after the last datagram (or after N seconds, default 60) and prints one
//       JSON line: datagrams, bytes, and the span between the first and the last datagram.
//
//   udp_relay_load send --to IP:PORT [--from IP] [--flows F] [--size S] [--seconds N] [--name NAME]
//                       [--rate R] [--echo]
//       Opens F flows (one socket each, connected to IP:PORT). Each first sends a QUIC version 1
//       Initial packet whose ClientHello names NAME (so that the relay routes the flow), waits
//       200 ms, then the flows in turn send S-byte datagrams (sendmmsg) for N seconds: R datagrams
//       per second in all, paced every millisecond, or with R = 0 as fast as the sockets take them. With --echo a second thread counts the datagrams coming back. Prints one
//       JSON line: datagrams and bytes sent (and received), and the seconds spent.
//
// Traffic goes only where --to points; every loop is bounded in time.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "../tests/unit/inspect/hello_builder.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr unsigned kBatch = 32;

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "udp_relay_load: %s\n", why.c_str());
  std::exit(2);
}

sockaddr_in parseAddress(std::string_view text, bool needPort) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  std::string host(text);
  const size_t colon = text.rfind(':');
  if (colon != std::string_view::npos) {
    host = std::string(text.substr(0, colon));
    sa.sin_port = htons(static_cast<uint16_t>(std::atoi(std::string(text.substr(colon + 1)).c_str())));
  } else if (needPort) {
    die("address without port: " + std::string(text));
  }
  if (::inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1) die("not an IPv4 address: " + host);
  return sa;
}

struct Options {
  std::string mode, bind, to, from, name = "bench.example";
  unsigned flows = 4;
  size_t size = 1200;
  double seconds = 5;
  double rate = 0;
  bool echo = false;
};

Options parse(int argc, char** argv) {
  if (argc < 2) die("usage: udp_relay_load sink|send [options] (see the comment at the top of the source)");
  Options o;
  o.mode = argv[1];
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) die("missing value of " + a);
      return argv[++i];
    };
    if (a == "--bind") o.bind = value();
    else if (a == "--to") o.to = value();
    else if (a == "--from") o.from = value();
    else if (a == "--name") o.name = value();
    else if (a == "--flows") o.flows = static_cast<unsigned>(std::atoi(value().c_str()));
    else if (a == "--size") o.size = static_cast<size_t>(std::atol(value().c_str()));
    else if (a == "--seconds") o.seconds = std::atof(value().c_str());
    else if (a == "--rate") o.rate = std::atof(value().c_str());
    else if (a == "--echo") o.echo = true;
    else die("unknown option " + a);
  }
  if (o.flows < 1 || o.flows > 1024) die("--flows must be in 1..1024");
  if (o.size < 1 || o.size > 65507) die("--size must be in 1..65507");
  if (!(o.seconds > 0 && o.seconds <= 600)) die("--seconds must be in (0, 600]");
  if (!(o.rate >= 0 && o.rate <= 1e8)) die("--rate must be in [0, 1e8]");
  return o;
}

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

int sink(const Options& o) {
  const sockaddr_in at = parseAddress(o.bind, true);
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  const int big = 8 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) die(std::string("bind: ") + std::strerror(errno));
  std::fprintf(stderr, "udp_relay_load: sink ready\n");
  std::vector<uint8_t> data(kBatch * 65536);
  sockaddr_in from[kBatch];
  iovec iov[kBatch];
  mmsghdr msgs[kBatch];
  uint64_t datagrams = 0, bytes = 0;
  Clock::time_point first{}, last{};
  const auto start = Clock::now();
  while (since(start) < o.seconds) {
    if (datagrams > 0 && since(last) > 1.0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    for (unsigned i = 0; i < kBatch; ++i) {
      iov[i] = iovec{data.data() + i * 65536, 65536};
      msgs[i] = mmsghdr{};
      msgs[i].msg_hdr.msg_name = &from[i];
      msgs[i].msg_hdr.msg_namelen = sizeof from[i];
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    const int n = ::recvmmsg(fd, msgs, kBatch, MSG_DONTWAIT, nullptr);
    if (n <= 0) continue;
    const auto now = Clock::now();
    if (datagrams == 0) first = now;
    last = now;
    for (int i = 0; i < n; ++i) {
      ++datagrams;
      bytes += msgs[i].msg_len;
      iov[i].iov_len = msgs[i].msg_len;
    }
    if (o.echo) ::sendmmsg(fd, msgs, static_cast<unsigned>(n), MSG_DONTWAIT);
  }
  std::printf("{\"datagrams\": %llu, \"bytes\": %llu, \"span\": %.6f}\n", static_cast<unsigned long long>(datagrams),
              static_cast<unsigned long long>(bytes), datagrams ? std::chrono::duration<double>(last - first).count() : 0.0);
  return 0;
}

int send(const Options& o) {
  using namespace fg::inspect::testing;
  const sockaddr_in to = parseAddress(o.to, true);
  std::vector<int> fds;
  std::mt19937_64 rng(std::random_device{}());
  for (unsigned f = 0; f < o.flows; ++f) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    const int big = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
    if (!o.from.empty()) {
      const sockaddr_in local = parseAddress(o.from, false);
      if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) die(std::string("bind: ") + std::strerror(errno));
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) die(std::string("connect: ") + std::strerror(errno));
    InitialOptions io;
    io.dcid.resize(8);
    for (auto& b : io.dcid) b = static_cast<uint8_t>(rng());
    const Bytes hello = Initial(CryptoFrame(0, ClientHelloFor(o.name)), io);
    if (::send(fd, hello.data(), hello.size(), 0) < 0) die(std::string("send: ") + std::strerror(errno));
    fds.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  std::atomic<bool> stop{false};
  std::atomic<uint64_t> gotDatagrams{0}, gotBytes{0};
  std::thread receiver;
  if (o.echo) {
    receiver = std::thread([&] {
      std::vector<uint8_t> data(kBatch * 65536);
      iovec iov[kBatch];
      mmsghdr msgs[kBatch];
      std::vector<pollfd> ps;
      for (int fd : fds) ps.push_back(pollfd{fd, POLLIN, 0});
      const auto until = Clock::now() + std::chrono::duration<double>(o.seconds + 2);
      while (Clock::now() < until) {
        if (stop && ::poll(ps.data(), ps.size(), 0) <= 0) break;
        if (::poll(ps.data(), ps.size(), 100) <= 0) continue;
        for (const pollfd& p : ps) {
          if (!(p.revents & POLLIN)) continue;
          for (unsigned i = 0; i < kBatch; ++i) {
            iov[i] = iovec{data.data() + i * 65536, 65536};
            msgs[i] = mmsghdr{};
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
          }
          const int n = ::recvmmsg(p.fd, msgs, kBatch, MSG_DONTWAIT, nullptr);
          for (int i = 0; i < n; ++i) {
            gotDatagrams.fetch_add(1, std::memory_order_relaxed);
            gotBytes.fetch_add(msgs[i].msg_len, std::memory_order_relaxed);
          }
        }
      }
    });
  }

  std::vector<uint8_t> payload(o.size);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7 + 1);
  payload[0] = 0x40;  // a short-header packet, as a QUIC connection sends after its handshake
  iovec iov{payload.data(), payload.size()};
  mmsghdr msgs[kBatch];
  for (auto& m : msgs) {
    m = mmsghdr{};
    m.msg_hdr.msg_iov = &iov;
    m.msg_hdr.msg_iovlen = 1;
  }
  uint64_t sent = 0;
  const auto start = Clock::now();
  std::vector<pollfd> ps;
  for (int fd : fds) ps.push_back(pollfd{fd, POLLOUT, 0});
  size_t next = 0;  // the flow whose turn it is
  while (since(start) < o.seconds) {
    // Datagrams due by now: all that fit when unpaced, else the rate's share of the time so far.
    uint64_t due = o.rate > 0 ? static_cast<uint64_t>(o.rate * since(start)) - std::min<uint64_t>(sent, static_cast<uint64_t>(o.rate * since(start)))
                              : static_cast<uint64_t>(kBatch) * fds.size();
    if (due == 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(1000));
      continue;
    }
    bool blocked = true;
    for (size_t k = 0; k < fds.size() && due > 0; ++k) {
      const int fd = fds[next];
      next = (next + 1) % fds.size();
      const unsigned n = static_cast<unsigned>(std::min<uint64_t>(due, kBatch));
      const int r = ::sendmmsg(fd, msgs, n, MSG_DONTWAIT);
      if (r > 0) {
        sent += static_cast<uint64_t>(r);
        due -= static_cast<uint64_t>(r);
        blocked = false;
      }
    }
    if (blocked) ::poll(ps.data(), ps.size(), 10);
  }
  const double spent = since(start);
  stop = true;
  if (receiver.joinable()) receiver.join();
  for (int fd : fds) ::close(fd);
  std::printf("{\"sent\": %llu, \"sent_bytes\": %llu, \"received\": %llu, \"received_bytes\": %llu, \"seconds\": %.6f}\n",
              static_cast<unsigned long long>(sent), static_cast<unsigned long long>(sent * o.size),
              static_cast<unsigned long long>(gotDatagrams.load()), static_cast<unsigned long long>(gotBytes.load()), spent);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  if (o.mode == "sink") return sink(o);
  if (o.mode == "send") return send(o);
  die("unknown mode " + o.mode);
}
