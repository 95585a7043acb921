// Load generator and upstream server of the data-plane benchmark (bench/relay_bench.py).
//
// Every client mode opens TCP connections that start with a real TLS ClientHello record naming
// a server (--sni), as a browser's would, so that a relay routing by server name can route them;
// what follows the hello is plain bytes. Results are one JSON line on standard output.
//
//   loadgen server --listen IP:PORT=MODE [...] [--threads N] [--reply BYTES]
//       MODE sink:  read and discard everything until the peer closes.
//       MODE close: read the hello record, answer --reply bytes ("FG <peer ip>:<port>" padded), close.
//       MODE wait:  read the hello record, answer the same way, close after the peer has closed.
//       MODE idle:  read the hello record, answer one byte, then hold the connection.
//     Prints READY once listening; SIGUSR1 prints the counters as JSON, SIGTERM/SIGINT print and exit.
//   Every client mode takes --bind IP: the source address (the port is left to connect()).
//   loadgen bulk --connect IP:PORT --sni NAME --seconds S
//       One connection: the hello, then bytes as fast as the path takes them for S seconds.
//   loadgen rate --connect IP:PORT --sni NAME --seconds S --concurrency C [--max N] [--reply B]
//       Short connections, C at a time: hello, read the answer to its end, close. Latency per
//       connection from the start of connect to the end of the answer.
//   loadgen idle --connect IP:PORT --sni NAME --count N [--open C] [--seconds S] [--hold S]
//       Opens N connections (C connecting at a time), each answered with one byte by an idle
//       upstream; prints a JSON line, holds them until standard input has a line or ends (at most
//       --hold seconds), then aborts them all and prints the final line.
//   loadgen reuse --connect IP:PORT [--connect2 IP:PORT] --bind IP --ports A-B --seconds S
//                 --concurrency C --sni NAME[,NAME2] [--gap-ms G] [--close server|client|abort|mix]
//       Short connections from explicit source ports cycling through A-B; a port comes back no
//       sooner than G ms after its previous connection ended. How each connection ends:
//         server: the upstream closes after its answer (a "close" upstream: --connect, first --sni);
//         client: the client closes first after the answer (a "wait" upstream: --connect2, second
//                 --sni; the client's own TIME_WAIT needs net.ipv4.tcp_tw_reuse=1 to come back);
//         abort:  the client resets after the answer (like client);  mix: the three in turn.
//
// Failure classes (client side): refused, connect_timeout, connect_error, reset, reset_after_reply,
// closed_no_reply, short_reply, reply_timeout, wrong_reply, wrong_source, client_port_busy.
// Every loop is bounded by --seconds and a per-connection --timeout-ms.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using u64 = uint64_t;

// Monotonic nanoseconds, used for every deadline and latency here, so changes to the wall clock do
// not move them.
u64 nowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return u64(ts.tv_sec) * 1'000'000'000ull + u64(ts.tv_nsec);
}

// Exit status 2 keeps usage and setup errors apart from the status 1 of a failed bulk run.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "loadgen: %s\n", what.c_str());
  std::exit(2);
}

// Lifts the soft descriptor limit to the hard one so that the idle and rate modes can hold many
// sockets; a failure is ignored and the old limit stays.
void raiseFdLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}

sockaddr_in parseAddr(std::string_view text, bool needPort = true) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  std::string host(text);
  std::string port;
  if (const auto c = text.rfind(':'); c != std::string_view::npos) {
    host = std::string(text.substr(0, c));
    port = std::string(text.substr(c + 1));
  } else if (needPort) {
    die("address without port: " + std::string(text));
  }
  if (inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) die("not an IPv4 address: " + host);
  if (!port.empty()) {
    char* end = nullptr;
    const long p = std::strtol(port.c_str(), &end, 10);
    // Rejects trailing text such as "80x" and values outside 0 to 65535.
    if (!end || *end || p < 0 || p > 65535) die("bad port: " + port);
    a.sin_port = htons(uint16_t(p));
  }
  return a;
}

