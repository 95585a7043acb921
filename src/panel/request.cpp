/*
 * Carries out the agent's HTTP(S) requests on libcurl, with trust roots built once from PEM text
 * compiled into the program. CurlWith checks the method, URL and headers, then loops over hops
 * under one deadline. Each hop builds the header list and runs Exchange1 on a fresh easy handle,
 * then either returns the response or parses the redirect target and goes again. Exchange1 hands
 * socket creation to the process-wide outbound dialer through libcurl's open-socket callback and
 * installs the chosen X509 store in each TLS context. The callbacks share one Exchange record,
 * which lives on Exchange1's stack for the whole of curl_easy_perform; Curl wraps CurlWith with
 * default options and turns any exception into an error result.
 */
#include "panel/request.hpp"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <mutex>
#include <vector>

#include "panel/request_detail.hpp"
#include "proxy/dialer.hpp"

namespace fg::ca {
// InitOnce reads these as a byte range of kPublicRootsPemSize bytes, not as a NUL-terminated
// string.
extern const unsigned char kPublicRootsPem[];
extern const std::size_t kPublicRootsPemSize;
}  // namespace fg::ca

namespace fg::panel {
namespace detail {
namespace {

using Clock = proxy::Clock;
using proxy::Deadline;

// Counts followed redirects; the hop that would be the eleventh redirect fails instead of being
// followed.
constexpr int kMaxRedirects = 10;

// The built-in trust store and the number of certificates it took; store stays null if
// X509_STORE_new failed, and no shown code frees it.
struct Roots {
  X509_STORE* store = nullptr;
  std::size_t count = 0;
};

Roots& BuiltInRoots() {
  static Roots roots;
  return roots;
}

std::once_flag initOnce;

// Every entry point calls this first; call_once runs the global libcurl set-up and the store build
// exactly once, even when several threads race, and makes later callers wait until it has
// finished.
void InitOnce() {
  std::call_once(initOnce, [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    defaultRand();
    const std::string_view pem(reinterpret_cast<const char*>(fg::ca::kPublicRootsPem), fg::ca::kPublicRootsPemSize);
    Roots& r = BuiltInRoots();
    r.store = StoreFromPem(pem, &r.count);
  });
}

// ---- request validation -------------------------------------------------------------------

bool IsTokenChar(unsigned char c) {
  // Accepts the HTTP token set: digits, ASCII letters and the listed punctuation. OR-ing 0x20
  // folds 'A'..'Z' onto 'a'..'z', so one range test covers both cases; a byte such as '@' (0x40)
  // becomes '`' (0x60) and still fails.
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// An empty string is not a token, so an empty method or header name is rejected.
bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!IsTokenChar(c)) return false;
  return true;
}

// A field value may hold visible characters, spaces, tabs and bytes >= 0x80; never CR, LF, NUL
// or other control characters (they would end or split the header line).
bool IsFieldValue(std::string_view s) {
  // A value with a tab passes; a value holding CR LF fails at the CR, so a caller's value can
  // never start an extra header line.
  for (unsigned char c : s)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

// "POST" -> "Post", as error texts name the operation.
std::string OperationName(std::string_view method) {
  // Only characters after the first are lowered, so a lower-case "post" stays "post".
  std::string out(method);
  for (size_t i = 1; i < out.size(); ++i)
    if (out[i] >= 'A' && out[i] <= 'Z') out[i] = static_cast<char>(out[i] - 'A' + 'a');
  return out;
}

// Deleters that release libcurl URL handles and strings on every return path of ParseTarget.
struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlPtr = std::unique_ptr<CURLU, UrlFree>;

// Owns a string that curl_url_get allocated; the destructor runs curl_free whatever happened, also
// when p is still null.
struct CurlString {
  char* p = nullptr;
  ~CurlString() { curl_free(p); }
};

// Returns nullopt both when libcurl reports an error for the part (for example no password in the
// URL) and when it hands back no string, so callers treat absent and unreadable alike.
std::optional<std::string> UrlPart(CURLU* u, CURLUPart part, unsigned flags = 0) {
  CurlString s;
  if (curl_url_get(u, part, &s.p, flags) != CURLUE_OK || !s.p) return std::nullopt;
  return std::string(s.p);
}

// The parts of one request target.
struct Target {
  std::string url;       // as sent
  std::string shown;     // for error texts: the password, if any, replaced
  std::string scheme;    // "http" or "https"
  std::string host;      // without brackets
  uint16_t port = 0;
};

// Parses and checks `url`; on failure returns the error text (without the operation prefix).
std::optional<std::string> ParseTarget(const std::string& url, Target& t) {
  UrlPtr u(curl_url());
  if (!u) return "out of memory";
  // shown is set before any parse step, so CurlWith's error text can quote the URL even when
  // parsing fails.
  t.shown = url;
  const CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return std::string("invalid URL: ") + curl_url_strerror(rc);

  // When the URL carries a password, error texts use a copy with the password replaced by xxxxx;
  // if even that copy fails, a fixed placeholder is shown instead of the real URL.
  if (UrlPart(u.get(), CURLUPART_PASSWORD)) {
    UrlPtr redacted(curl_url_dup(u.get()));
    if (redacted && curl_url_set(redacted.get(), CURLUPART_PASSWORD, "xxxxx", 0) == CURLUE_OK)
      t.shown = UrlPart(redacted.get(), CURLUPART_URL).value_or("");
    else
      t.shown = "(URL with password)";
  }
  auto scheme = UrlPart(u.get(), CURLUPART_SCHEME);
  if (!scheme || (*scheme != "http" && *scheme != "https"))
    return "unsupported protocol scheme \"" + scheme.value_or("") + "\"";
  t.scheme = *scheme;

  // The host is asked for in punycode form first; when libcurl cannot convert it, the raw host is
  // used as given.
  auto host = UrlPart(u.get(), CURLUPART_HOST, CURLU_PUNYCODE);
  if (!host) host = UrlPart(u.get(), CURLUPART_HOST);
  if (!host || host->empty()) return "no host in request URL";
  // Example: "[fe80::1%25eth0]" becomes "fe80::1%eth0". The brackets are stripped because the
  // dialer takes a bare address, and the URL-encoded percent sign is decoded.
  if (host->size() >= 2 && host->front() == '[' && host->back() == ']') {
    *host = host->substr(1, host->size() - 2);
    // A zone identifier ("%25eth0") stays with the literal for the resolver.
    if (auto pct = host->find("%25"); pct != std::string::npos) host->replace(pct, 3, "%");
  }
  t.host = *host;

  auto port = UrlPart(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!port) return "invalid port in request URL";
  try {
    // stoul throws on non-digits or overflow; those cases, like 0 or anything above 65535, end in
    // the same invalid-port text.
    const unsigned long p = std::stoul(*port);
    if (p == 0 || p > 65535) return "invalid port \"" + *port + "\" in request URL";
    t.port = static_cast<uint16_t>(p);
  } catch (const std::exception&) {
    return "invalid port \"" + *port + "\" in request URL";
  }
  // The URL is re-read from the parsed handle, so the request uses libcurl's normalised form; the
  // given text is only a fallback.
  t.url = UrlPart(u.get(), CURLUPART_URL).value_or(url);
  return std::nullopt;
}

// ---- one exchange ---------------------------------------------------------------------------

struct EasyFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// State of one exchange, shared with libcurl's callbacks.
struct Exchange {
  // Points at the Target owned by Exchange1's caller, which outlives the transfer; OpenSocket
  // reads the host and port from it.
  const Target* target = nullptr;
  // The overall deadline, handed to the dialer so a connect never outlasts the request.
  Deadline deadline;
  // The easy handle, so the callbacks can query the response code mid-transfer.
  CURL* easy = nullptr;

  // Set by OpenSocket when the dialer fails; Exchange1 prefers this text over libcurl's generic
  // connect error.
  std::optional<std::string> dialError;
  bool headersDone = false;   // a final (non-1xx) header block has ended
  bool decided = false;       // whether the body is kept has been decided
  bool keepBody = true;       // false for a redirect that will be followed
  std::string body;
};

// The statuses that can carry a Location to follow; 300 and 304 are not among them.
bool IsRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// A redirect is followed when its status says so and it names a target.
bool WillFollow(CURL* easy) {
  // A redirect status without a usable Location (absent or empty) counts as a final response and
  // is returned to the caller as it is.
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  if (!IsRedirect(status)) return false;
  char* location = nullptr;
  return curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location && *location;
}

// Replaces libcurl's own socket creation. The address libcurl chose from the connect-to entry is
// ignored, and the dialer gets the real host name and port instead. Only the primary connection
// socket is served; any other purpose gets CURL_SOCKET_BAD.
curl_socket_t OpenSocket(void* clientp, curlsocktype purpose, curl_sockaddr*) {
  auto* ex = static_cast<Exchange*>(clientp);
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  proxy::DialResult r = proxy::DialContext(ex->target->host, ex->target->port, ex->deadline);
  if (!r.fd.valid()) {
    ex->dialError = r.error.value_or("dial failed");
    return CURL_SOCKET_BAD;
  }
  // release hands the descriptor to libcurl, which then owns it; without it the UniqueFd would
  // close the socket on return.
  return r.fd.release();
}

// Returning CURL_SOCKOPT_ALREADY_CONNECTED tells libcurl that the dialer has already connected the
// socket, so it skips its own connect.
int SocketReady(void*, curl_socket_t, curlsocktype) { return CURL_SOCKOPT_ALREADY_CONNECTED; }

// Installs the chosen store on each new TLS context. The set1 call takes its own reference, so the
// store stays owned by whoever built it. A null store fails the transfer with a CA-certificate
// error.
CURLcode UseRoots(CURL*, void* sslctx, void* parm) {
  auto* store = static_cast<X509_STORE*>(parm);
  if (!store) return CURLE_SSL_CACERT_BADFILE;
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(sslctx), store);
  return CURLE_OK;
}

size_t OnHeader(char* data, size_t size, size_t n, void* userp) {
  auto* ex = static_cast<Exchange*>(userp);
  const size_t len = size * n;
  const std::string_view line(data, len);
  // A bare line ends a header block. Blocks of 1xx responses such as 100 Continue end the same
  // way, so only a status of 200 or more marks the final headers.
  if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(ex->easy, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200) ex->headersDone = true;
  }
  // Returning the full length keeps the transfer going; any other value would abort it.
  return len;
}

size_t OnBody(char* data, size_t size, size_t n, void* userp) {
  auto* ex = static_cast<Exchange*>(userp);
  const size_t len = size * n;
  // The first body chunk arrives after the headers, so the status and Location are known by then.
  // The keep-or-drop choice is made once and reused for every later chunk.
  if (!ex->decided) {
    ex->keepBody = !WillFollow(ex->easy);
    ex->decided = true;
  }
  // A redirect's body is read but discarded, since only the final hop's bytes are returned.
  if (ex->keepBody) {
    try {
      ex->body.append(data, len);
    } catch (const std::exception&) {
      return 0;  // out of memory: ends the transfer with a write error
    }
  }
  return len;
}

// Formats the configured limit for error texts: 30000 ms gives "30s", 1500 ms gives "1500ms".
std::string LimitText(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + "s";
  return std::to_string(limit.count()) + "ms";
}

// The outcome of one hop as CurlWith needs it; headersDone tells no response at all apart from a
// response whose body failed.
struct HopResult {
  CURLcode rc = CURLE_OK;
  long status = 0;
  bool headersDone = false;
  std::string body;
  std::string nextUrl;  // set when the response is a redirect to follow
  std::string error;    // set when rc != CURLE_OK
};

// Sends one request (no redirect following) and reads its response.
HopResult Exchange1(const Target& target, const std::string& method, std::string_view body, const curl_slist* headers,
                    Deadline deadline, X509_STORE* roots) {
  HopResult out;
  // A fresh easy handle per hop, so no connection, cookie or session state carries from one hop to
  // the next.
  std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
  std::unique_ptr<curl_slist, SlistFree> connectTo(curl_slist_append(nullptr, "::127.0.0.1:"));
  if (!easy || !connectTo) {
    out.rc = CURLE_OUT_OF_MEMORY;
    out.error = "out of memory";
    return out;
  }
  Exchange ex;
  ex.target = &target;
  ex.deadline = deadline;
  ex.easy = easy.get();
  // libcurl writes a detailed error text here during perform, so the buffer must stay alive until
  // perform returns.
  char errbuf[CURL_ERROR_SIZE] = {};

  CURL* c = easy.get();
  // Time left until the shared deadline, at least 1 ms. libcurl reads a timeout of 0 as no limit,
  // so an already spent deadline must still give a short limit, not an unbounded one.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  const long limitMs = left < 1 ? 1 : static_cast<long>(left);

  curl_easy_setopt(c, CURLOPT_URL, target.url.c_str());
  // Only http and https may be used, whatever else libcurl would accept.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // NOSIGNAL keeps libcurl from using signals for its timeouts, which matters when requests run on
  // several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  // Both the whole transfer and the connect phase are bounded by what is left of the shared
  // deadline.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, limitMs);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, limitMs);
  // libcurl never follows redirects here; CurlWith follows them itself, so it can re-check each
  // URL, drop credentials and keep one deadline.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // A fresh connection for this exchange only.
  curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(c, CURLOPT_MAXCONNECTS, 1L);
  // No proxy from the environment; the outbound dialer alone decides.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  // Every connection comes from the outbound dialer, which gets the host name unresolved; the
  // connect-to entry keeps libcurl from resolving the name itself.
  curl_easy_setopt(c, CURLOPT_CONNECT_TO, connectTo.get());
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, &OpenSocket);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &ex);
  curl_easy_setopt(c, CURLOPT_SOCKOPTFUNCTION, &SocketReady);
  curl_easy_setopt(c, CURLOPT_SOCKOPTDATA, &ex);
  // Trust: the given store only, never the host's bundle or directory.
  curl_easy_setopt(c, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  // A timeout of 0 turns off libcurl's CA cache, so each handle builds its trust from the given
  // store.
  curl_easy_setopt(c, CURLOPT_CA_CACHE_TIMEOUT, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 requires the certificate to match the host name.
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, &UseRoots);
  curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, roots);
  // HTTP/2 is offered only over TLS, through ALPN; plain http stays HTTP/1.1.
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  // Offers gzip and has libcurl decode it, so the body handed back is already decoded.
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);

  // Choosing the verb: HEAD asks for no body, and GET without a body is a plain GET. A body, or
  // POST, PUT or PATCH, is sent as request data with an explicit length, with the verb overridden
  // when it is not POST. Any other verb without a body, such as DELETE, goes out as a custom
  // request line.
  if (method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (method == "GET" && body.empty()) {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
    // An explicit size makes libcurl take exactly body.size() bytes instead of measuring the data
    // with strlen, so embedded NUL bytes are sent too.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    // An empty body passes a literal "" so libcurl gets a valid pointer rather than a possibly
    // null data().
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.empty() ? "" : body.data());
    if (method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  // perform blocks until the hop ends; the callbacks set above run inside it with &ex.
  out.rc = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out.status);
  // Final headers count as seen either through the header callback or when the transfer completed
  // with a final status.
  out.headersDone = ex.headersDone || (out.rc == CURLE_OK && out.status >= 200);
  // The Location is copied out now because that string belongs to the easy handle, which is
  // destroyed on return.
  if (out.headersDone && WillFollow(c)) {
    char* location = nullptr;
    curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location);
    out.nextUrl = location;
  }
  out.body = std::move(ex.body);
  if (out.rc != CURLE_OK) {
    // Error text preference: first the dialer's own message when the connect failed in OpenSocket,
    // then libcurl's detailed buffer, then the generic text for the code.
    if (ex.dialError && out.rc == CURLE_COULDNT_CONNECT)
      out.error = *ex.dialError;
    else if (errbuf[0])
      out.error = errbuf;
    else
      out.error = curl_easy_strerror(out.rc);
  }
  return out;
}

