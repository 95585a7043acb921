// The request helper against small servers on 127.0.0.1 run by the test itself.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "panel/request.hpp"
#include "panel/request_detail.hpp"
#include "proxy/dialer.hpp"

extern char** environ;

namespace fg::panel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kTlsDir = std::string(FG_TEST_DATA) + "/tls";

// ---- a small HTTP/1.1 server ----------------------------------------------------------------

struct Request {
  std::string method, target;
  std::vector<std::pair<std::string, std::string>> headers;  // names exactly as received
  std::string body;
  uint16_t peerPort = 0;

  // The values of every header whose name is exactly `name`.
  std::vector<std::string> All(const std::string& name) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : headers)
      if (k == name) out.push_back(v);
    return out;
  }
  // Whether a header of that name exists in any letter case.
  bool HasAnyCase(std::string name) const {
    auto lower = [](std::string s) {
      for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return s;
    };
    name = lower(name);
    for (const auto& h : headers)
      if (lower(h.first) == name) return true;
    return false;
  }
};

class Conn {
 public:
  Conn(int fd, SSL* ssl, const std::atomic<bool>& stop) : fd_(fd), ssl_(ssl), stop_(stop) {}
  void Write(std::string_view data) {
    while (!data.empty()) {
      const int n = ssl_ ? SSL_write(ssl_, data.data(), static_cast<int>(data.size()))
                         : static_cast<int>(::send(fd_, data.data(), data.size(), MSG_NOSIGNAL));
      if (n <= 0) return;
      data.remove_prefix(static_cast<size_t>(n));
    }
  }
  // Sleeps up to `d`, ending early when the server stops.
  void Stall(std::chrono::milliseconds d) {
    const auto end = Clock::now() + d;
    while (Clock::now() < end && !stop_) std::this_thread::sleep_for(20ms);
  }
  int Read(char* buf, int len) {
    return ssl_ ? SSL_read(ssl_, buf, len) : static_cast<int>(::recv(fd_, buf, static_cast<size_t>(len), 0));
  }

 private:
  int fd_;
  SSL* ssl_;
  const std::atomic<bool>& stop_;
};

using Handler = std::function<void(const Request&, Conn&)>;

std::string Response(int status, std::string_view reason, std::string_view body,
                     const std::vector<std::string>& extra = {}) {
  std::string r = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  for (const auto& h : extra) r += h + "\r\n";
  r += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  r += body;
  return r;
}

