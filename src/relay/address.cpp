#include "relay/address.hpp"

#include <netdb.h>

#include <charconv>

namespace fg::relay {

std::optional<HostPort> SplitHostPort(std::string_view address) {
  HostPort hp;
  if (!address.empty() && address.front() == '[') {
    const size_t close = address.find(']');
    if (close == std::string_view::npos || close + 1 >= address.size() || address[close + 1] != ':')
      return std::nullopt;
    hp.host = std::string(address.substr(1, close - 1));
    hp.port = std::string(address.substr(close + 2));
  } else {
    const size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    hp.host = std::string(address.substr(0, colon));
    if (hp.host.find(':') != std::string::npos) return std::nullopt;  // IPv6 needs brackets
    hp.port = std::string(address.substr(colon + 1));
  }
  if (hp.host.find_first_of("[]") != std::string::npos) return std::nullopt;
  return hp;
}

std::optional<unsigned short> ParsePort(std::string_view port, const char* proto) {
  if (port.empty()) return std::nullopt;
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (ec == std::errc() && end == port.data() + port.size()) {
    if (value > 65535) return std::nullopt;
    return static_cast<unsigned short>(value);
  }
  servent entry{};
  servent* found = nullptr;
  char scratch[1024];
  const std::string name(port);
  if (::getservbyname_r(name.c_str(), proto, &entry, scratch, sizeof scratch, &found) != 0 || !found)
    return std::nullopt;
  return ntohs(static_cast<uint16_t>(found->s_port));
}

std::optional<asio::ip::address_v4> AsIPv4(const asio::ip::address& a) {
  if (a.is_v4()) return a.to_v4();
  if (a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return std::nullopt;
}

std::string FormatEndpoint(const asio::ip::address& a, unsigned short port) {
  if (auto v4 = AsIPv4(a)) return v4->to_string() + ":" + std::to_string(port);
  return "[" + a.to_string() + "]:" + std::to_string(port);
}

}  // namespace fg::relay
