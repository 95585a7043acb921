// Placeholder until the request helper lands.
#include "panel/request.hpp"

namespace fg::panel {
void InitRequestHelper() {}
CurlResult Curl(std::string_view, const std::string&, std::string_view, const std::map<std::string, std::string>&) {
  return {0, "", std::string("not implemented")};
}
std::string MD5(std::string_view) { return std::string(32, '0'); }
std::array<uint8_t, 16> Md5(std::string_view) { return {}; }
}  // namespace fg::panel