// The same "ip:port" text is written into the upstream's answer and recomputed by the client to
// check it, so both sides must format it identically.
std::string addrText(const sockaddr_in& a) {
  char ip[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
  return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
}

// Errors from setsockopt are ignored; a failed option shows up later as a bind or connect failure.
void setInt(int fd, int level, int name, int v) { setsockopt(fd, level, name, &v, sizeof v); }

// Binds the client's source address before connecting: an explicit port (reuse mode) may be taken
// again although this client's own TIME_WAIT holds it; port 0 leaves the port to connect().
bool bindSource(int fd, sockaddr_in addr, int port) {
  // With port 0 the kernel picks the port at connect() time instead of at bind().
  if (port) setInt(fd, SOL_SOCKET, SO_REUSEADDR, 1);
  else setInt(fd, SOL_IP, IP_BIND_ADDRESS_NO_PORT, 1);
  addr.sin_port = htons(uint16_t(port));
  return bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
}

// A zero linger time makes close() reset the connection instead of closing it in order, so the
// socket does not enter TIME_WAIT. This is used for aborts and failed attempts.
void abortClose(int fd) {
  const linger l{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close(fd);
}

// ---------------------------------------------------------------------------------------------
// A TLS 1.3-style ClientHello record (TLS 1.0 record version, as browsers send it) with the usual
// extensions, so that any server-name router parses it.

void put8(std::string& s, unsigned v) { s.push_back(char(v & 0xff)); }
// All multi-byte fields are written big-endian.
void put16(std::string& s, unsigned v) { put8(s, v >> 8); put8(s, v); }
void put24(std::string& s, unsigned v) { put8(s, v >> 16); put16(s, v); }
// Each extension is its 16-bit type, its 16-bit body length, then the body.
void putExt(std::string& s, unsigned type, const std::string& body) { put16(s, type); put16(s, unsigned(body.size())); s += body; }

// The body is built first. It is then wrapped in a handshake header (type 1, 24-bit length) and a
// record header (type 22, version 0x0301, 16-bit length). The generator is a fixed linear
// congruential step taking the top byte, so one seed always yields the same bytes.
std::string clientHello(const std::string& sni, uint32_t seed) {
  auto rnd = [&seed] { seed = seed * 1664525u + 1013904223u; return uint8_t(seed >> 24); };
  std::string b;
  // Version field, then 32 random bytes, then a 32-byte session ID from the same generator.
  put16(b, 0x0303);
  for (int i = 0; i < 32; ++i) put8(b, rnd());
  put8(b, 32);
  for (int i = 0; i < 32; ++i) put8(b, rnd());
  const unsigned suites[] = {0x1301, 0x1302, 0x1303, 0xc02b, 0xc02f, 0xc02c, 0xc030, 0xcca9,
                             0xcca8, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
  // The length is in bytes: 15 suites of two bytes give 30.
  put16(b, unsigned(sizeof suites / sizeof suites[0] * 2));
  for (unsigned s : suites) put16(b, s);
  // One compression method, value 0.
  put8(b, 1);
  put8(b, 0);
  std::string ext;
  {
    // One name entry of type 0 with its 16-bit length, and the list prefixed by its own 16-bit
    // length. For example, a 9-byte name gives a 12-byte list and a 14-byte extension body.
    std::string e, list;
    put8(list, 0);
    put16(list, unsigned(sni.size()));
    list += sni;
    put16(e, unsigned(list.size()));
    e += list;
    putExt(ext, 0x0000, e);
  }
  putExt(ext, 0x0017, "");
  putExt(ext, 0xff01, std::string(1, '\0'));
  {
    std::string e;
    // Length 6 covers the three 16-bit entries that follow.
    put16(e, 6);
    put16(e, 0x001d);
    put16(e, 0x0017);
    put16(e, 0x0018);
    putExt(ext, 0x000a, e);
  }
  putExt(ext, 0x000b, std::string("\x01\x00", 2));
  putExt(ext, 0x0023, "");
  {
    std::string e, l;
    // Two names, each with a one-byte length: 1 + 2 + 1 + 8 gives a 12-byte list.
    put8(l, 2);
    l += "h2";
    put8(l, 8);
    l += "http/1.1";
    put16(e, unsigned(l.size()));
    e += l;
    putExt(ext, 0x0010, e);
  }
  putExt(ext, 0x0005, std::string("\x01\x00\x00\x00\x00", 5));
  {
    std::string e;
    const unsigned algs[] = {0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601};
    put16(e, unsigned(sizeof algs / sizeof algs[0] * 2));
    for (unsigned a : algs) put16(e, a);
    putExt(ext, 0x000d, e);
  }
  {
    std::string e, share;
    // One share: a 16-bit group code, a 16-bit length of 32, and 32 bytes from the generator.
    put16(share, 0x001d);
    put16(share, 32);
    for (int i = 0; i < 32; ++i) put8(share, rnd());
    put16(e, unsigned(share.size()));
    e += share;
    putExt(ext, 0x0033, e);
  }
  putExt(ext, 0x002d, std::string("\x01\x01", 2));
  putExt(ext, 0x002b, std::string("\x04\x03\x04\x03\x03", 5));
  // The extensions block gets its total length only after every extension has been appended.
  put16(b, unsigned(ext.size()));
  b += ext;
  std::string hs;
  put8(hs, 1);
  put24(hs, unsigned(b.size()));
  hs += b;
  std::string rec;
  put8(rec, 22);
  put16(rec, 0x0301);
  put16(rec, unsigned(hs.size()));
  rec += hs;
  return rec;
}

// The answer of a close/wait upstream: "FG <peer>" padded with dots to `size` bytes, ending in LF.
std::string answerFor(const sockaddr_in& peer, size_t size) {
  std::string s = "FG " + addrText(peer);
  if (size < s.size() + 1) size = s.size() + 1;
  s.resize(size - 1, '.');
  s.push_back('\n');
  return s;
}

// ---------------------------------------------------------------------------------------------
// Command line

struct Args {
  // Defaults: ports 40000-41999, close mode mix, a 1100 ms port cooldown, and 32-byte answers.
  std::string mode;
  std::vector<std::string> listen;
  std::string connect, connect2, bind, sni, ports = "40000-41999", close = "mix";
  double seconds = 5, hold = 600;
  int threads = 1, concurrency = 64, count = 1000, open = 256, timeoutMs = 5000, gapMs = 1100;
  long max = 0;
  size_t reply = 32;
};

// val() consumes the next argument. atoi turns text that is not a number into 0, which the
// std::max calls then raise to their floor; "--threads x" gives 1. --max is not clamped, and any
// value of 0 or below means no cap.
Args parseArgs(int argc, char** argv) {
  if (argc < 2) die("usage: loadgen server|bulk|rate|idle|reuse [options] (see the top of bench/loadgen.cpp)");
  Args a;
  a.mode = argv[1];
  for (int i = 2; i < argc; ++i) {
    std::string k = argv[i];
    auto val = [&]() -> std::string {
      if (i + 1 >= argc) die("missing value for " + k);
      return argv[++i];
    };
    if (k == "--listen") a.listen.push_back(val());
    else if (k == "--connect") a.connect = val();
    else if (k == "--connect2") a.connect2 = val();
    else if (k == "--bind") a.bind = val();
    else if (k == "--sni") a.sni = val();
    else if (k == "--ports") a.ports = val();
    else if (k == "--close") a.close = val();
    else if (k == "--seconds") a.seconds = std::atof(val().c_str());
    else if (k == "--hold") a.hold = std::atof(val().c_str());
    else if (k == "--threads") a.threads = std::max(1, std::atoi(val().c_str()));
    else if (k == "--concurrency") a.concurrency = std::max(1, std::atoi(val().c_str()));
    else if (k == "--count") a.count = std::max(0, std::atoi(val().c_str()));
    else if (k == "--open") a.open = std::max(1, std::atoi(val().c_str()));
    else if (k == "--timeout-ms") a.timeoutMs = std::max(1, std::atoi(val().c_str()));
    else if (k == "--gap-ms") a.gapMs = std::max(0, std::atoi(val().c_str()));
    else if (k == "--max") a.max = std::atol(val().c_str());
    else if (k == "--reply") a.reply = size_t(std::max(1, std::atoi(val().c_str())));
    else die("unknown option " + k);
  }
  // Both bounds are checked so that later conversions of seconds to nanoseconds and milliseconds
  // stay in range.
  if (a.seconds <= 0 || a.seconds > 3600) die("--seconds must be in (0, 3600]");
  if (a.hold < 0 || a.hold > 3600) die("--hold must be in [0, 3600]");
  return a;
}

// ---------------------------------------------------------------------------------------------
// Server

enum class SMode { Sink, Close, Wait, Idle };

// One plan per --listen option, shared by every server thread. The counters are atomic because
// several threads update them; relaxed order is enough because they are only read for reports.
struct ListenPlan {
  sockaddr_in addr{};
  SMode mode = SMode::Sink;
  std::string text;
  std::atomic<u64> accepted{0}, answered{0}, bytes{0}, badHello{0};
};

// epoll's data.ptr points at either an SListen or an SConn, each starting with this base; the
// listener flag tells which one to static_cast to.
struct EpollItem {
  bool listener = false;
};

struct SListen : EpollItem {
  int fd = -1;
  ListenPlan* plan = nullptr;
};

// hdr keeps the first five bytes of the hello; body bytes go to the thread's scratch buffer and
// are dropped. need is 5 until the header is read and then 5 plus the record length. out and off
// are the answer and how much of it has been sent.
struct SConn : EpollItem {
  int fd = -1;
  ListenPlan* plan = nullptr;
  sockaddr_in peer{};
  uint8_t hdr[5] = {};
  size_t got = 0, need = 5;  // hello bytes read / record size once the header is known
  std::string out;
  size_t off = 0;
  bool helloDone = false, answered = false;
};

// SO_REUSEPORT lets every server thread bind its own socket to the same address, and the kernel
// spreads new connections among them.
int listenSocket(const sockaddr_in& a) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) die(std::string("socket: ") + strerror(errno));
  setInt(fd, SOL_SOCKET, SO_REUSEADDR, 1);
  setInt(fd, SOL_SOCKET, SO_REUSEPORT, 1);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0)
    die("bind " + addrText(a) + ": " + strerror(errno));
  if (listen(fd, 4096) != 0) die(std::string("listen: ") + strerror(errno));
  return fd;
}

