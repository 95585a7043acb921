/*
 * Parses the ClientHello already held in a buffer and reports any parse failure as invalid_tls,
 * without a name.
 */
#include "relay/tls_reader.hpp"

namespace fg::relay {

ClientHelloName ParseBufferedClientHello(const WAFBuffer& buffer) {
  inspect::ServerName parsed = inspect::ParseClientHello(buffer.UnreadBytes());
  if (parsed.error) return {{}, make_error_code(Errc::invalid_tls)};
  return {std::move(parsed.name), {}};
}

}  // namespace fg::relay