// Cross-site redirects drop credentials, as browsers and common HTTP clients do.
bool IsSensitiveHeader(const std::string& canonical) {
  // Names are compared in canonical form, which is how CurlWith stores them.
  return canonical == "Authorization" || canonical == "Www-Authenticate" || canonical == "Cookie" ||
         canonical == "Cookie2";
}

// Whether `host` is `origin` or one of its sub-domains.
bool SameSite(const std::string& origin, const std::string& host) {
  // A case-insensitive suffix match on a dot boundary. Origin "panel.test" accepts "PANEL.test"
  // and "api.panel.test" but not "otherpanel.test", where the character before the suffix is 'r',
  // not '.'.
  std::string a = origin, b = host;
  for (auto* s : {&a, &b})
    for (char& ch : *s)
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  if (a == b) return true;
  return b.size() > a.size() && b.compare(b.size() - a.size(), a.size(), a) == 0 && b[b.size() - a.size() - 1] == '.';
}

}  // namespace

// Scans for BEGIN/END marker pairs and parses each block on its own, so a damaged certificate
// loses only that one block. An unterminated last block ends the scan. If X509_STORE_new fails,
// the result is null and count is 0.
X509_STORE* StoreFromPem(std::string_view pem, std::size_t* count) {
  static constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  static constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  X509_STORE* store = X509_STORE_new();
  std::size_t added = 0;
  if (store) {
    size_t pos = 0;
    while ((pos = pem.find(kBegin, pos)) != std::string_view::npos) {
      const size_t end = pem.find(kEnd, pos + kBegin.size());
      if (end == std::string_view::npos) break;
      const std::string_view block = pem.substr(pos, end + kEnd.size() - pos);
      pos = end + kEnd.size();
      // Each block gets its own read-only memory BIO over the view, freed right after the
      // certificate is read.
      BIO* bio = BIO_new_mem_buf(block.data(), static_cast<int>(block.size()));
      if (!bio) continue;
      X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
      BIO_free(bio);
      if (!cert) continue;
      // The store keeps its own reference, so the local certificate is freed either way; only
      // successful adds are counted.
      if (X509_STORE_add_cert(store, cert) == 1) ++added;
      X509_free(cert);
    }
    // Parse failures leave entries on the thread's OpenSSL error queue; clearing them keeps a
    // later, unrelated TLS call from reporting them.
    ERR_clear_error();
  }
  if (count) *count = added;
  return store;
}