// One epoll instance per thread. Listeners are owned by ls, and connections are allocated with new
// and freed only by finish. The thread never returns; the process ends through _Exit in runServer.
void serverThread(std::vector<ListenPlan*> plans, size_t replySize) {
  const int ep = epoll_create1(EPOLL_CLOEXEC);
  std::vector<std::unique_ptr<SListen>> ls;
  for (ListenPlan* s : plans) {
    auto l = std::make_unique<SListen>();
    l->listener = true;
    l->fd = listenSocket(s->addr);
    l->plan = s;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = l.get();
    epoll_ctl(ep, EPOLL_CTL_ADD, l->fd, &ev);
    ls.push_back(std::move(l));
  }
  std::vector<char> buf(1 << 20);
  std::vector<epoll_event> evs(256);
  // Deletes c, so no caller may touch the connection after finish, and tryWrite returns false
  // whenever it has called it.
  auto finish = [&](SConn* c) {
    epoll_ctl(ep, EPOLL_CTL_DEL, c->fd, nullptr);
    close(c->fd);
    delete c;
  };
  // Sends as much of out as the socket takes. On EAGAIN it also waits for EPOLLOUT. Any other
  // failure closes the connection. Once everything is sent, the answer is counted once and
  // EPOLLOUT is dropped, so a level-triggered writable socket stops waking the loop. A close
  // upstream then closes; wait and idle upstreams keep reading until the peer closes.
  auto tryWrite = [&](SConn* c) -> bool {  // false: the connection is gone
    while (c->off < c->out.size()) {
      const ssize_t n = send(c->fd, c->out.data() + c->off, c->out.size() - c->off, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        c->off += size_t(n);
        continue;
      }
      if (n < 0 && errno == EAGAIN) {
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLOUT;
        ev.data.ptr = c;
        epoll_ctl(ep, EPOLL_CTL_MOD, c->fd, &ev);
        return true;
      }
      finish(c);
      return false;
    }
    if (!c->answered) {
      c->answered = true;
      c->plan->answered.fetch_add(1, std::memory_order_relaxed);
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.ptr = c;
      epoll_ctl(ep, EPOLL_CTL_MOD, c->fd, &ev);
    }
    if (c->plan->mode == SMode::Close) {
      finish(c);
      return false;
    }
    return true;
  };
  for (;;) {
    // An infinite wait is fine because every connection's end arrives as an event.
    const int n = epoll_wait(ep, evs.data(), int(evs.size()), -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      die(std::string("epoll_wait: ") + strerror(errno));
    }
    for (int i = 0; i < n; ++i) {
      auto* item = static_cast<EpollItem*>(evs[i].data.ptr);
      if (item->listener) {
        auto* l = static_cast<SListen*>(item);
        // At most 64 accepts per wakeup so one busy listener cannot starve the others; the rest
        // stay queued and the level-triggered EPOLLIN reports them again.
        for (int k = 0; k < 64; ++k) {
          sockaddr_in peer{};
          socklen_t len = sizeof peer;
          const int fd = accept4(l->fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (fd < 0) break;
          l->plan->accepted.fetch_add(1, std::memory_order_relaxed);
          auto* c = new SConn;
          c->fd = fd;
          c->plan = l->plan;
          c->peer = peer;
          epoll_event ev{};
          ev.events = EPOLLIN;
          ev.data.ptr = c;
          epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
        }
        continue;
      }
      auto* c = static_cast<SConn*>(item);
      // A pending answer is pushed first; if that closed the connection, the read part is skipped.
      if (evs[i].events & EPOLLOUT) {
        if (!tryWrite(c)) continue;
      }
      if (!(evs[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR))) continue;
      if (c->plan->mode == SMode::Sink || c->helloDone) {
        // Discard whatever comes; the peer's close ends the connection.
        bool gone = false;
        // At most 16 reads per event so one fast sender cannot hold the thread. On Linux TCP,
        // MSG_TRUNC drops the bytes without copying them, and the count still feeds the byte
        // counter.
        for (int k = 0; k < 16; ++k) {
          const ssize_t r = recv(c->fd, buf.data(), buf.size(), MSG_DONTWAIT | MSG_TRUNC);
          if (r > 0) {
            c->plan->bytes.fetch_add(u64(r), std::memory_order_relaxed);
            continue;
          }
          if (r < 0 && errno == EAGAIN) break;
          // A zero read (the peer closed) or an error ends the connection; for a wait upstream
          // this is the "close after the peer has closed".
          finish(c);
          gone = true;
          break;
        }
        (void)gone;
        continue;
      }
      // Read exactly the hello record, no further.
      bool gone = false;
      while (!c->helloDone) {
        // Never asks for more than the rest of the record, so bytes after the hello stay in the
        // socket for the discard loop. Header bytes go into hdr and body bytes into the scratch
        // buffer.
        const size_t want = c->need - c->got;
        const ssize_t r = recv(c->fd, c->got < 5 ? reinterpret_cast<char*>(c->hdr) + c->got : buf.data(), want,
                               MSG_DONTWAIT);
        if (r > 0) {
          c->got += size_t(r);
          if (c->got == 5 && c->need == 5) {
            // Anything but record type 22 is counted as a bad hello and closed without an answer.
            if (c->hdr[0] != 22) {
              c->plan->badHello.fetch_add(1, std::memory_order_relaxed);
              finish(c);
              gone = true;
              break;
            }
            // For example, header bytes 3 and 4 of 2 and 0 give need = 5 + 512 = 517.
            c->need = 5 + ((size_t(c->hdr[3]) << 8) | c->hdr[4]);
          }
          // A zero-length record is complete at the header.
          if (c->got == c->need) c->helloDone = true;
          continue;
        }
        if (r < 0 && errno == EAGAIN) break;
        finish(c);
        gone = true;
        break;
      }
      if (gone || !c->helloDone) continue;
      // An idle upstream answers exactly one byte, which the idle client requires; the others get
      // the padded answer of replySize bytes.
      c->out = c->plan->mode == SMode::Idle ? std::string("R") : answerFor(c->peer, replySize);
      tryWrite(c);
    }
  }
}

// Owned for the whole process because the detached server threads hold raw pointers into these
// plans.
std::vector<std::unique_ptr<ListenPlan>> gPlans;

// Each counter is loaded on its own while the threads run, so one line is a snapshot whose fields
// need not agree with each other exactly.
std::string serverStats() {
  std::string s = "{\"listeners\":[";
  for (size_t i = 0; i < gPlans.size(); ++i) {
    const auto& l = *gPlans[i];
    char line[256];
    std::snprintf(line, sizeof line, "%s{\"listen\":\"%s\",\"accepted\":%llu,\"answered\":%llu,\"bytes\":%llu,\"bad_hello\":%llu}",
                  i ? "," : "", l.text.c_str(), (unsigned long long)l.accepted.load(),
                  (unsigned long long)l.answered.load(), (unsigned long long)l.bytes.load(),
                  (unsigned long long)l.badHello.load());
    s += line;
  }
  return s + "]}";
}

// Each listen option becomes a plan; a bad mode or address ends the program before anything
// starts.
int runServer(const Args& a) {
  if (a.listen.empty()) die("server needs --listen IP:PORT=MODE");
  for (const std::string& l : a.listen) {
    const auto eq = l.find('=');
    if (eq == std::string::npos) die("--listen wants IP:PORT=MODE: " + l);
    auto plan = std::make_unique<ListenPlan>();
    plan->addr = parseAddr(l.substr(0, eq));
    plan->text = l;
    const std::string m = l.substr(eq + 1);
    if (m == "sink") plan->mode = SMode::Sink;
    else if (m == "close") plan->mode = SMode::Close;
    else if (m == "wait") plan->mode = SMode::Wait;
    else if (m == "idle") plan->mode = SMode::Idle;
    else die("unknown server mode " + m);
    gPlans.push_back(std::move(plan));
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR1);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  // Blocked before the threads start so they inherit the mask, and only the sigwait below receives
  // these signals.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
  // Bind once here so that a bad address fails before READY; the threads bind their own sockets.
  for (auto& s : gPlans) close(listenSocket(s->addr));
  std::vector<ListenPlan*> raw;
  for (auto& s : gPlans) raw.push_back(s.get());
  // Every thread gets every plan, so with N threads each address has N listening sockets.
  for (int t = 0; t < a.threads; ++t) std::thread(serverThread, raw, a.reply).detach();
  ::usleep(100000);
  // Printed after a fixed 100 ms pause rather than after each thread confirms it is listening; a
  // bind failure inside a thread still ends the whole process.
  std::printf("READY\n");
  std::fflush(stdout);
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    std::printf("%s\n", serverStats().c_str());
    std::fflush(stdout);
    // _Exit skips destructors and exit handlers, so the detached threads and their sockets are
    // simply dropped; SIGUSR1 only prints and waits again.
    if (sig != SIGUSR1) std::_Exit(0);
  }
}