class TestServer {
 public:
  explicit TestServer(Handler handler, bool tls = false) : handler_(std::move(handler)) {
    if (tls) {
      ctx_ = SSL_CTX_new(TLS_server_method());
      EXPECT_EQ(SSL_CTX_use_certificate_file(ctx_, (kTlsDir + "/leaf.pem").c_str(), SSL_FILETYPE_PEM), 1);
      EXPECT_EQ(SSL_CTX_use_PrivateKey_file(ctx_, (kTlsDir + "/leaf.key").c_str(), SSL_FILETYPE_PEM), 1);
      SSL_CTX_set_alpn_select_cb(ctx_, &TestServer::SelectAlpn, this);
    }
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 64), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Loop(); });
  }
  ~TestServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
    if (ctx_) SSL_CTX_free(ctx_);
  }

  uint16_t port() const { return port_; }
  std::string Url(const std::string& path = "/", const std::string& host = "127.0.0.1") const {
    return std::string(ctx_ ? "https" : "http") + "://" + host + ":" + std::to_string(port_) + path;
  }
  std::vector<Request> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  int connections() const { return connections_; }
  std::vector<std::string> offeredAlpn() const {
    std::lock_guard lock(mu_);
    return alpn_;
  }

 private:
  static int SelectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                        unsigned int inlen, void* arg) {
    auto* self = static_cast<TestServer*>(arg);
    std::vector<std::string> offered;
    for (unsigned i = 0; i < inlen;) {
      const unsigned n = in[i];
      if (i + 1 + n > inlen) break;
      offered.emplace_back(reinterpret_cast<const char*>(in + i + 1), n);
      i += 1 + n;
    }
    {
      std::lock_guard lock(self->mu_);
      self->alpn_ = offered;
    }
    // Speak HTTP/1.1 only.
    for (unsigned i = 0; i < inlen;) {
      const unsigned n = in[i];
      if (n == 8 && i + 1 + n <= inlen && std::memcmp(in + i + 1, "http/1.1", 8) == 0) {
        *out = in + i + 1;
        *outlen = static_cast<unsigned char>(n);
        return SSL_TLSEXT_ERR_OK;
      }
      i += 1 + n;
    }
    return SSL_TLSEXT_ERR_NOACK;
  }

  void Loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      const int c = ::accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
      if (c < 0) continue;
      ++connections_;
      timeval tv{5, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      Serve(c, ntohs(peer.sin_port));
      ::close(c);
    }
  }

  void Serve(int c, uint16_t peerPort) {
    SSL* ssl = nullptr;
    if (ctx_) {
      ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, c);
      if (SSL_accept(ssl) != 1) {
        SSL_free(ssl);
        ERR_clear_error();
        return;
      }
    }
    Conn conn(c, ssl, stop_);
    Request req;
    req.peerPort = peerPort;
    if (ReadRequest(conn, req)) {
      {
        std::lock_guard lock(mu_);
        requests_.push_back(req);
      }
      handler_(req, conn);
    }
    if (ssl) {
      SSL_shutdown(ssl);
      SSL_free(ssl);
      ERR_clear_error();
    }
  }

  static bool ReadRequest(Conn& conn, Request& req) {
    std::string data;
    char buf[4096];
    size_t end;
    while ((end = data.find("\r\n\r\n")) == std::string::npos) {
      const int n = conn.Read(buf, sizeof buf);
      if (n <= 0 || data.size() > (1 << 20)) return false;
      data.append(buf, static_cast<size_t>(n));
    }
    std::string head = data.substr(0, end + 2);
    std::string rest = data.substr(end + 4);
    size_t pos = head.find("\r\n");
    const std::string line = head.substr(0, pos);
    const size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
    req.method = line.substr(0, sp1);
    req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t contentLength = 0;
    for (pos += 2; pos < head.size();) {
      const size_t eol = head.find("\r\n", pos);
      const std::string h = head.substr(pos, eol - pos);
      pos = eol + 2;
      const size_t colon = h.find(':');
      std::string value = h.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      req.headers.emplace_back(h.substr(0, colon), value);
      if (h.substr(0, colon) == "Content-Length") contentLength = std::stoul(value);
    }
    while (rest.size() < contentLength) {
      const int n = conn.Read(buf, sizeof buf);
      if (n <= 0) return false;
      rest.append(buf, static_cast<size_t>(n));
    }
    req.body = rest.substr(0, contentLength);
    return true;
  }

  Handler handler_;
  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mu_;
  std::vector<Request> requests_;
  std::vector<std::string> alpn_;
  std::thread thread_;
};

Handler Reply(int status, std::string body, std::vector<std::string> extra = {}) {
  return [=](const Request&, Conn& c) { c.Write(Response(status, "Reason", body, extra)); };
}

// Owns a store holding the test root.
struct TestRoots {
  TestRoots() {
    FILE* f = std::fopen((kTlsDir + "/ca.pem").c_str(), "rb");
    std::string pem;
    char buf[4096];
    size_t n;
    while (f && (n = std::fread(buf, 1, sizeof buf, f)) > 0) pem.append(buf, n);
    if (f) std::fclose(f);
    store = detail::StoreFromPem(pem, &count);
  }
  ~TestRoots() { X509_STORE_free(store); }
  X509_STORE* store = nullptr;
  size_t count = 0;
};

// Registers a dialer for one test and restores the direct dialer afterwards.
class DialerScope {
 public:
  explicit DialerScope(std::shared_ptr<const proxy::Dialer> d) { proxy::SetDialer(std::move(d)); }
  ~DialerScope() { proxy::SetDialer(nullptr); }
};

// Records every dial and connects every name to 127.0.0.1 on the asked port, or on `port` when
// given; with `connect` false every dial fails.
class RecordingDialer final : public proxy::Dialer {
 public:
  explicit RecordingDialer(bool connect = true, uint16_t port = 0) : connect_(connect), port_(port) {}
  proxy::DialResult Dial(const std::string& host, uint16_t port, proxy::Deadline deadline) const override {
    {
      std::lock_guard lock(mu_);
      dials_.emplace_back(host, port);
    }
    if (!connect_) return {{}, "recorded only"};
    return proxy::DirectDialer()->Dial("127.0.0.1", port_ ? port_ : port, deadline);
  }
  std::vector<std::pair<std::string, uint16_t>> dials() const {
    std::lock_guard lock(mu_);
    return dials_;
  }

