// The records the panel sends: node configuration and forwarding rules.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "core/json_decode.hpp"

namespace fg {

// One egress NAT entry.
struct NAT {
  std::string Cidr;
  std::string IP;
  std::string Ethernet;
  bool FullCone = false;
  std::string BlockPort;
  bool BlockCNIn = false;
  bool BlockCNOut = false;
  bool BlockGFW = false;
  std::string OtherOpenPort;

  static constexpr auto Fields() {
    return std::make_tuple(json::field("Cidr", &NAT::Cidr), json::field("IP", &NAT::IP),
                           json::field("Ethernet", &NAT::Ethernet), json::field("FullCone", &NAT::FullCone),
                           json::field("BlockPort", &NAT::BlockPort), json::field("BlockCNIn", &NAT::BlockCNIn),
                           json::field("BlockCNOut", &NAT::BlockCNOut), json::field("BlockGFW", &NAT::BlockGFW),
                           json::field("OtherOpenPort", &NAT::OtherOpenPort));
  }
};

struct ListenConfig {
  std::string Type;     // "http", "https" or "ssh"
  std::string Address;  // host:port, the host may be empty

  static constexpr auto Fields() {
    return std::make_tuple(json::field("Type", &ListenConfig::Type), json::field("Address", &ListenConfig::Address));
  }
};

struct NodeConfig {
  // Entry name to entry; a name the panel sent as null maps to nullptr (a name without an entry).
  std::map<std::string, std::shared_ptr<fg::NAT>> NAT;
  std::vector<ListenConfig> Listen;
  std::vector<std::string> PostUp;
  std::vector<std::string> PostDown;

  static constexpr auto Fields() {
    return std::make_tuple(json::field("NAT", &NodeConfig::NAT), json::field("Listen", &NodeConfig::Listen),
                           json::field("PostUp", &NodeConfig::PostUp), json::field("PostDown", &NodeConfig::PostDown));
  }
};

struct RuleConfig {
  std::string NAT;       // name of the NAT entry
  std::string Protocol;  // "tcp", "udp", "http", "https"
  std::string Listen;    // port (range) or host name
  std::string Forward;   // DNAT destination or upstream host:port

  static constexpr auto Fields() {
    return std::make_tuple(json::field("NAT", &RuleConfig::NAT), json::field("Protocol", &RuleConfig::Protocol),
                           json::field("Listen", &RuleConfig::Listen), json::field("Forward", &RuleConfig::Forward));
  }
  bool operator==(const RuleConfig&) const = default;
};

using RuleMap = std::map<std::string, RuleConfig>;

// The process-wide node configuration, filled once by getConfig before any task starts.
NodeConfig& nodeConfig();

}  // namespace fg