// Both accessors run InitOnce, so tests may call them without InitRequestHelper.
X509_STORE* PublicRoots() {
  InitOnce();
  return BuiltInRoots().store;
}

std::size_t PublicRootsCount() {
  InitOnce();
  return BuiltInRoots().count;
}

CurlResult CurlWith(const CurlOptions& options, std::string_view methodIn, const std::string& url,
                    std::string_view body, const std::map<std::string, std::string>& headers) {
  InitOnce();
  // The deadline is fixed here, once, so every hop, dial and body read shares the single
  // options.limit budget.
  const auto deadline = Clock::now() + options.limit;
  // An empty method means GET.
  std::string method = methodIn.empty() ? std::string("GET") : std::string(methodIn);
  std::string op = OperationName(method);

  Target target;
  // The first parse failure is reported before fail exists; it quotes target.shown, which
  // ParseTarget has already set to the URL, redacted if it held a password.
  if (auto err = ParseTarget(url, target)) return {0, "", op + " \"" + target.shown + "\": " + *err};
  auto fail = [&](const std::string& why) { return CurlResult{0, "", op + " \"" + target.shown + "\": " + why}; };
  // From here on, fail quotes the current target, which changes as redirects are followed.
  if (!IsToken(method)) return fail("invalid method \"" + method + "\"");

  // Header set: the random User-Agent and "Connection: close" first, then the caller's entries
  // under their canonical names, each replacing an earlier value.
  std::map<std::string, std::string> fields;
  fields["User-Agent"] = std::string(proxy::RandomUserAgent());
  fields["Connection"] = "close";
  for (const auto& [key, value] : headers) {
    // Checks run before anything is sent, so one bad entry fails the whole call with status 0.
    if (!IsToken(key)) return fail("invalid header field name \"" + key + "\"");
    if (!IsFieldValue(value)) return fail("invalid header field value for \"" + CanonicalHeaderKey(key) + "\"");
    // Two input keys differing only in case, such as "X-ID" and "x-id", become one entry; the key
    // later in the map's sort order wins, here "x-id".
    fields[CanonicalHeaderKey(key)] = value;
  }
  // The credential check compares each redirect target with this first host, not with the previous
  // hop.
  const std::string originHost = target.host;

  // options.roots lets tests supply their own store; otherwise the built-in store is used, which
  // InitOnce has already built.
  X509_STORE* roots = options.roots ? options.roots : BuiltInRoots().store;
  std::string sendBody(body);
  for (int redirects = 0;; ++redirects) {
    // The header list is rebuilt for each hop because the current host decides which sensitive
    // headers may go along.
    std::unique_ptr<curl_slist, SlistFree> list;
    // Ownership moves to the pointer curl_slist_append returns; when an append fails, the
    // unique_ptr still owns and frees everything built so far.
    auto add = [&](const std::string& line) {
      curl_slist* next = curl_slist_append(list.get(), line.c_str());
      if (!next) return false;
      (void)list.release();
      list.reset(next);
      return true;
    };
    bool ok = true;
    // fields is a std::map, so header lines go out sorted by name, not in insertion order.
    for (const auto& [name, value] : fields) {
      // On a redirect hop, Authorization, Www-Authenticate and the cookie headers are left out
      // when the new host is neither the first host nor one of its sub-domains.
      if (redirects > 0 && IsSensitiveHeader(name) && !SameSite(originHost, target.host)) continue;
      // An empty value is written as "Name;", libcurl's form for sending a header with no value;
      // "Name:" would instead remove the header.
      ok = ok && add(value.empty() ? name + ";" : name + ": " + value);
    }
    // libcurl's own additions that this request must not carry.
    if (!fields.count("Content-Type")) ok = ok && add("Content-Type:");
    if (!fields.count("Expect")) ok = ok && add("Expect:");
    if (!ok) return fail("out of memory");

    HopResult hop = Exchange1(target, method, sendBody, list.get(), deadline, roots);
    // Without final headers there is no response to return, so the result is status 0 with an
    // empty body; a timeout gets its own text.
    if (!hop.headersDone) {
      if (hop.rc == CURLE_OPERATION_TIMEDOUT)
        return fail("time limit of " + LimitText(options.limit) + " exceeded while awaiting headers");
      return fail(hop.error.empty() ? std::string("no response") : hop.error);
    }
    // With no redirect to follow, this hop is the answer. A failure after the headers still
    // returns the status and the partial body along with the error.
    if (hop.nextUrl.empty()) {
      CurlResult r{hop.status, std::move(hop.body), std::nullopt};
      if (hop.rc == CURLE_OPERATION_TIMEDOUT)
        r.error = op + " \"" + target.shown + "\": time limit of " + LimitText(options.limit) +
                  " exceeded while reading body";
      else if (hop.rc != CURLE_OK)
        r.error = op + " \"" + target.shown + "\": " + hop.error;
      return r;
    }

    // Follow the redirect.
    if (redirects + 1 > kMaxRedirects) return fail("stopped after " + std::to_string(kMaxRedirects) + " redirects");
    // 301, 302 and 303 switch to GET (HEAD stays HEAD) and drop the body; 307 and 308 resend the
    // method and body unchanged.
    if (hop.status == 301 || hop.status == 302 || hop.status == 303) {
      if (method != "GET" && method != "HEAD") method = "GET";
      sendBody.clear();
    }
    // The Location is parsed under the same rules as the first URL, so a redirect to a non-http(s)
    // scheme or a bad port fails here.
    Target next;
    if (auto err = ParseTarget(hop.nextUrl, next))
      return CurlResult{0, "", op + " \"" + next.shown + "\": " + *err};
    target = std::move(next);
    // A deadline spent between hops ends the loop before another exchange starts.
    if (Clock::now() >= deadline)
      return fail("time limit of " + LimitText(options.limit) + " exceeded while awaiting headers");
  }
}

}  // namespace detail

