/*
 * Reads and writes on TCP sockets by calling recv or send directly without blocking, awaiting
 * readiness only after EAGAIN and then trying again. EINTR retries at once. Failures come back as
 * system-category codes together with the bytes handled so far.
 */
#include "relay/socket_io.hpp"

#include <asio/error.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <sys/socket.h>

#include <cerrno>

#include "relay/relay_errors.hpp"

namespace fg::relay {
namespace {

std::error_code systemError(int e) { return {e, asio::error::get_system_category()}; }

}  // namespace

asio::awaitable<IoResult> ReadOnce(asio::ip::tcp::socket& socket, std::span<uint8_t> dst) {
  // With an empty span, recv would return 0, which would read as end of stream.
  if (dst.empty()) co_return IoResult{};
  for (;;) {
    const ssize_t n = ::recv(socket.native_handle(), dst.data(), dst.size(), MSG_DONTWAIT);
    if (n > 0) co_return IoResult{static_cast<size_t>(n), {}};
    if (n == 0) co_return IoResult{0, EndOfStream()};
    const int e = errno;
    if (e == EINTR) continue;
    if (e != EAGAIN && e != EWOULDBLOCK) co_return IoResult{0, systemError(e)};
    std::error_code ec;
    co_await socket.async_wait(asio::socket_base::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    // A failed wait, such as a cancellation, ends the read with nothing read.
    if (ec) co_return IoResult{0, ec};
  }
}

asio::awaitable<IoResult> WriteAll(asio::ip::tcp::socket& socket, std::span<const uint8_t> src) {
  size_t done = 0;
  while (done < src.size()) {
    const ssize_t n = ::send(socket.native_handle(), src.data() + done, src.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    // A send that takes nothing from a non-empty request counts as a broken pipe. MSG_NOSIGNAL
    // keeps a closed peer from raising SIGPIPE.
    const int e = n < 0 ? errno : EPIPE;
    if (e == EINTR) continue;
    if (e != EAGAIN && e != EWOULDBLOCK) co_return IoResult{done, systemError(e)};
    std::error_code ec;
    co_await socket.async_wait(asio::socket_base::wait_write, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return IoResult{done, ec};
  }
  co_return IoResult{done, {}};
}

}  // namespace fg::relay
