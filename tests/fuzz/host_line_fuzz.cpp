// Fuzzes the HTTP relay's routing of a first read: the Host line scan, the name taken from it and
// the parent-name lookup. Checks that the value is a line of the input without surrounding blanks
// or line ends, and that a rule is found only under the name itself or one of its parent names.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/concurrent_map.hpp"
#include "core/shared.hpp"
#include "relay/host_match.hpp"

namespace {

constexpr std::array<std::string_view, 5> kKeys = {"example.com", "b.example.com", "com", "localhost", "école.example"};

// Distinct stand-ins for rules: only compared, never used.
std::array<char, kKeys.size()> marks;
fg::RulePtr mark(size_t i) { return fg::RulePtr(std::shared_ptr<void>(), reinterpret_cast<fg::Rule*>(&marks[i])); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace fg;
  static ConcurrentMap<RulePtr>* table = [] {
    auto* t = new ConcurrentMap<RulePtr>();
    for (size_t i = 0; i < kKeys.size(); ++i) t->Store(kKeys[i], mark(i));
    return t;
  }();

  // The relay examines one read of at most kHostPeekSize bytes.
  const std::string_view input(reinterpret_cast<const char*>(data), std::min(size, relay::kHostPeekSize));
  const std::string_view value = relay::ScanHostLine(input);
  if (!value.empty()) {
    if (value.data() < input.data() || value.data() + value.size() > input.data() + input.size()) std::abort();
    if (value.find_first_of("\r\n") != std::string_view::npos) std::abort();
    if (value.front() == ' ' || value.front() == '\t' || value.back() == ' ' || value.back() == '\t') std::abort();
  }
  const std::string name = relay::ParseHostToName(value);
  const RulePtr rule = relay::MatchHostRule(*table, name);
  if (rule) {
    size_t i = 0;
    while (i < kKeys.size() && rule.get() != reinterpret_cast<Rule*>(&marks[i])) ++i;
    if (i == kKeys.size()) std::abort();
    const std::string_view key = kKeys[i];
    // The key is the name itself, or a parent of a name with more than one dot.
    if (name != key) {
      if (name.size() <= key.size() || !std::string_view(name).ends_with(key)) std::abort();
      if (name[name.size() - key.size() - 1] != '.') std::abort();
      if (std::string_view(name).find('.') == name.rfind('.')) std::abort();
    }
  }
  return 0;
}
