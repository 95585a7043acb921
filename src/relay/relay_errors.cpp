/*
 * Defines the error category for the relay's own Errc codes, giving the two TLS codes the
 * inspector's fixed messages, and sorts out stream ends and passing accept failures.
 */
#include "relay/relay_errors.hpp"

#include <asio/error.hpp>
#include <cerrno>
#include <string>

#include "inspect/tls_client_hello.hpp"

namespace fg::relay {
namespace {

class Category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "fg.relay"; }
  std::string message(int v) const override {
    switch (static_cast<Errc>(v)) {
      case Errc::unexpected_eof: return "unexpected EOF";
      case Errc::short_write: return "short write";
      case Errc::not_tls: return std::string(inspect::kErrNotTLS);
      case Errc::invalid_tls: return std::string(inspect::kErrInvalidTLS);
    }
    // Reached for values outside Errc, which a code built from a bare int can carry.
    return "unknown relay error";
  }
};

}  // namespace

const std::error_category& relay_category() {
  static const Category c;
  return c;
}

std::error_code make_error_code(Errc e) { return {static_cast<int>(e), relay_category()}; }

std::error_code EndOfStream() { return asio::error::eof; }

bool IsEndOfStream(const std::error_code& ec) { return ec == asio::error::eof; }

bool IsTemporaryAcceptError(const std::error_code& ec) {
  // Only errno values qualify, under either the asio or the standard system category; the same
  // number in any other category is never treated as temporary.
  if (ec.category() != asio::error::get_system_category() && ec.category() != std::system_category()) return false;
  switch (ec.value()) {
    case EINTR:
    case EMFILE:
    case ENFILE:
    case EAGAIN:
    case ETIMEDOUT:
    case ECONNRESET:
    case ECONNABORTED:
      return true;
    default:
      return false;
  }
}

}  // namespace fg::relay
