#include "relay/address.hpp"

#include <netdb.h>

#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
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

std::optional<ListenTarget> ResolveListenAddress(const char* network, std::string_view address,
                                                 std::string& error) {
  const auto hp = SplitHostPort(address);
  if (!hp) {
    error = fmt::format("listen {} {}: address {}: missing port in address", network, address, address);
    return std::nullopt;
  }
  const auto port = ParsePort(hp->port, network);
  if (!port) {
    error = fmt::format("listen {} {}: unknown port {}", network, address, hp->port);
    return std::nullopt;
  }
  if (hp->host.empty()) return ListenTarget{asio::ip::address_v6::any(), *port, true};
  std::error_code ec;
  const auto literal = asio::ip::make_address(hp->host, ec);
  if (!ec) return ListenTarget{literal, *port, literal.is_v6() && literal.is_unspecified()};
  addrinfo hints{};
  hints.ai_socktype = std::string_view(network) == "udp" ? SOCK_DGRAM : SOCK_STREAM;
  addrinfo* res = nullptr;
  if (const int rc = ::getaddrinfo(hp->host.c_str(), nullptr, &hints, &res); rc != 0) {
    error = fmt::format("listen {} {}: lookup {}: {}", network, address, hp->host, ::gai_strerror(rc));
    return std::nullopt;
  }
  std::optional<asio::ip::address> pick;
  for (addrinfo* a = res; a; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      pick = asio::ip::address_v4(ntohl(reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr.s_addr));
      break;
    }
    if (a->ai_family == AF_INET6 && !pick) {
      asio::ip::address_v6::bytes_type b;
      std::copy_n(reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr.s6_addr, 16, b.begin());
      pick = asio::ip::address_v6(b);
    }
  }
  ::freeaddrinfo(res);
  if (!pick) {
    error = fmt::format("listen {} {}: lookup {}: no suitable address found", network, address, hp->host);
    return std::nullopt;
  }
  return ListenTarget{*pick, *port, false};
}

}  // namespace fg::relay