// ---------------------------------------------------------------------------------------------
// Client side

struct Stats {
  // samePort counts answers whose reported peer was the client's own address and port.
  u64 started = 0, ok = 0, samePort = 0;
  std::map<std::string, u64> failures;
  std::vector<uint32_t> latUs;
  std::vector<std::string> samples;  // the first failures, for the report
  std::vector<u64> failPerSecond;
  // Counts the class, keeps the first 40 samples, and adds one to the bucket of the whole second
  // since the start: a failure at 2.7 s goes to index 2.
  void fail(const std::string& cls, const std::string& detail, double at) {
    ++failures[cls];
    if (samples.size() < 40) samples.push_back(cls + " " + detail + " t=" + std::to_string(int(at * 1000)) + "ms");
    const size_t s = size_t(at);
    if (failPerSecond.size() <= s) failPerSecond.resize(s + 1, 0);
    ++failPerSecond[s];
  }
  // Samples stay capped at 40 in total, taken in thread order.
  void merge(const Stats& o) {
    started += o.started;
    ok += o.ok;
    samePort += o.samePort;
    for (const auto& [k, v] : o.failures) failures[k] += v;
    latUs.insert(latUs.end(), o.latUs.begin(), o.latUs.end());
    for (const auto& s : o.samples)
      if (samples.size() < 40) samples.push_back(s);
    if (failPerSecond.size() < o.failPerSecond.size()) failPerSecond.resize(o.failPerSecond.size(), 0);
    for (size_t i = 0; i < o.failPerSecond.size(); ++i) failPerSecond[i] += o.failPerSecond[i];
  }
  // client_port_busy is listed among the classes but left out of the failure count.
  u64 failed() const {
    u64 n = 0;
    for (const auto& [k, v] : failures)
      if (k != "client_port_busy") n += v;
    return n;
  }
};

// Control characters are dropped instead of escaped.
std::string jsonEscape(const std::string& s) {
  std::string o;
  for (char c : s) {
    if (c == '"' || c == '\\') o.push_back('\\');
    if (static_cast<unsigned char>(c) < 0x20) continue;
    o.push_back(c);
  }
  return o;
}

