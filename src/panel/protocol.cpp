#include "panel/protocol.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/settings.hpp"

namespace fg::panel {

std::string Envelope(std::string_view action) {
  const Setting& s = setting();
  // Built by hand to fix the member order; the JSON writer escapes the action text.
  return fmt::format("{{\"Action\":{},\"NodeID\":{},\"Token\":\"{}\",\"Version\":\"{}\"}}",
                     nlohmann::json(std::string(action)).dump(), s.NodeID, MD5(s.License), kVersion);
}

CurlResult SendAction(std::string_view action) { return Curl("POST", setting().Api, Envelope(action)); }

}  // namespace fg::panel
