// The agent's own HTTP(S) requests: one function, Curl, for the panel, the address list and the
// managed-proxy list.
//
// Every call is independent: a fresh connection ("Connection: close", nothing reused or cached),
// no cookies, no proxy from the environment. Each TCP connection is opened by the process-wide
// outbound dialer (proxy/dialer.hpp), which receives the URL's host name unresolved. HTTPS trusts
// only the roots built into the program (never the host's certificate store) and checks the
// certificate chain and the host name. HTTP/2 is offered through ALPN; gzip bodies are decoded.
// Redirects are followed (at most 10): 301/302/303 continue as GET without body, 307/308 resend
// the method and body; the request headers go along. One overall limit of 30 seconds covers
// dialing, TLS, redirects and reading the body.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "proxy/user_agent.hpp"

namespace fg::panel {

using proxy::defaultRand;
using proxy::userAgents;

struct CurlResult {
  long status = 0;                   // 0 when no response arrived
  std::string body;                  // the bytes read (possibly partial on a read error)
  std::optional<std::string> error;  // absent on success
};

// Prepares the random generator, the built-in trust roots and the HTTP library. Runs once at
// process start, before any other thread exists. Curl also runs it on first use.
void InitRequestHelper();

// One request; never throws, never logs.
//  - A non-empty body is sent with its Content-Length; no Content-Type is added.
//  - User-Agent is a random entry of `userAgents`; each `headers` entry is then set under its
//    canonical name (first letter and every letter after "-" upper-case, the rest lower-case),
//    replacing earlier values, so a "user-agent" entry replaces the random one.
//  - A method that is not an HTTP token, a URL that does not parse or is not http/https, or a
//    header name or value that cannot be sent as is, gives status 0 and an error; nothing is sent.
//  - No response (dial, TLS, time limit, more than 10 redirects): status 0, empty body, error.
//  - A failure while reading the body: the status, the bytes read so far and an error.
//  - Any status code is returned as it is, with no error.
CurlResult Curl(std::string_view method, const std::string& url, std::string_view body,
                const std::map<std::string, std::string>& headers = {});

// Lower-case hexadecimal MD5 of `text`.
std::string MD5(std::string_view text);
// The 16-byte MD5 digest of `text`.
std::array<uint8_t, 16> Md5(std::string_view text);

// "content-TYPE" -> "Content-Type". Names holding characters outside an HTTP token stay as
// they are.
std::string CanonicalHeaderKey(std::string_view name);

}  // namespace fg::panel