// Sorts latUs in place. pct takes index floor(p × n) capped at the last sample: with 10 samples
// p50 is index 5 and p99 index 9, the maximum. conn_per_s counts only ok connections. extra must
// begin with a comma.
std::string statsJson(Stats& st, double seconds, const std::string& extra) {
  std::sort(st.latUs.begin(), st.latUs.end());
  auto pct = [&](double p) -> double {
    if (st.latUs.empty()) return 0;
    const size_t i = std::min(st.latUs.size() - 1, size_t(p * double(st.latUs.size())));
    return st.latUs[i] / 1000.0;
  };
  std::string s = "{";
  char b[512];
  std::snprintf(b, sizeof b,
                "\"started\":%llu,\"ok\":%llu,\"failed\":%llu,\"seconds\":%.3f,\"conn_per_s\":%.1f,"
                "\"p50_ms\":%.3f,\"p90_ms\":%.3f,\"p99_ms\":%.3f,\"max_ms\":%.3f,\"same_port\":%llu",
                (unsigned long long)st.started, (unsigned long long)st.ok, (unsigned long long)st.failed(), seconds,
                seconds > 0 ? double(st.ok) / seconds : 0.0, pct(0.50), pct(0.90), pct(0.99),
                st.latUs.empty() ? 0.0 : st.latUs.back() / 1000.0, (unsigned long long)st.samePort);
  s += b;
  s += ",\"classes\":{";
  bool first = true;
  for (const auto& [k, v] : st.failures) {
    s += (first ? "\"" : ",\"") + k + "\":" + std::to_string(v);
    first = false;
  }
  s += "},\"fail_per_second\":[";
  for (size_t i = 0; i < st.failPerSecond.size(); ++i) s += (i ? "," : "") + std::to_string(st.failPerSecond[i]);
  s += "],\"samples\":[";
  for (size_t i = 0; i < st.samples.size(); ++i) s += (i ? ",\"" : "\"") + jsonEscape(st.samples[i]) + "\"";
  s += "]" + extra + "}";
  return s;
}

// connected splits timeouts into connect and reply cases. An unlisted errno counts as a reset on a
// connected socket and as a connect error otherwise.
std::string errnoClass(int e, bool connected) {
  switch (e) {
    case ECONNREFUSED: return "refused";
    case ECONNRESET:
    case EPIPE: return "reset";
    case ETIMEDOUT: return connected ? "reply_timeout" : "connect_timeout";
    case EADDRINUSE:
    case EADDRNOTAVAIL: return "client_port_busy";
    default: return connected ? "reset" : "connect_error";
  }
}

// Shared source-port allocator of the reuse mode.
struct PortPool {
  // Index i stands for port first + i; busy marks ports in use and freeAt the earliest reuse time.
  // All client threads share one pool behind the mutex.
  int first = 0, last = -1;
  int gapMs = 0;
  std::mutex mu;
  std::vector<char> busy;
  std::vector<u64> freeAt;  // when the port may be used again
  size_t next = 0;
  void init(const std::string& range, int gap) {
    if (std::sscanf(range.c_str(), "%d-%d", &first, &last) != 2 || first < 1 || last > 65535 || first > last)
      die("--ports wants A-B");
    gapMs = gap;
    busy.assign(size_t(last - first + 1), 0);
    freeAt.assign(busy.size(), 0);
  }
  // Searches round-robin from just past the last port handed out, so ports cycle through the range
  // instead of the lowest being reused. Ports that are busy or still cooling down are skipped. 0
  // can never be a valid port because init requires first of at least 1.
  int take(u64 now) {  // 0: none free right now
    std::lock_guard<std::mutex> g(mu);
    for (size_t k = 0; k < busy.size(); ++k) {
      const size_t i = (next + k) % busy.size();
      if (!busy[i] && freeAt[i] <= now) {
        busy[i] = 1;
        next = (i + 1) % busy.size();
        return first + int(i);
      }
    }
    return 0;
  }
  // The cooldown starts at release: with the default 1100 ms gap, a port given back at 5.0 s can
  // be taken again at 6.1 s.
  void give(int port, u64 now) {
    std::lock_guard<std::mutex> g(mu);
    const size_t i = size_t(port - first);
    busy[i] = 0;
    freeAt[i] = now + u64(gapMs) * 1'000'000ull;
  }
};

// The order matters: mix picks static_cast<CloseHow>(n % 3), so 0 is Server, 1 Client and 2 Abort.
enum class CloseHow { Server, Client, Abort };

// Shared by all client threads and only read by them, except the atomic startedTotal counter and
// the locked port pool.
struct ClientConfig {
  sockaddr_in target{}, target2{}, bindAddr{};  // target2: the client-close and abort connections
  bool doBind = false;
  std::vector<std::string> hellos;  // [0] for server-close connections, [1] for the others
  size_t reply = 32;
  int timeoutMs = 5000;
  double seconds = 5;
  long max = 0;
  int concurrency = 64;
  PortPool* ports = nullptr;
  std::string closeMode = "server";
  std::atomic<long>* startedTotal = nullptr;
  u64 t0 = 0;
};

// One connection slot; fd -1 means the slot is free, and assigning Slot{} resets it. local is
// filled by getsockname once connected.
struct Slot {
  int fd = -1;
  int port = 0;
  u64 start = 0;
  bool connected = false;
  CloseHow how = CloseHow::Server;
  std::string want;  // expected answer prefix (the peer text), known once connected
  std::string got;
  sockaddr_in local{};
};

