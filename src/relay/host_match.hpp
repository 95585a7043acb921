// Host names of the HTTP and HTTPS relays: the Host line of a request's first bytes, the name
// taken from it, and the lookup that tries a name and then its parent names.
#pragma once

#include <string>
#include <string_view>

#include "core/concurrent_map.hpp"
#include "core/shared.hpp"

namespace fg::relay {

// The largest first read the HTTP relay examines.
inline constexpr size_t kHostPeekSize = 4096;

// The value of the first Host line in `bytes`. Lines are the maximal runs of bytes that are
// neither CR nor LF (CRLF and bare LF line ends alike, empty runs skipped); every line is a
// candidate, body bytes included. A Host line starts with the field name "host" in any case, then
// ":"; the value is the rest of the line without the spaces and tabs around it. Empty when no
// line qualifies.
std::string_view ScanHostLine(std::string_view bytes);

// The host part of a Host value: everything before its last ":" (if any), lower-cased.
std::string ParseHostToName(std::string_view host);

// The rule stored under `name`, or else under its parent names: a.b.example.com tries
// a.b.example.com, b.example.com and example.com, never com; a name with at most one "." is
// tried in full only. Null when none is stored.
RulePtr MatchHostRule(const ConcurrentMap<RulePtr>& table, std::string_view name);

}  // namespace fg::relay
