// The "china-mainland" address set: downloaded once per process from the address-list URL and
// loaded into the kernel through "ipset restore" and the transfer file "/tmp/cn.zone".
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace fg::host {

inline constexpr std::string_view kAddressSetName = "china-mainland";
inline constexpr const char* kAddressSetFile = "/tmp/cn.zone";

// The restore text for a downloaded list: the create line, then one add line per non-empty line
// of `list` (split at line feeds, in order). Every line ends with a line feed.
std::string AddressSetRestoreText(std::string_view list);

// Writes `text` to `path` as a new regular file with permission bits 0644. An existing entry at
// `path` is removed first, and a link planted there in the meantime is never followed. Returns
// the error text on failure.
std::optional<std::string> WriteNewFile(const std::string& path, std::string_view text);

// Loads the address set, once per process: later calls (and calls after a failed load) return
// at once. Logs its own progress and failures; the outcome is not returned.
void loadAddressSet();

}  // namespace fg::host