// Short connections: the rate and reuse modes.
Stats shortConnections(const ClientConfig& cfg, u64 seq0, u64 seqStep) {
  // Each thread drives its own `concurrency` slots with its own epoll instance. seq starts at the
  // thread's index and steps by the thread count, so in mix mode thread 1 of 2 uses numbers 1, 3,
  // 5 and the close modes are spread across threads.
  Stats st;
  const int ep = epoll_create1(EPOLL_CLOEXEC);
  std::vector<Slot> slots(size_t(cfg.concurrency));
  std::vector<epoll_event> evs(256);
  // New connections start until end; the loop runs on after it only to finish those already open.
  const u64 end = cfg.t0 + u64(cfg.seconds * 1e9);
  const u64 timeout = u64(cfg.timeoutMs) * 1'000'000ull;
  u64 seq = seq0;
  char buf[4096];
  auto at = [&](u64 t) { return double(t - cfg.t0) / 1e9; };
  // A clean release closes normally and a failed one resets. Either way the source port goes back
  // to the pool and starts its cooldown.
  auto release = [&](Slot& s, bool abort, u64 now) {
    if (s.fd >= 0) {
      epoll_ctl(ep, EPOLL_CTL_DEL, s.fd, nullptr);
      if (abort) abortClose(s.fd);
      else close(s.fd);
    }
    if (s.port && cfg.ports) cfg.ports->give(s.port, now);
    s = Slot{};
  };
  // Every failure resets the socket. The port reported is the explicit one, else the kernel's
  // choice (0 if the socket never connected).
  auto failSlot = [&](Slot& s, const std::string& cls, int err, u64 now) {
    st.fail(cls, "port=" + std::to_string(s.port ? s.port : ntohs(s.local.sin_port)) +
                     (err ? " errno=" + std::string(strerrorname_np(err) ? strerrorname_np(err) : "?") : "") +
                     " got=" + std::to_string(s.got.size()),
            at(now));
    release(s, true, now);
  };
  // The answer names the address the upstream saw: the client's own address (a transparent relay),
  // and with it the client's port when the relay keeps that too.
  auto judge = [&](Slot& s) -> const char* {
    const std::string mine = addrText(s.local);
    const std::string ipPart = "FG " + mine.substr(0, mine.rfind(':') + 1);
    if (s.got.size() != cfg.reply || s.got.back() != '\n') return "wrong_reply";
    if (s.got.compare(0, ipPart.size(), ipPart) != 0) return "wrong_source";
    if (s.got.compare(0, s.want.size(), s.want) == 0 && s.got[s.want.size()] == '.') ++st.samePort;
    return nullptr;
  };
  auto startOne = [&](Slot& s, u64 now) -> bool {
    // --max caps starts across all threads through the shared atomic. false means no attempt was
    // made; true means one was counted as started, even if it failed at once.
    if (cfg.max > 0 && cfg.startedTotal->fetch_add(1) >= cfg.max) return false;
    const u64 n = seq;
    seq += seqStep;
    CloseHow how = CloseHow::Server;
    if (cfg.closeMode == "client") how = CloseHow::Client;
    else if (cfg.closeMode == "abort") how = CloseHow::Abort;
    else if (cfg.closeMode == "mix") how = static_cast<CloseHow>(n % 3);
    int port = 0;
    if (cfg.ports) {
      port = cfg.ports->take(now);
      if (!port) return false;  // every port is busy or cooling down: try again shortly
    }
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) die(std::string("socket: ") + strerror(errno));
    s.fd = fd;
    s.port = port;
    s.start = now;
    s.how = how;
    ++st.started;
    if (cfg.doBind && !bindSource(fd, cfg.bindAddr, port)) {
      failSlot(s, "client_port_busy", errno, now);
      return true;
    }
    setInt(fd, IPPROTO_TCP, TCP_NODELAY, 1);
    // target2 falls back to target when --connect2 is not given.
    const sockaddr_in& to = how == CloseHow::Server ? cfg.target : cfg.target2;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS) {
      failSlot(s, errnoClass(errno, false), errno, now);
      return true;
    }
    epoll_event ev{};
    ev.events = EPOLLOUT | EPOLLIN;
    // The slot's index is stored, not a pointer, and indexes slots on each event.
    ev.data.u64 = u64(&s - slots.data());
    epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    return true;
  };
  u64 lastScan = 0;
  for (;;) {
    u64 now = nowNs();
    const bool running = now < end;
    size_t active = 0;
    for (Slot& s : slots) {
      if (s.fd < 0 && running) {
        if (!startOne(s, now)) continue;
      }
      if (s.fd >= 0) ++active;
    }
    if (!running && active == 0) break;
    // A hard stop at end + timeout + 1 s; whatever is still open is failed below.
    if (now > end + timeout + 1'000'000'000ull) break;  // a hard stop, whatever is left
    // The 5 ms wait keeps slot refills and timeout scans running even when no events come.
    const int n = epoll_wait(ep, evs.data(), int(evs.size()), 5);
    now = nowNs();
    for (int i = 0; i < n; ++i) {
      Slot& s = slots[evs[i].data.u64];
      if (s.fd < 0) continue;
      const uint32_t e = evs[i].events;
      if (!s.connected) {
        int err = 0;
        socklen_t len = sizeof err;
        // The first event on a connecting socket settles it: SO_ERROR holds the reason for a
        // failed connect.
        getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err) {
          failSlot(s, errnoClass(err, false), err, now);
          continue;
        }
        if (!(e & EPOLLOUT) && !(e & EPOLLIN)) continue;
        s.connected = true;
        socklen_t ll = sizeof s.local;
        getsockname(s.fd, reinterpret_cast<sockaddr*>(&s.local), &ll);
        s.want = "FG " + addrText(s.local);
        const std::string& hello = cfg.hellos[s.how == CloseHow::Server ? 0 : 1];
        // The hello goes out in one send; a short write counts as a failure and is not retried.
        const ssize_t w = send(s.fd, hello.data(), hello.size(), MSG_NOSIGNAL);
        if (w != ssize_t(hello.size())) {
          failSlot(s, w < 0 ? errnoClass(errno, true) : "reset", w < 0 ? errno : 0, now);
          continue;
        }
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = evs[i].data.u64;
        // Once the hello is sent only readability matters; keeping EPOLLOUT would wake the loop on
        // every round.
        epoll_ctl(ep, EPOLL_CTL_MOD, s.fd, &ev);
        continue;
      }
      for (;;) {
        const ssize_t r = recv(s.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (r > 0) {
          s.got.append(buf, size_t(r));
          // More bytes than --reply can never be right, so it fails at once.
          if (s.got.size() > cfg.reply) {
            failSlot(s, "wrong_reply", 0, now);
            break;
          }
          // Client and abort connections end as soon as the full answer is in. Server-close
          // connections wait for the upstream's FIN, so their latency includes it.
          if (s.got.size() == cfg.reply && s.how != CloseHow::Server) {
            // The whole answer is here: the client ends the connection first.
            if (const char* bad = judge(s)) {
              failSlot(s, bad, 0, now);
              break;
            }
            // Microseconds from the start of the attempt, which was set before the socket was
            // made.
            st.latUs.push_back(uint32_t((now - s.start) / 1000));
            ++st.ok;
            release(s, s.how == CloseHow::Abort, now);
            break;
          }
          continue;
        }
        if (r < 0 && errno == EAGAIN) break;
        const int err = r < 0 ? errno : 0;
        // A close or reset before the full answer is a short or missing reply. After a full answer
        // that passed the checks, a reset is reset_after_reply and only an orderly close counts as
        // ok.
        if (r == 0 || err == ECONNRESET) {
          if (s.got.size() < cfg.reply) {
            failSlot(s, r == 0 ? (s.got.empty() ? "closed_no_reply" : "short_reply") : "reset", err, now);
            break;
          }
          if (const char* bad = judge(s)) {
            failSlot(s, bad, 0, now);
            break;
          }
          if (r != 0) {  // everything arrived, but the connection was reset instead of closed
            failSlot(s, "reset_after_reply", err, now);
            break;
          }
          st.latUs.push_back(uint32_t((now - s.start) / 1000));
          ++st.ok;
          release(s, false, now);
          break;
        }
        failSlot(s, errnoClass(err, true), err, now);
        break;
      }
    }
    // Every 20 ms, open slots older than --timeout-ms fail as connect or reply timeouts.
    if (now - lastScan > 20'000'000ull) {
      lastScan = now;
      for (Slot& s : slots)
        if (s.fd >= 0 && now - s.start > timeout) failSlot(s, s.connected ? "reply_timeout" : "connect_timeout", 0, now);
    }
  }
  // Slots still open at the hard stop are counted as timeouts too.
  for (Slot& s : slots)
    if (s.fd >= 0) failSlot(s, s.connected ? "reply_timeout" : "connect_timeout", 0, nowNs());
  close(ep);
  return st;
}