 private:
  const bool connect_;
  const uint16_t port_;
  mutable std::mutex mu_;
  mutable std::vector<std::pair<std::string, uint16_t>> dials_;
};

class RequestTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::signal(SIGPIPE, SIG_IGN);
    InitRequestHelper();
  }
};

// ---- digests and names ---------------------------------------------------------------------

TEST(Md5Test, KnownDigests) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
      {std::string("a\0b", 3), "70350f6027bce3713f6b76473084309b"},
  };
  for (const auto& [text, hex] : cases) EXPECT_EQ(MD5(text), hex) << text;
  const std::array<uint8_t, 16> abc = {0x90, 0x01, 0x50, 0x98, 0x3c, 0xd2, 0x4f, 0xb0,
                                       0xd6, 0x96, 0x3f, 0x7d, 0x28, 0xe1, 0x7f, 0x72};
  EXPECT_EQ(Md5("abc"), abc);
}

TEST(CanonicalHeaderKeyTest, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"user-agent", "User-Agent"}, {"USER-AGENT", "User-Agent"}, {"x-license", "X-License"},
      {"X-PROXY-SUPPORT", "X-Proxy-Support"}, {"content-md5", "Content-Md5"}, {"a--b", "A--B"},
      {"-x", "-X"}, {"with space", "with space"}, {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CanonicalHeaderKey(in), want) << in;
}

TEST(RootsTest, BuiltInRootsParsedAndBadBlocksSkipped) {
  EXPECT_GE(detail::PublicRootsCount(), 100u);
  ASSERT_NE(detail::PublicRoots(), nullptr);

  TestRoots test;
  EXPECT_EQ(test.count, 1u);
  // A block that does not parse is skipped; the good ones around it are kept.
  FILE* f = std::fopen((kTlsDir + "/ca.pem").c_str(), "rb");
  ASSERT_NE(f, nullptr);
  std::string ca(4096, '\0');
  ca.resize(std::fread(ca.data(), 1, ca.size(), f));
  std::fclose(f);
  const std::string broken = "-----BEGIN CERTIFICATE-----\nnot base64 !!\n-----END CERTIFICATE-----\n";
  size_t count = 0;
  X509_STORE* s = detail::StoreFromPem(broken + ca + broken + "-----BEGIN CERTIFICATE-----\ntruncated", &count);
  EXPECT_EQ(count, 1u);
  X509_STORE_free(s);
}

// ---- requests ------------------------------------------------------------------------------

TEST_F(RequestTest, StatusIsReturnedAsIs) {
  const std::pair<int, std::string> cases[] = {{503, "panel under maintenance"}, {200, "{\"ok\":true}"},
                                               {404, "not here"}, {500, ""}};
  for (const auto& [status, body] : cases) {
    TestServer server(Reply(status, body));
    const CurlResult r = Curl("POST", server.Url("/api"), "{}");
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.body, body);
    EXPECT_FALSE(r.error) << *r.error;
  }
  TestServer noContent([](const Request&, Conn& c) { c.Write("HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n"); });
  const CurlResult r = Curl("POST", noContent.Url(), "{}");
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.body, "");
  EXPECT_FALSE(r.error);
}

TEST_F(RequestTest, RequestHeadersAndBody) {
  TestServer server(Reply(200, "ok"));
  const std::string body = R"({"Action":"GetConfig","NodeID":7})";
  const CurlResult r = Curl("POST", server.Url("/api?x=1"), body);
  ASSERT_FALSE(r.error) << *r.error;
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const Request& q = reqs[0];
  EXPECT_EQ(q.method, "POST");
  EXPECT_EQ(q.target, "/api?x=1");
  EXPECT_EQ(q.body, body);
  EXPECT_EQ(q.All("Content-Length"), std::vector<std::string>{std::to_string(body.size())});
  EXPECT_EQ(q.All("Connection"), std::vector<std::string>{"close"});
  EXPECT_EQ(q.All("Accept-Encoding"), std::vector<std::string>{"gzip"});
  EXPECT_FALSE(q.HasAnyCase("Content-Type"));
  EXPECT_FALSE(q.HasAnyCase("Expect"));
  EXPECT_FALSE(q.HasAnyCase("Cookie"));
  const auto ua = q.All("User-Agent");
  ASSERT_EQ(ua.size(), 1u);
  EXPECT_NE(std::find(userAgents.begin(), userAgents.end(), ua[0]), userAgents.end()) << ua[0];
}

