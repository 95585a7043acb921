/*
 * Opens outbound TCP connections: a host is resolved under a deadline, each resulting address is
 * tried in turn with a non-blocking connect, and the first socket that connects is returned in
 * blocking mode. The Direct dialer does this for any host name, and DialEach does the same for a
 * list of numeric literals. A process-wide registry holds the current Dialer, starting as the
 * shared Direct instance. SetDialer swaps it under a mutex, and DialContext dials through
 * whichever dialer is current at the time of the call.
 */
#include "proxy/dialer.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace fg::proxy {

// The self-check keeps x = std::move(x) from closing the descriptor it is about to keep.
UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

// After release the holder owns nothing, so a later reset or reassignment does not close the
// descriptor that was handed out.
int UniqueFd::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

// Any previous descriptor is closed before the new one is adopted.
void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

// A host containing ':' is taken as an IPv6 literal and bracketed: ("::1", 443) gives "[::1]:443",
// while ("h", 80) gives "h:80".
std::string JoinHostPort(const std::string& host, uint16_t port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

namespace {

using std::chrono::milliseconds;

// A copy of one resolved socket address, independent of the addrinfo list it came from.
struct Address {
  sockaddr_storage addr{};
  socklen_t len = 0;
};

// Anything not AF_INET is read as IPv6, which holds because CopyAddresses keeps only those two
// families.
std::string AddressText(const Address& a) {
  char buf[INET6_ADDRSTRLEN] = {};
  uint16_t port = 0;
  if (a.addr.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&a.addr);
    ::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    port = ntohs(in->sin_port);
  } else {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&a.addr);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
    port = ntohs(in6->sin6_port);
  }
  return JoinHostPort(buf, port);
}

// getaddrinfo is called with no service, so every entry carries port 0, and the port is written
// into each copy here in network byte order. Other families, and entries larger than
// sockaddr_storage, are skipped.
std::vector<Address> CopyAddresses(const addrinfo* list, uint16_t port) {
  std::vector<Address> out;
  for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    Address a;
    std::memcpy(&a.addr, ai->ai_addr, ai->ai_addrlen);
    a.len = ai->ai_addrlen;
    if (a.addr.ss_family == AF_INET)
      reinterpret_cast<sockaddr_in*>(&a.addr)->sin_port = htons(port);
    else
      reinterpret_cast<sockaddr_in6*>(&a.addr)->sin6_port = htons(port);
    out.push_back(a);
  }
  return out;
}

// AF_UNSPEC asks for both IPv4 and IPv6; fixing the stream type and TCP gives one entry per
// address instead of one per socket type.
addrinfo StreamHints(int flags) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = flags;
  return hints;
}

std::string LookupError(const std::string& host, int rc) {
  // Both not-found codes read as "no such host"; anything else uses the resolver's own text.
  const char* why = (rc == EAI_NONAME || rc == EAI_NODATA) ? "no such host" : ::gai_strerror(rc);
  return "dial tcp: lookup " + host + ": " + why;
}

// Resolves `host`, giving up at `deadline`. getaddrinfo cannot be interrupted, so a name lookup
// runs on a helper thread that is abandoned (and cleans up after itself) when the deadline passes.
std::optional<std::string> Resolve(const std::string& host, uint16_t port, Deadline deadline,
                                   std::vector<Address>& out) {
  // Numeric literals are parsed at once, with no thread and no lookup; only names go to the helper
  // thread.
  addrinfo hints = StreamHints(AI_NUMERICHOST);
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) == 0) {
    out = CopyAddresses(res, port);
    ::freeaddrinfo(res);
    return std::nullopt;
  }

  // State shared by the waiter and the helper thread through a shared_ptr, so it outlives
  // whichever side finishes last.
  struct Lookup {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    bool abandoned = false;
    int rc = 0;
    std::vector<Address> addrs;
  };
  auto lookup = std::make_shared<Lookup>();
  try {
    // The thread gets its own copies of host and port, so an abandoned lookup touches nothing of
    // the caller's.
    std::thread([lookup, host, port] {
      addrinfo h = StreamHints(0);
      addrinfo* list = nullptr;
      const int rc = ::getaddrinfo(host.c_str(), nullptr, &h, &list);
      std::vector<Address> addrs;
      if (rc == 0) {
        addrs = CopyAddresses(list, port);
        ::freeaddrinfo(list);
      }
      std::lock_guard lock(lookup->mu);
      // Checked under the same lock the waiter holds when it sets the flag, so a late result is
      // dropped rather than written after the waiter has left.
      if (lookup->abandoned) return;
      lookup->rc = rc;
      lookup->addrs = std::move(addrs);
      lookup->done = true;
      lookup->cv.notify_one();
    }).detach();
  } catch (const std::exception& e) {
    // std::thread throws when no thread can be started; that becomes a lookup error instead of an
    // exception.
    return "dial tcp: lookup " + host + ": " + e.what();
  }

  std::unique_lock lock(lookup->mu);
  // The predicate covers spurious wake-ups and a result that arrived before the wait began.
  if (!lookup->cv.wait_until(lock, deadline, [&] { return lookup->done; })) {
    lookup->abandoned = true;
    return "dial tcp: lookup " + host + ": i/o timeout";
  }
  if (lookup->rc != 0) return LookupError(host, lookup->rc);
  out = std::move(lookup->addrs);
  // A successful lookup that returned only non-IP entries leaves nothing to dial and is reported
  // as no such host.
  if (out.empty()) return "dial tcp: lookup " + host + ": no such host";
  return std::nullopt;
}