// --sni is split on commas. The first name, with generator seed 1, goes into the hello for
// server-close connections. The second name, or the first again, with seed 2, goes into the hello
// for the others.
ClientConfig clientConfig(const Args& a) {
  ClientConfig cfg;
  if (a.connect.empty()) die("--connect IP:PORT is required");
  if (a.sni.empty()) die("--sni NAME is required");
  cfg.target = parseAddr(a.connect);
  cfg.target2 = a.connect2.empty() ? cfg.target : parseAddr(a.connect2);
  std::vector<std::string> names;
  for (size_t p = 0;;) {
    const size_t c = a.sni.find(',', p);
    names.push_back(a.sni.substr(p, c == std::string::npos ? std::string::npos : c - p));
    if (c == std::string::npos) break;
    p = c + 1;
  }
  cfg.hellos.push_back(clientHello(names[0], 1));
  cfg.hellos.push_back(clientHello(names.size() > 1 ? names[1] : names[0], 2));
  cfg.reply = a.reply;
  cfg.timeoutMs = a.timeoutMs;
  cfg.seconds = a.seconds;
  cfg.max = a.max;
  cfg.closeMode = a.close;
  if (!a.bind.empty()) {
    cfg.bindAddr = parseAddr(a.bind, false);
    cfg.doBind = true;
  }
  return cfg;
}

// Rate mode always uses server close. Concurrency is shared out by integer division with at least
// 1 per thread: 64 over 3 threads gives 21 each, 63 in all. Each thread fills its own Stats, which
// are merged after all threads join.
int runShort(const Args& a, bool reuse) {
  ClientConfig cfg = clientConfig(a);
  PortPool pool;
  std::atomic<long> started{0};
  cfg.startedTotal = &started;
  if (reuse) {
    if (!cfg.doBind) die("reuse needs --bind IP");
    if (a.close != "server" && a.close != "client" && a.close != "abort" && a.close != "mix")
      die("--close wants server, client, abort or mix");
    pool.init(a.ports, a.gapMs);
    cfg.ports = &pool;
  } else {
    cfg.closeMode = "server";
  }
  const int threads = a.threads;
  cfg.concurrency = std::max(1, a.concurrency / threads);
  cfg.t0 = nowNs();
  std::vector<Stats> parts(static_cast<size_t>(threads));
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t)
    ts.emplace_back([&, t] { parts[size_t(t)] = shortConnections(cfg, u64(t), u64(threads)); });
  for (auto& t : ts) t.join();
  // The measured time runs until every thread has drained, not just --seconds.
  const double secs = double(nowNs() - cfg.t0) / 1e9;
  Stats all;
  for (const Stats& p : parts) all.merge(p);
  std::string extra;
  if (reuse) extra = ",\"ports\":\"" + a.ports + "\",\"close\":\"" + a.close + "\"";
  std::printf("%s\n", statsJson(all, secs, extra).c_str());
  return 0;
}

// A non-blocking connect waited on with poll for at most timeoutMs. The returned socket stays
// non-blocking. On failure err holds the reason and ETIMEDOUT stands for any poll result other
// than ready.
int connectBlocking(const ClientConfig& cfg, int timeoutMs, int& err) {
  const sockaddr_in& target = cfg.target;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) die(std::string("socket: ") + strerror(errno));
  if (cfg.doBind && !bindSource(fd, cfg.bindAddr, 0)) {
    err = errno;
    close(fd);
    return -1;
  }
  if (connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0 && errno != EINPROGRESS) {
    err = errno;
    close(fd);
    return -1;
  }
  pollfd p{fd, POLLOUT, 0};
  if (poll(&p, 1, timeoutMs) != 1) {
    err = ETIMEDOUT;
    close(fd);
    return -1;
  }
  socklen_t len = sizeof err;
  getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
  if (err) {
    close(fd);
    return -1;
  }
  return fd;
}

int runBulk(const Args& a) {
  ClientConfig cfg = clientConfig(a);
  int err = 0;
  const int fd = connectBlocking(cfg, a.timeoutMs, err);
  if (fd < 0) {
    std::printf("{\"error\":\"connect: %s\"}\n", strerror(err));
    return 1;
  }
  const std::string& hello = cfg.hellos[0];
  if (send(fd, hello.data(), hello.size(), MSG_NOSIGNAL) != ssize_t(hello.size())) {
    std::printf("{\"error\":\"hello: %s\"}\n", strerror(errno));
    return 1;
  }
  std::vector<char> data(1 << 20);
  // A 1 MiB buffer of repeating byte values, filled once and sent again and again.
  for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 131 + 7);
  const u64 t0 = nowNs();
  const u64 end = t0 + u64(a.seconds * 1e9);
  u64 bytes = 0;
  std::string error;
  for (;;) {
    const u64 now = nowNs();
    if (now >= end) break;
    // bytes counts what the local send buffer accepted, not what the peer received.
    const ssize_t n = send(fd, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      bytes += u64(n);
      continue;
    }
    if (n < 0 && errno == EAGAIN) {
      pollfd p{fd, POLLOUT, 0};
      // Waits for room for at most 100 ms, or until the end rounded up by 1 ms, so the deadline is
      // still checked.
      poll(&p, 1, int(std::min<u64>(100, (end - now) / 1'000'000 + 1)));
      continue;
    }
    error = n < 0 ? strerror(errno) : "closed";
    break;
  }
  const double secs = double(nowNs() - t0) / 1e9;
  // Resetting at the end discards anything still queued, so the close does not wait for the buffer
  // to drain.
  abortClose(fd);
  // For example, 1.25e9 bytes in 1 s give 1.25e9 × 8 / 1 / 1e9 = 10 Gbit/s.
  std::printf("{\"bytes\":%llu,\"seconds\":%.3f,\"gbit_per_s\":%.3f%s%s%s}\n", (unsigned long long)bytes, secs,
              secs > 0 ? double(bytes) * 8 / secs / 1e9 : 0.0, error.empty() ? "" : ",\"error\":\"",
              error.c_str(), error.empty() ? "" : "\"");
  return error.empty() ? 0 : 1;
}

