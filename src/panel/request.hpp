// The agent's own HTTP(S) requests: one function, Curl, for the panel, the address list and the
// managed-proxy list. Trusts only the built-in public roots; every TCP connection is opened
// through the process-wide outbound dialer.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace fg::panel {

struct CurlResult {
  long status = 0;                   // 0 when no response arrived
  std::string body;                  // the bytes read (possibly partial on a read error)
  std::optional<std::string> error;  // absent on success
};

// Prepares the random generator and the built-in trust roots. Runs before start-up proper.
void InitRequestHelper();

// One request; never throws. See the header comment for trust and dialing.
CurlResult Curl(std::string_view method, const std::string& url, std::string_view body,
                const std::map<std::string, std::string>& headers = {});

// Lower-case hexadecimal MD5 of `text`.
std::string MD5(std::string_view text);
// The 16-byte MD5 digest of `text`.
std::array<uint8_t, 16> Md5(std::string_view text);

}  // namespace fg::panel
