// Reads and writes on a TCP socket that go straight to the descriptor and wait for readiness only
// when the socket has nothing to give or no room to take. An operation that can complete at once
// costs exactly its one system call, with no trip through the I/O context in between.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <cstdint>
#include <span>

#include "relay/io_result.hpp"

namespace fg::relay {

// One read of at most dst.size() bytes; end of stream is EndOfStream().
asio::awaitable<IoResult> ReadOnce(asio::ip::tcp::socket& socket, std::span<uint8_t> dst);

// Writes all of `src` (as many writes as it takes); the count is what was written.
asio::awaitable<IoResult> WriteAll(asio::ip::tcp::socket& socket, std::span<const uint8_t> src);

}  // namespace fg::relay