TEST_F(RequestTest, EmptyBodyGetSendsNoBody) {
  TestServer server(Reply(200, "list"));
  const CurlResult r = Curl("GET", server.Url("/ip/cn.zone"), "");
  ASSERT_FALSE(r.error) << *r.error;
  EXPECT_EQ(r.body, "list");
  const auto q = server.requests().at(0);
  EXPECT_EQ(q.method, "GET");
  EXPECT_FALSE(q.HasAnyCase("Content-Length"));
  EXPECT_FALSE(q.HasAnyCase("Content-Type"));
}

TEST_F(RequestTest, UserAgentsComeFromTheTable) {
  TestServer server(Reply(200, ""));
  for (int i = 0; i < 12; ++i) ASSERT_FALSE(Curl("GET", server.Url(), "").error);
  for (const auto& q : server.requests()) {
    const auto ua = q.All("User-Agent");
    ASSERT_EQ(ua.size(), 1u);
    EXPECT_NE(std::find(userAgents.begin(), userAgents.end(), ua[0]), userAgents.end()) << ua[0];
  }
}

TEST_F(RequestTest, CallerHeadersAreCanonicalAndReplaceEarlierValues) {
  TestServer server(Reply(200, ""));
  const CurlResult r = Curl("GET", server.Url("/private/proxy"), "",
                            {{"user-agent", "probe/1.0"}, {"x-program", "Ferrygate"}, {"X-PROXY-SUPPORT", "faster,socks5"},
                             {"x-license", "node key"}, {"x-empty", ""}});
  ASSERT_FALSE(r.error) << *r.error;
  const Request q = server.requests().at(0);
  EXPECT_EQ(q.All("User-Agent"), std::vector<std::string>{"probe/1.0"});
  EXPECT_FALSE(q.HasAnyCase("user-agent") && q.All("User-Agent").size() != 1);
  EXPECT_EQ(q.All("X-Program"), std::vector<std::string>{"Ferrygate"});
  EXPECT_EQ(q.All("X-Proxy-Support"), std::vector<std::string>{"faster,socks5"});
  EXPECT_EQ(q.All("X-License"), std::vector<std::string>{"node key"});
  EXPECT_EQ(q.All("X-Empty"), std::vector<std::string>{""});
  for (const auto& [name, value] : q.headers) EXPECT_EQ(name, CanonicalHeaderKey(name)) << name;
}

TEST_F(RequestTest, EveryCallUsesItsOwnConnection) {
  TestServer server(Reply(200, "x"));
  ASSERT_FALSE(Curl("GET", server.Url(), "").error);
  ASSERT_FALSE(Curl("GET", server.Url(), "").error);
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(server.connections(), 2);
  EXPECT_NE(reqs[0].peerPort, reqs[1].peerPort);
  for (const auto& q : reqs) EXPECT_EQ(q.All("Connection"), std::vector<std::string>{"close"});
}

TEST_F(RequestTest, GzipBodyIsDecoded) {
  static const char kGzip[] =
      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\x4b\xce\xcf\x2d\x28\x4a\x2d\x2e\x4e\x4d\x51\x48\xca\x4f\xa9\xd4"
      "\x51\x48\x1e\x18\x81\xd4\xbc\x14\x00\xad\x41\x6a\xd6\x8b\x00\x00\x00";
  TestServer server(Reply(200, std::string(kGzip, sizeof kGzip - 1), {"Content-Encoding: gzip"}));
  const CurlResult r = Curl("GET", server.Url(), "");
  ASSERT_FALSE(r.error) << *r.error;
  std::string want;
  for (int i = 0; i < 8; ++i) want += "compressed body, ";
  EXPECT_EQ(r.body, want + "end");
}

TEST_F(RequestTest, LargeBodyIsReadWhole) {
  std::string big(3 << 20, 'z');
  for (size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + (i / 4096) % 26);
  TestServer server(Reply(200, big));
  const CurlResult r = Curl("GET", server.Url(), "");
  ASSERT_FALSE(r.error) << *r.error;
  EXPECT_EQ(r.body, big);
}

