// Error values of the relay: stream ends, the two fixed answers of the TLS record reader, and
// which accept failures are passing.
#pragma once

#include <system_error>

namespace fg::relay {

enum class Errc {
  unexpected_eof = 1,  // a stream ended inside a block that had to be read whole
  short_write,         // a destination took fewer bytes than it was given
  not_tls,             // "not tls connection"
  invalid_tls,         // "invalid tls packet"
};

const std::error_category& relay_category();
std::error_code make_error_code(Errc e);

// End of stream, as every stream of the relay reports it.
std::error_code EndOfStream();
bool IsEndOfStream(const std::error_code& ec);

// Accept failures a listener retries: interrupted, out of descriptors, nothing ready, or a
// connection that went away before it was taken.
bool IsTemporaryAcceptError(const std::error_code& ec);

}  // namespace fg::relay

template <>
struct std::is_error_code_enum<fg::relay::Errc> : std::true_type {};
