// Text helpers shared by the host tables and the relays.
#pragma once

#include <string>
#include <string_view>

namespace fg {

// Lower-cases a host or server name: ASCII A-Z to a-z, other UTF-8 text by the Unicode simple
// lower-case mapping. Invalid UTF-8 bytes are kept as they are. Rule keys and names taken from
// requests go through the same function so that they compare equal.
std::string LowerName(std::string_view name);

}  // namespace fg
