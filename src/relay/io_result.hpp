// The outcome of one read or write on a stream.
#pragma once

#include <cstddef>
#include <system_error>

namespace fg::relay {

// A count and an error (absent on success).
struct IoResult {
  size_t count = 0;
  std::error_code error;
};

}  // namespace fg::relay