// Redirect chain: /r/<status>/<n> answers <status> to /r/<status>/<n-1>; /r/<status>/0 is 200 "final".
Handler Redirector() {
  return [](const Request& q, Conn& c) {
    int status = 0, left = 0;
    if (std::sscanf(q.target.c_str(), "/r/%d/%d", &status, &left) == 2 && left > 0) {
      c.Write(Response(status, "Moved", "moved",
                       {"Location: /r/" + std::to_string(status) + "/" + std::to_string(left - 1)}));
      return;
    }
    c.Write(Response(200, "OK", "final"));
  };
}

TEST_F(RequestTest, RedirectsChangeMethodAsTheStatusSays) {
  struct Case {
    int status;
    const char* method;
    const char* followMethod;
    bool resendBody;
  };
  const Case cases[] = {
      {301, "POST", "GET", false}, {302, "POST", "GET", false}, {303, "POST", "GET", false},
      {303, "PUT", "GET", false},  {307, "POST", "POST", true}, {308, "POST", "POST", true},
      {307, "PUT", "PUT", true},   {302, "GET", "GET", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.status) + " " + k.method);
    TestServer server(Redirector());
    const CurlResult r = Curl(k.method, server.Url("/r/" + std::to_string(k.status) + "/1"), "payload",
                              {{"x-license", "abc"}});
    ASSERT_FALSE(r.error) << *r.error;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "final");
    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].method, k.method);
    EXPECT_EQ(reqs[0].body, "payload");
    EXPECT_EQ(reqs[1].method, k.followMethod);
    EXPECT_EQ(reqs[1].target, "/r/" + std::to_string(k.status) + "/0");
    EXPECT_EQ(reqs[1].body, k.resendBody ? "payload" : "");
    EXPECT_EQ(reqs[1].HasAnyCase("Content-Length"), k.resendBody);
    EXPECT_FALSE(reqs[1].HasAnyCase("Content-Type"));
    EXPECT_EQ(reqs[1].All("X-License"), std::vector<std::string>{"abc"});
    EXPECT_EQ(reqs[1].All("User-Agent").size(), 1u);
    EXPECT_EQ(server.connections(), 2);
  }
}

TEST_F(RequestTest, AtMostTenRedirects) {
  {
    TestServer server(Redirector());
    const CurlResult r = Curl("GET", server.Url("/r/302/10"), "");
    ASSERT_FALSE(r.error) << *r.error;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(server.requests().size(), 11u);
  }
  {
    TestServer server(Redirector());
    const CurlResult r = Curl("GET", server.Url("/r/302/11"), "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.body, "");
    ASSERT_TRUE(r.error);
    EXPECT_NE(r.error->find("stopped after 10 redirects"), std::string::npos) << *r.error;
    EXPECT_EQ(server.requests().size(), 11u);
  }
}

TEST_F(RequestTest, RedirectWithoutLocationIsTheResponse) {
  TestServer server(Reply(302, "no location"));
  const CurlResult r = Curl("GET", server.Url(), "");
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.body, "no location");
}

TEST_F(RequestTest, CredentialsStayOnTheOriginalSite) {
  auto dialer = std::make_shared<RecordingDialer>();
  DialerScope scope(dialer);
  TestServer other(Reply(200, "other"));
  TestServer origin([&](const Request&, Conn& c) {
    c.Write(Response(302, "Found", "", {"Location: " + other.Url("/", "elsewhere.test")}));
  });
  const CurlResult r = Curl("GET", origin.Url("/", "panel.test"), "",
                            {{"authorization", "Bearer t"}, {"cookie", "a=b"}, {"x-license", "k"}});
  ASSERT_FALSE(r.error) << *r.error;
  EXPECT_EQ(r.body, "other");
  ASSERT_EQ(origin.requests().size(), 1u);
  EXPECT_EQ(origin.requests()[0].All("Authorization"), std::vector<std::string>{"Bearer t"});
  const Request q = other.requests().at(0);
  EXPECT_FALSE(q.HasAnyCase("Authorization"));
  EXPECT_FALSE(q.HasAnyCase("Cookie"));
  EXPECT_EQ(q.All("X-License"), std::vector<std::string>{"k"});
}

