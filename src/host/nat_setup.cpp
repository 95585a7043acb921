#include "host/nat_setup.hpp"

#include "core/logger.hpp"
#include "host/block_cn.hpp"
#include "host/command.hpp"
#include "panel/records.hpp"

namespace fg::host {
namespace {

void SourceNAT(const NAT& nat) {
  if (!nat.IP.empty()) {
    Execf("iptables -t nat -A POSTROUTING -s %s -j SNAT --to-source %s", nat.Cidr, nat.IP);
    logger::Infof("NAT ({}) Forward To IP: {}", nat.Cidr, nat.IP);
  } else if (!nat.Ethernet.empty() && nat.FullCone) {
    // Stock kernels lack this target; the tool then rejects the rule and nothing is installed.
    Execf("iptables -t nat -A POSTROUTING -s %s -o %s -j FULLCONENAT", nat.Cidr, nat.Ethernet);
    Execf("iptables -t nat -A PREROUTING -i %s -j FULLCONENAT", nat.Ethernet);
    logger::Infof("NAT ({}) Forward To Ethernet (FullCone NAT): {}", nat.Cidr, nat.Ethernet);
  } else if (!nat.Ethernet.empty()) {
    Execf("iptables -t nat -A POSTROUTING -s %s -o %s -j MASQUERADE", nat.Cidr, nat.Ethernet);
    logger::Infof("NAT ({}) Forward To Ethernet: {}", nat.Cidr, nat.Ethernet);
  }
}

void SetupEntry(const NAT& nat) {
  SourceNAT(nat);
  if (!nat.BlockPort.empty()) {
    Execf("iptables -t filter -A FORWARD -s %s ! -d %s -p tcp -m multiport --dports %s -j DROP", nat.Cidr,
          nat.Cidr, nat.BlockPort);
    Execf("iptables -t filter -A FORWARD -s %s ! -d %s -p udp -m multiport --dports %s -j DROP", nat.Cidr,
          nat.Cidr, nat.BlockPort);
  }
  blockCN(nat);
  // Inserted after the entry's filter rules so that it stands above them: replies that reach a
  // transparent upstream socket are marked and delivered locally through table 23333.
  Execf("iptables -t mangle -I PREROUTING -s %s ! -d %s -m socket -j MARK --set-mark 23333", nat.Cidr, nat.Cidr);
}

}  // namespace

void setupNode() {
  Exec("ip route flush table 23333");
  Exec("ip rule del from all fwmark 23333 lookup 23333");
  Exec("ip route add local default dev lo table 23333");
  Exec("ip rule add from all fwmark 23333 lookup 23333");

  const NodeConfig& config = nodeConfig();
  for (const auto& [name, entry] : config.NAT) {
    if (entry) SetupEntry(*entry);  // a name sent as null holds no entry
  }
  for (const auto& line : config.PostUp) Exec(line);
}

}  // namespace fg::host