// The system's text for `err`, starting lower-case as error texts do here ("connection refused").
std::string Errno(int err) {
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

// One non-blocking connect bounded by `deadline`; returns the socket in blocking mode.
DialResult ConnectOne(const Address& a, Deadline deadline) {
  const std::string where = "dial tcp " + AddressText(a) + ": ";
  // Created non-blocking so that poll can bound the connect; CLOEXEC keeps the descriptor out of
  // child processes.
  UniqueFd fd(::socket(a.addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
  if (!fd.valid()) return {{}, where + "socket: " + Errno(errno)};

  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&a.addr), a.len) != 0) {
    // EINTR is treated like EINPROGRESS: the connect goes on in the background and poll waits for
    // it.
    if (errno != EINPROGRESS && errno != EINTR) return {{}, where + "connect: " + Errno(errno)};
    for (;;) {
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return {{}, where + "i/o timeout"};
      pollfd p{fd.get(), POLLOUT, 0};
      // The extra millisecond rounds up the truncated remainder so poll does not wake just before
      // the deadline; the cap keeps the value within int.
      const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left + 1, 1 << 30)));
      if (n < 0) {
        if (errno == EINTR) continue;
        return {{}, where + "poll: " + Errno(errno)};
      }
      // n == 0 means poll timed out; the loop then re-reads the clock and ends with i/o timeout.
      if (n > 0) break;
    }
    int err = 0;
    socklen_t len = sizeof err;
    // Writability only shows that the attempt has finished; SO_ERROR tells success (0) apart from
    // a failure such as a refused connection.
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) return {{}, where + "connect: " + Errno(err)};
  }

  // The caller gets a blocking socket; on every error path the UniqueFd closes it.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
    return {{}, where + "fcntl: " + Errno(errno)};
  return {std::move(fd), std::nullopt};
}

// Tries each address in turn. Each gets an equal share of the time left (at least 2 s, never
// past the deadline), so one black-holed address does not starve the others. The first error is
// the one reported.
DialResult DialAddresses(const std::vector<Address>& addrs, const std::string& what, Deadline deadline) {
  std::optional<std::string> firstError;
  for (size_t i = 0; i < addrs.size(); ++i) {
    const auto now = Clock::now();
    if (now >= deadline) break;
    // Example: with 30 s left and 3 addresses, the first gets a 10 s slot. With 1 s left, the 2 s
    // floor would apply, but the deadline caps it at 1 s. A quick failure leaves its unused time
    // to the addresses after it.
    const auto share = (deadline - now) / static_cast<long>(addrs.size() - i);
    const auto attemptDeadline = std::min(deadline, now + std::max<Clock::duration>(share, std::chrono::seconds(2)));
    DialResult r = ConnectOne(addrs[i], attemptDeadline);
    if (r.fd.valid()) return r;
    if (!firstError) firstError = std::move(r.error);
  }
  // No attempt ran (no addresses, or the deadline had already passed), so there is no first error,
  // and a timeout naming what was dialed takes its place.
  if (!firstError) firstError = "dial tcp " + what + ": i/o timeout";
  return {{}, std::move(firstError)};
}

class Direct final : public Dialer {
 public:
  DialResult Dial(const std::string& host, uint16_t port, Deadline deadline) const override {
    // An already spent deadline fails before any lookup starts.
    if (Clock::now() >= deadline) return {{}, "dial tcp " + JoinHostPort(host, port) + ": i/o timeout"};
    std::vector<Address> addrs;
    if (auto err = Resolve(host, port, deadline, addrs)) return {{}, std::move(err)};
    return DialAddresses(addrs, JoinHostPort(host, port), deadline);
  }
};

// Function-local statics give thread-safe initialisation on first use, in any order; Current
// starts as the shared Direct dialer.
std::mutex& RegistryLock() {
  static std::mutex mu;
  return mu;
}

std::shared_ptr<const Dialer>& Current() {
  static std::shared_ptr<const Dialer> current = DirectDialer();
  return current;
}

}  // namespace

std::shared_ptr<const Dialer> DirectDialer() {
  static const std::shared_ptr<const Dialer> direct = std::make_shared<Direct>();
  return direct;
}

void SetDialer(std::shared_ptr<const Dialer> dialer) {
  std::lock_guard lock(RegistryLock());
  // A null argument restores the direct dialer, so Current never holds null.
  Current() = dialer ? std::move(dialer) : DirectDialer();
}

std::shared_ptr<const Dialer> CurrentDialer() {
  std::lock_guard lock(RegistryLock());
  // A copy of the pointer is returned under the lock, so a concurrent SetDialer cannot destroy a
  // dialer while a Dial on it is still running.
  return Current();
}

DialResult DialContext(const std::string& host, uint16_t port, Deadline deadline) {
  // The lock is held only while taking the pointer, not during the dial.
  return CurrentDialer()->Dial(host, port, deadline);
}

namespace detail {
// Every entry must be a numeric address; one that is not fails the whole call before any connect
// starts. The addresses are tried in the given order.
DialResult DialEach(const std::vector<std::string>& literals, uint16_t port, Deadline deadline) {
  std::vector<Address> addrs;
  for (const auto& lit : literals) {
    addrinfo hints = StreamHints(AI_NUMERICHOST);
    addrinfo* res = nullptr;
    if (::getaddrinfo(lit.c_str(), nullptr, &hints, &res) != 0) return {{}, "not an address: " + lit};
    for (auto& a : CopyAddresses(res, port)) addrs.push_back(a);
    ::freeaddrinfo(res);
  }
  return DialAddresses(addrs, "(address list)", deadline);
}
}  // namespace detail

}  // namespace fg::proxy