TEST_F(RequestTest, TimeLimitCoversHeadersAndBody) {
  struct Case {
    const char* name;
    std::string sent;  // what the server sends before stalling
    long status;
    std::string body;
  };
  const Case cases[] = {
      {"stall in body", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial", 200, "partial"},
      {"stall in headers", "HTTP/1.1 200 OK\r\nContent-Len", 0, ""},
      {"stall before status", "", 0, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string sent = k.sent;
    TestServer server([sent](const Request&, Conn& c) {
      c.Write(sent);
      c.Stall(4s);
    });
    const auto start = Clock::now();
    const CurlResult r = detail::CurlWith({1500ms, nullptr}, "POST", server.Url(), "{}", {});
    const auto took = Clock::now() - start;
    EXPECT_EQ(r.status, k.status);
    EXPECT_EQ(r.body, k.body);
    ASSERT_TRUE(r.error);
    EXPECT_NE(r.error->find("time limit of 1500ms exceeded"), std::string::npos) << *r.error;
    EXPECT_GE(took, 1400ms);
    EXPECT_LT(took, 3500ms);
  }
}

TEST_F(RequestTest, TimeLimitSpansRedirects) {
  // Each hop takes 600 ms; a 1500 ms limit ends the third one.
  TestServer server([](const Request& q, Conn& c) {
    c.Stall(600ms);
    Redirector()(q, c);
  });
  const CurlResult r = detail::CurlWith({1500ms, nullptr}, "GET", server.Url("/r/302/5"), "", {});
  EXPECT_EQ(r.status, 0);
  ASSERT_TRUE(r.error);
  EXPECT_NE(r.error->find("time limit"), std::string::npos) << *r.error;
  EXPECT_LE(server.requests().size(), 3u);
}

TEST_F(RequestTest, ConnectionClosedMidBodyKeepsStatusAndBytes) {
  TestServer server([](const Request&, Conn& c) { c.Write("HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\nhalf"); });
  const CurlResult r = Curl("GET", server.Url(), "");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "half");
  EXPECT_TRUE(r.error);
}

TEST_F(RequestTest, BadInputIsRefusedBeforeSending) {
  TestServer server(Reply(200, ""));
  struct Case {
    std::string method, url;
    std::map<std::string, std::string> headers;
    const char* error;
  };
  const Case cases[] = {
      {"BAD METHOD", server.Url(), {}, "invalid method"},
      {"GET\r\nX: y", server.Url(), {}, "invalid method"},
      {"GET", "not a url", {}, "URL"},
      {"GET", "", {}, "URL"},
      {"GET", "ftp://127.0.0.1/x", {}, "unsupported protocol scheme \"ftp\""},
      {"GET", "file:///etc/passwd", {}, "unsupported protocol scheme \"file\""},
      {"GET", "http://127.0.0.1:99999/", {}, "invalid URL"},
      {"GET", server.Url(), {{"x-a", "v\r\nInjected: 1"}}, "invalid header field value"},
      {"GET", server.Url(), {{"x-a", std::string("v\0w", 3)}}, "invalid header field value"},
      {"GET", server.Url(), {{"bad name", "v"}}, "invalid header field name"},
      {"GET", server.Url(), {{"x:y", "v"}}, "invalid header field name"},
      {"GET", server.Url(), {{"", "v"}}, "invalid header field name"},
  };
  for (const Case& k : cases) {
    const CurlResult r = Curl(k.method, k.url, "", k.headers);
    EXPECT_EQ(r.status, 0) << k.method << " " << k.url;
    EXPECT_EQ(r.body, "");
    ASSERT_TRUE(r.error) << k.method << " " << k.url;
    EXPECT_NE(r.error->find(k.error), std::string::npos) << *r.error;
  }
  EXPECT_EQ(server.connections(), 0);
}

TEST_F(RequestTest, PasswordIsHiddenInErrors) {
  const CurlResult r = Curl("GET", "ftp://user:secret@127.0.0.1/", "");
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->find("secret"), std::string::npos) << *r.error;
  EXPECT_NE(r.error->find("user:xxxxx@"), std::string::npos) << *r.error;
}

TEST_F(RequestTest, RefusedConnectionReportsTheDialError) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const uint16_t port = ntohs(a.sin_port);
  ::close(fd);  // nothing listens there now
  const CurlResult r = Curl("POST", "http://127.0.0.1:" + std::to_string(port) + "/", "{}");
  EXPECT_EQ(r.status, 0);
  ASSERT_TRUE(r.error);
  EXPECT_NE(r.error->find("connection refused"), std::string::npos) << *r.error;
  EXPECT_EQ(r.error->rfind("Post \"http://127.0.0.1:", 0), 0u) << *r.error;
}