int runIdle(const Args& a) {
  ClientConfig cfg = clientConfig(a);
  const std::string& hello = cfg.hellos[0];
  Stats st;
  const int ep = epoll_create1(EPOLL_CLOEXEC);
  // ready means exactly one answer byte arrived; the socket is then removed from epoll but kept
  // open for the hold.
  struct IConn {
    int fd = -1;
    bool connected = false, ready = false;
    u64 start = 0;
  };
  std::vector<IConn> conns(size_t(a.count));
  // pending counts sockets opened that are neither ready nor failed; at most --open of them exist
  // at a time. Every outcome moves one connection from pending to either ready or failed.
  size_t nextOpen = 0, pending = 0, ready = 0, failed = 0;
  const u64 t0 = nowNs();
  const u64 end = t0 + u64(a.seconds * 1e9);
  const u64 timeout = u64(a.timeoutMs) * 1'000'000ull;
  auto at = [&](u64 t) { return double(t - t0) / 1e9; };
  auto fail = [&](IConn& c, const std::string& cls, int err, u64 now) {
    st.fail(cls, err ? std::string("errno=") + (strerrorname_np(err) ? strerrorname_np(err) : "?") : "", at(now));
    if (c.fd >= 0) {
      epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
      abortClose(c.fd);
    }
    c.fd = -1;
    --pending;
    ++failed;
  };
  std::vector<epoll_event> evs(512);
  char byte[16];
  u64 lastScan = 0;
  // Ends when each connection is ready or failed, or at --seconds.
  while (ready + failed < conns.size()) {
    u64 now = nowNs();
    if (now >= end) break;
    while (pending < size_t(a.open) && nextOpen < conns.size()) {
      IConn& c = conns[nextOpen];
      c.start = now;
      ++st.started;
      c.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      // A socket failure ends the run, and the message tells how many sockets were opened before
      // it.
      if (c.fd < 0) die(std::string("socket: ") + strerror(errno) + " after " + std::to_string(nextOpen));
      ++pending;
      if (cfg.doBind && !bindSource(c.fd, cfg.bindAddr, 0)) {
        fail(c, "client_port_busy", errno, now);
      } else if (connect(c.fd, reinterpret_cast<const sockaddr*>(&cfg.target), sizeof cfg.target) != 0 &&
                 errno != EINPROGRESS) {
        fail(c, errnoClass(errno, false), errno, now);
      } else {
        epoll_event ev{};
        ev.events = EPOLLOUT | EPOLLIN;
        ev.data.u64 = nextOpen;
        epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev);
      }
      ++nextOpen;
    }
    const int n = epoll_wait(ep, evs.data(), int(evs.size()), 10);
    now = nowNs();
    for (int i = 0; i < n; ++i) {
      IConn& c = conns[evs[i].data.u64];
      if (c.fd < 0 || c.ready) continue;
      if (!c.connected) {
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err) {
          fail(c, errnoClass(err, false), err, now);
          continue;
        }
        c.connected = true;
        if (send(c.fd, hello.data(), hello.size(), MSG_NOSIGNAL) != ssize_t(hello.size())) {
          fail(c, "reset", errno, now);
          continue;
        }
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = evs[i].data.u64;
        epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &ev);
        continue;
      }
      // The 16-byte buffer lets the check see more than one byte: exactly one is ready, more is
      // wrong_reply, zero is a close, and EAGAIN waits.
      const ssize_t r = recv(c.fd, byte, sizeof byte, MSG_DONTWAIT);
      if (r == 1) {
        c.ready = true;
        epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
        --pending;
        ++ready;
        ++st.ok;
        st.latUs.push_back(uint32_t((now - c.start) / 1000));
      } else if (r == 0) {
        fail(c, "closed_no_reply", 0, now);
      } else if (r > 1) {
        fail(c, "wrong_reply", 0, now);
      } else if (errno != EAGAIN) {
        fail(c, errnoClass(errno, true), errno, now);
      }
    }
    // Every 50 ms, opened connections older than --timeout-ms fail as timeouts.
    if (now - lastScan > 50'000'000ull) {
      lastScan = now;
      for (size_t i = 0; i < nextOpen; ++i) {
        IConn& c = conns[i];
        if (c.fd >= 0 && !c.ready && now - c.start > timeout)
          fail(c, c.connected ? "reply_timeout" : "connect_timeout", 0, now);
      }
    }
  }
  // Connections still open at the end that never became ready fail as timeouts.
  for (size_t i = 0; i < nextOpen; ++i) {
    IConn& c = conns[i];
    if (c.fd >= 0 && !c.ready) fail(c, c.connected ? "reply_timeout" : "connect_timeout", 0, nowNs());
  }
  const double secs = double(nowNs() - t0) / 1e9;
  std::printf("%s\n", statsJson(st, secs, ",\"ready\":" + std::to_string(ready)).c_str());
  std::fflush(stdout);
  // Hold until told (a line or the end of standard input), at most --hold seconds.
  pollfd p{0, POLLIN, 0};
  // Returns on any input or the end of input on descriptor 0, or after --hold seconds; a hold of 0
  // returns at once.
  poll(&p, 1, int(a.hold * 1000));
  // Which held connections did the far side close meanwhile?
  size_t lost = 0;
  for (IConn& c : conns) {
    if (c.fd < 0) continue;
    if (c.ready) {
      // A zero read or an error other than EAGAIN means the far side closed or reset this held
      // connection.
      const ssize_t r = recv(c.fd, byte, sizeof byte, MSG_DONTWAIT);
      if (r == 0 || (r < 0 && errno != EAGAIN)) ++lost;
    }
    abortClose(c.fd);
  }
  // closed is the number of ready connections reset here; lost counts those already closed from
  // the far side.
  std::printf("{\"closed\":%zu,\"lost_while_held\":%zu}\n", ready, lost);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  raiseFdLimit();
  // Writes to closed sockets then fail with EPIPE instead of ending the process; the server
  // re-ignores it too.
  signal(SIGPIPE, SIG_IGN);
  const Args a = parseArgs(argc, argv);
  if (a.mode == "server") return runServer(a);
  if (a.mode == "bulk") return runBulk(a);
  if (a.mode == "rate") return runShort(a, false);
  if (a.mode == "reuse") return runShort(a, true);
  if (a.mode == "idle") return runIdle(a);
  die("unknown mode " + a.mode);
}
