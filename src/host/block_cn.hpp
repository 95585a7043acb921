// The China-mainland filter of one NAT entry: mangle rules that match the "china-mainland"
// address set, in one of three modes, with the node's service ports kept open.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "panel/records.hpp"

namespace fg::host {

// Splits "host:port" or "[host]:port" at the last colon. The host may be empty (":80"); the
// port is not checked. nullopt when there is no port or the brackets and colons do not fit.
std::optional<std::pair<std::string, std::string>> SplitHostPort(std::string_view address);

// "22", then "," and the port of every listener address that splits, in list order, then ","
// and `OtherOpenPort` when it is not empty.
std::string OpenPortList(const NAT& nat, const std::vector<ListenConfig>& listen);

// Installs the filter rules of `nat` (mode by the first set flag of BlockCNIn, BlockCNOut,
// BlockGFW; rules on the public address when IP is set, else on the interface Ethernet), loading
// the address set first if no earlier call did. Does nothing when no flag is set.
void blockCN(const NAT& nat);

}  // namespace fg::host