TEST_F(RequestTest, ProxyEnvironmentIsIgnored) {
  TestServer proxyServer(Reply(200, "via proxy"));
  TestServer server(Reply(200, "direct"));
  const char* vars[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
  for (const char* v : vars) ::setenv(v, ("http://127.0.0.1:" + std::to_string(proxyServer.port())).c_str(), 1);
  const CurlResult r = Curl("GET", server.Url(), "");
  for (const char* v : vars) ::unsetenv(v);
  ASSERT_FALSE(r.error) << *r.error;
  EXPECT_EQ(r.body, "direct");
  EXPECT_EQ(proxyServer.connections(), 0);
}

TEST_F(RequestTest, EveryConnectionGoesThroughTheCurrentDialer) {
  TestServer server(Redirector());
  // The URL names port 9, where nothing listens: only the dialer's own socket reaches the server.
  auto dialer = std::make_shared<RecordingDialer>(/*connect=*/true, server.port());
  DialerScope scope(dialer);
  const CurlResult r = Curl("GET", "http://panel.example.test:9/r/307/2", "");
  ASSERT_FALSE(r.error) << *r.error;
  EXPECT_EQ(r.body, "final");
  const auto dials = dialer->dials();
  ASSERT_EQ(dials.size(), 3u);  // one per hop, host name passed unresolved
  for (const auto& [host, port] : dials) {
    EXPECT_EQ(host, "panel.example.test");
    EXPECT_EQ(port, 9);
  }
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].All("Host"), std::vector<std::string>{"panel.example.test:9"});
  EXPECT_EQ(server.connections(), 3);
}

TEST_F(RequestTest, DefaultPortsAndIpv6LiteralsReachTheDialer) {
  auto dialer = std::make_shared<RecordingDialer>(/*connect=*/false);
  DialerScope scope(dialer);
  for (const char* url : {"http://name.test/", "https://name.test/", "http://[::1]:8/"}) {
    const CurlResult r = Curl("GET", url, "");
    EXPECT_EQ(r.error.value_or(""), "Get \"" + std::string(url) + "\": recorded only");
  }
  const auto dials = dialer->dials();
  ASSERT_EQ(dials.size(), 3u);
  EXPECT_EQ(dials[0], std::make_pair(std::string("name.test"), uint16_t{80}));
  EXPECT_EQ(dials[1], std::make_pair(std::string("name.test"), uint16_t{443}));
  EXPECT_EQ(dials[2], std::make_pair(std::string("::1"), uint16_t{8}));
}

TEST_F(RequestTest, DialerErrorIsReturned) {
  class Failing final : public proxy::Dialer {
   public:
    proxy::DialResult Dial(const std::string&, uint16_t, proxy::Deadline) const override {
      return {{}, "socks connect: general failure"};
    }
  };
  DialerScope scope(std::make_shared<Failing>());
  const CurlResult r = Curl("GET", "https://panel.test/api", "");
  EXPECT_EQ(r.status, 0);
  ASSERT_TRUE(r.error);
  EXPECT_NE(r.error->find("socks connect: general failure"), std::string::npos) << *r.error;
}

TEST_F(RequestTest, ConcurrentCalls) {
  TestServer server([](const Request& q, Conn& c) { c.Write(Response(200, "OK", q.body)); });
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 4; ++i) {
        const std::string body = std::to_string(t) + "/" + std::to_string(i);
        const CurlResult r = Curl("POST", server.Url(), body);
        if (!r.error && r.status == 200 && r.body == body) ++good;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(good, 24);
  EXPECT_EQ(server.connections(), 24);
}

// ---- TLS -----------------------------------------------------------------------------------

TEST_F(RequestTest, TlsWithTrustedRootOffersH2AndVerifiesTheName) {
  TestRoots roots;
  TestServer server(Reply(200, "secure"), /*tls=*/true);
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    const CurlResult r = detail::CurlWith({30s, roots.store}, "POST", server.Url("/api", host), "{}", {});
    ASSERT_FALSE(r.error) << *r.error;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "secure");
  }
  EXPECT_EQ(server.offeredAlpn(), (std::vector<std::string>{"h2", "http/1.1"}));

  // The certificate names localhost and 127.0.0.1 only.
  auto dialer = std::make_shared<RecordingDialer>();
  DialerScope scope(dialer);
  const CurlResult wrong = detail::CurlWith({30s, roots.store}, "GET", server.Url("/", "wrong.example.test"), "", {});
  EXPECT_EQ(wrong.status, 0);
  ASSERT_TRUE(wrong.error);
  EXPECT_EQ(server.requests().size(), 2u);
}

