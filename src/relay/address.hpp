// Addresses in "host:port" form, as rules and listeners give them.
#pragma once

#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace fg::relay {

struct HostPort {
  std::string host;  // without brackets; may be empty
  std::string port;
};

// Splits "host:port", "[v6]:port" or ":port". Nullopt when the text has no port part.
std::optional<HostPort> SplitHostPort(std::string_view address);

// A port number or a service name for `proto` ("tcp" or "udp"); nullopt when it names none.
std::optional<unsigned short> ParsePort(std::string_view port, const char* proto);

// Where a listener for `network` ("tcp" or "udp") binds `address`. An empty host, "::" or
// "[::]" is every IPv4 and IPv6 address (dualStack); a host name takes one of its addresses,
// IPv4 first. On failure returns nullopt with `error` set ("listen <network> <address>: ...").
struct ListenTarget {
  asio::ip::address address;
  unsigned short port = 0;
  bool dualStack = false;
};
std::optional<ListenTarget> ResolveListenAddress(const char* network, std::string_view address,
                                                 std::string& error);

// The IPv4 form of an address: IPv4 itself, or an IPv4-mapped IPv6 address. Nullopt otherwise.
std::optional<asio::ip::address_v4> AsIPv4(const asio::ip::address& a);

// host:port, an IPv6 host in brackets, an IPv4-mapped one in its IPv4 form.
std::string FormatEndpoint(const asio::ip::address& a, unsigned short port);
template <class Endpoint> std::string FormatEndpoint(const Endpoint& ep) {
  return FormatEndpoint(ep.address(), ep.port());
}

}  // namespace fg::relay