// Building the roots through PublicRoots also runs the rest of InitOnce.
void InitRequestHelper() { detail::PublicRoots(); }

CurlResult Curl(std::string_view method, const std::string& url, std::string_view body,
                const std::map<std::string, std::string>& headers) {
  // Anything that throws, such as an allocation, becomes a status-0 result, which keeps Curl's
  // promise never to throw.
  try {
    return detail::CurlWith(detail::CurlOptions{}, method, url, body, headers);
  } catch (const std::exception& e) {
    return {0, "", std::string("request failed: ") + e.what()};
  }
}

// A name with any non-token byte is returned untouched. Otherwise the letter at the start and each
// letter after a '-' is raised and the rest are lowered: "x-FOO-bar" gives "X-Foo-Bar".
std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  for (unsigned char c : name)
    if (!detail::IsTokenChar(c)) return out;
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // upper is set from the character just written, so only the character right after '-' can be
    // capitalised; a digit there, as in "x-1abc", leaves the 'a' lower-case.
    upper = c == '-';
  }
  return out;
}

std::array<uint8_t, 16> Md5(std::string_view text) {
  std::array<uint8_t, 16> out{};
  unsigned int len = 0;
  // EVP_Digest writes 16 bytes into out; the length it reports is not needed, because the MD5
  // digest size is fixed.
  EVP_Digest(text.data(), text.size(), out.data(), &len, EVP_md5(), nullptr);
  return out;
}

std::string MD5(std::string_view text) {
  // Each byte becomes two lower-case hex digits, high nibble first: 0x3f gives "3f", so the result
  // is always 32 characters.
  static constexpr char kHex[] = "0123456789abcdef";
  const auto digest = Md5(text);
  std::string out;
  out.reserve(32);
  for (uint8_t b : digest) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0f]);
  }
  return out;
}

}  // namespace fg::panel