// nghttpd (HTTP/2 only) on 127.0.0.1, echoing uploads, logging what it receives.
class Http2Server {
 public:
  Http2Server() {
    char tmpl[] = "/tmp/fg-request-h2.XXXXXX";
    dir_ = ::mkdtemp(tmpl) ? std::string(tmpl) : "";
    std::ofstream(dir_ + "/index.html") << "static page";
    const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::close(probe);

    const std::string portText = std::to_string(port_), key = kTlsDir + "/leaf.key", cert = kTlsDir + "/leaf.pem";
    std::vector<std::string> args = {"nghttpd", "-a", "127.0.0.1", "-d", dir_, "--echo-upload", "-v", portText, key, cert};
    std::vector<char*> argv;
    for (auto& x : args) argv.push_back(x.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, (dir_ + "/log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    if (::posix_spawn(&pid_, "/usr/sbin/nghttpd", &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    for (int i = 0; i < 100 && pid_ > 0 && !ready_; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      a.sin_port = htons(port_);
      ready_ = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      ::close(fd);
      if (!ready_) std::this_thread::sleep_for(50ms);
    }
  }
  ~Http2Server() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  bool ready() const { return ready_; }
  std::string Url(const std::string& path = "/") const { return "https://localhost:" + std::to_string(port_) + path; }
  std::string Log() const {
    std::ifstream in(dir_ + "/log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  std::string dir_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
  bool ready_ = false;
};

TEST_F(RequestTest, Http2WhenTheServerChoosesIt) {
  struct stat st {};
  if (::stat("/usr/sbin/nghttpd", &st) != 0) GTEST_SKIP() << "nghttpd (nghttp2-server) is not installed";
  Http2Server server;
  ASSERT_TRUE(server.ready());
  TestRoots roots;
  const CurlResult post = detail::CurlWith({10s, roots.store}, "POST", server.Url(), "echo this", {{"x-license", "k"}});
  ASSERT_FALSE(post.error) << *post.error;
  EXPECT_EQ(post.status, 200);
  EXPECT_EQ(post.body, "echo this");
  const CurlResult get = detail::CurlWith({10s, roots.store}, "GET", server.Url("/index.html"), "", {});
  ASSERT_FALSE(get.error) << *get.error;
  EXPECT_EQ(get.body, "static page");
  const CurlResult missing = detail::CurlWith({10s, roots.store}, "GET", server.Url("/missing"), "", {});
  EXPECT_FALSE(missing.error);
  EXPECT_EQ(missing.status, 404);

  const std::string log = server.Log();
  EXPECT_NE(log.find("The negotiated protocol: h2"), std::string::npos) << log;
  EXPECT_NE(log.find("recv (stream_id=1) x-license: k"), std::string::npos);
  EXPECT_NE(log.find("recv (stream_id=1) user-agent: Mozilla/5.0"), std::string::npos);
  EXPECT_NE(log.find("recv (stream_id=1) content-length: 9"), std::string::npos);
  // Connection-specific fields are not allowed in HTTP/2 and must not be sent.
  EXPECT_EQ(log.find(") connection:"), std::string::npos);
  EXPECT_EQ(log.find(") content-type:"), std::string::npos);
}

TEST_F(RequestTest, HostStoreIsNeverTrusted) {
  // Make the test root the host's store in every way OpenSSL looks for one.
  ::setenv("SSL_CERT_FILE", (kTlsDir + "/ca.pem").c_str(), 1);
  ::setenv("SSL_CERT_DIR", kTlsDir.c_str(), 1);
  ::setenv("CURL_CA_BUNDLE", (kTlsDir + "/ca.pem").c_str(), 1);
  TestServer server(Reply(200, "secure"), /*tls=*/true);
  const CurlResult r = Curl("POST", server.Url("/api", "localhost"), "{}");
  ::unsetenv("SSL_CERT_FILE");
  ::unsetenv("SSL_CERT_DIR");
  ::unsetenv("CURL_CA_BUNDLE");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.body, "");
  ASSERT_TRUE(r.error);
  EXPECT_NE(r.error->find("certificate"), std::string::npos) << *r.error;
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace fg::panel
