#include "relay/host_match.hpp"

#include <algorithm>

#include "core/text.hpp"

namespace fg::relay {
namespace {

bool isLineEnd(char c) { return c == '\r' || c == '\n'; }
bool isBlank(char c) { return c == ' ' || c == '\t'; }

// "host:" in any case at the start of the line.
bool startsWithHostField(std::string_view line) {
  static constexpr std::string_view kField = "host:";
  if (line.size() < kField.size()) return false;
  for (size_t i = 0; i < kField.size(); ++i) {
    char c = line[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    if (c != kField[i]) return false;
  }
  return true;
}

}  // namespace

std::string_view ScanHostLine(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    while (i < bytes.size() && isLineEnd(bytes[i])) ++i;
    size_t end = i;
    while (end < bytes.size() && !isLineEnd(bytes[end])) ++end;
    const std::string_view line = bytes.substr(i, end - i);
    if (startsWithHostField(line)) {
      std::string_view value = line.substr(5);
      while (!value.empty() && isBlank(value.front())) value.remove_prefix(1);
      while (!value.empty() && isBlank(value.back())) value.remove_suffix(1);
      return value;
    }
    i = end;
  }
  return {};
}

std::string ParseHostToName(std::string_view host) {
  if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) host = host.substr(0, colon);
  return LowerName(host);
}

RulePtr MatchHostRule(const ConcurrentMap<RulePtr>& table, std::string_view name) {
  for (;;) {
    if (auto rule = table.Load(name)) return *rule;
    if (std::count(name.begin(), name.end(), '.') <= 1) return nullptr;
    name.remove_prefix(name.find('.') + 1);
  }
}

}  // namespace fg::relay
