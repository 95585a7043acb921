#include "host/block_cn.hpp"

#include <span>

#include "core/logger.hpp"
#include "host/address_set.hpp"
#include "host/command.hpp"

namespace fg::host {
namespace {

// Which match a rule template takes in place of its "@" word.
enum class Match {
  In,     // traffic to the node: "-d IP" or "-i Ethernet"
  Out,    // forwarded traffic out of the internal network: "-s Cidr ! -d Cidr" or "-s Cidr -o Ethernet"
  Allow,  // allow-list entries, which name their own "-d": "-s Cidr" or "-s Cidr -o Ethernet"
  Reset,  // the node's own outgoing resets: "-s IP" or "-o Ethernet"
};

struct Template {
  Match match;
  std::string_view text;
};

constexpr Template kBlockIn[] = {
    {Match::In, "iptables -t mangle -A PREROUTING @ -p tcp -m set --match-set china-mainland src -j DROP"},
    {Match::In, "iptables -t mangle -A PREROUTING @ -p udp -m set --match-set china-mainland src -j DROP"},
};

// Drops traffic to the set, except HTTP(S) to four servers, DNS to two resolvers, NTP to two
// servers and every established or related flow.
constexpr Template kBlockOut[] = {
    {Match::Out, "iptables -t mangle -A POSTROUTING @ -p tcp -m set --match-set china-mainland dst -j DROP"},
    {Match::Out, "iptables -t mangle -A POSTROUTING @ -p udp -m set --match-set china-mainland dst -j DROP"},
    {Match::Allow, "iptables -t mangle -I POSTROUTING @ -p tcp -m multiport --dports 80,443 -d 101.6.15.130 -j RETURN"},
    {Match::Allow, "iptables -t mangle -I POSTROUTING @ -p tcp -m multiport --dports 80,443 -d 117.156.18.146 -j RETURN"},
    {Match::Allow, "iptables -t mangle -I POSTROUTING @ -p udp --dport 53 -d 223.5.5.5 -j RETURN"},
    {Match::Allow, "iptables -t mangle -I POSTROUTING @ -p tcp --dport 53 -d 223.5.5.5 -j RETURN"},
    {Match::Allow, "iptables -t mangle -I POSTROUTING @ -p udp --dport 53 -d 114.114.114.114 -j RETURN"},
    {Match::Allow, "iptables -t mangle -I POSTROUTING @ -p tcp --dport 53 -d 114.114.114.114 -j RETURN"},
    {Match::Allow, "iptables -t mangle -I POSTROUTING @ -p tcp -m multiport --dports 80,443 -d 54.223.93.38 -j RETURN"},
    {Match::Allow, "iptables -t mangle -I POSTROUTING @ -p tcp -m multiport --dports 80,443 -d 140.179.55.172 -j RETURN"},
    {Match::Allow, "iptables -t mangle -I POSTROUTING @ -p udp --dport 123 -d 120.25.115.20 -j RETURN"},
    {Match::Allow, "iptables -t mangle -I POSTROUTING @ -p udp --dport 123 -d 139.199.215.251 -j RETURN"},
    {Match::Out, "iptables -t mangle -I POSTROUTING @ -m state --state RELATED,ESTABLISHED -j RETURN"},
};

// Sources in the set must open connections steadily ("secureList", 6 within 60 s) before they
// pass ("connected", for a day); everything else from them is dropped.
constexpr Template kBlockGFW[] = {
    {Match::In, "iptables -t mangle -A PREROUTING @ -p tcp -m set ! --match-set china-mainland src -j RETURN"},
    {Match::In, "iptables -t mangle -A PREROUTING @ -p udp -m set ! --match-set china-mainland src -j RETURN"},
    {Match::In, "iptables -t mangle -A PREROUTING @ -p tcp --syn -m recent --name secureList --set"},
    {Match::In, "iptables -t mangle -A PREROUTING @ -p udp -m recent --name secureList --set"},
    {Match::In, "iptables -t mangle -A PREROUTING @ -m state --state NEW -j RETURN"},
    {Match::In, "iptables -t mangle -A PREROUTING @ -p tcp --tcp-flags FIN,SYN,RST,ACK FIN -j RETURN"},
    {Match::In,
     "iptables -t mangle -A PREROUTING @ -p tcp -m recent --name secureList --rcheck --seconds 60 --hitcount 6 "
     "-m recent --name connected --set -j RETURN"},
    {Match::In,
     "iptables -t mangle -A PREROUTING @ -p udp -m recent --name secureList --rcheck --seconds 60 --hitcount 6 "
     "-m recent --name connected --set -j RETURN"},
    {Match::In, "iptables -t mangle -A PREROUTING @ ! -p icmp -j DROP"},
    {Match::In, "iptables -t mangle -I PREROUTING @ -p tcp -m recent --name connected --rcheck --seconds 86400 -j RETURN"},
    {Match::In, "iptables -t mangle -I PREROUTING @ -p udp -m recent --name connected --rcheck --seconds 86400 -j RETURN"},
    {Match::In, "iptables -t mangle -I PREROUTING @ -m state --state RELATED -j RETURN"},
    {Match::In, "iptables -t mangle -I PREROUTING @ -m state --state INVALID -j DROP"},
    {Match::Reset, "iptables -t mangle -A POSTROUTING @ -p tcp --tcp-flags FIN,SYN,RST,ACK RST -j DROP"},
};

// Inserted last, so they stand above the mode's rules. The open-port list follows the match.
constexpr std::string_view kOpenPorts[] = {
    "iptables -t mangle -I PREROUTING @ -p tcp -m multiport --dports %s -j RETURN",
    "iptables -t mangle -I PREROUTING @ -p udp -m multiport --dports %s -j RETURN",
    "iptables -t mangle -I PREROUTING @ -m state --state RELATED,ESTABLISHED -j RETURN",
};

struct Fragment {
  std::string_view text;
  std::vector<std::string> values;
};

// The match of `m` for `nat`: on the public address when `byAddress`, else on the interface.
Fragment MatchFor(Match m, const NAT& nat, bool byAddress) {
  if (byAddress) {
    switch (m) {
      case Match::In: return {"-d %s", {nat.IP}};
      case Match::Out: return {"-s %s ! -d %s", {nat.Cidr, nat.Cidr}};
      // The allow-list rules name their server with "-d"; iptables takes one "-d" per rule.
      case Match::Allow: return {"-s %s", {nat.Cidr}};
      case Match::Reset: return {"-s %s", {nat.IP}};
    }
  } else {
    switch (m) {
      case Match::In: return {"-i %s", {nat.Ethernet}};
      case Match::Out:
      case Match::Allow: return {"-s %s -o %s", {nat.Cidr, nat.Ethernet}};
      case Match::Reset: return {"-o %s", {nat.Ethernet}};
    }
  }
  return {};
}

// Runs `tmpl` with its "@" word replaced by the fragment; the fragment's values come first,
// then `extra` for the template's own placeholders (which all follow the "@").
void Run(std::string_view tmpl, const Fragment& f, const std::vector<std::string>& extra = {}) {
  std::string text(tmpl);
  if (const size_t at = text.find(" @ "); at != std::string::npos) text.replace(at + 1, 1, f.text);
  std::vector<std::string> values = f.values;
  values.insert(values.end(), extra.begin(), extra.end());
  ExecArgs(text, values);
}

}  // namespace

std::optional<std::pair<std::string, std::string>> SplitHostPort(std::string_view a) {
  const size_t last = a.rfind(':');
  if (last == std::string_view::npos) return std::nullopt;  // no port
  std::string_view host;
  size_t hostEnd = 0;  // no '[' may appear from here on, no ']' from `closeEnd` on
  size_t closeEnd = 0;
  if (!a.empty() && a.front() == '[') {
    const size_t close = a.find(']');
    if (close == std::string_view::npos || close + 1 != last) return std::nullopt;
    host = a.substr(1, close - 1);
    hostEnd = 1;
    closeEnd = close + 1;
  } else {
    host = a.substr(0, last);
    if (host.find(':') != std::string_view::npos) return std::nullopt;  // too many colons
  }
  if (a.find('[', hostEnd) != std::string_view::npos) return std::nullopt;
  if (a.find(']', closeEnd) != std::string_view::npos) return std::nullopt;
  return std::make_pair(std::string(host), std::string(a.substr(last + 1)));
}

std::string OpenPortList(const NAT& nat, const std::vector<ListenConfig>& listen) {
  std::string ports = "22";
  for (const auto& l : listen) {
    if (auto hp = SplitHostPort(l.Address)) {
      ports += ',';
      ports += hp->second;
    }
  }
  if (!nat.OtherOpenPort.empty()) {
    ports += ',';
    ports += nat.OtherOpenPort;
  }
  return ports;
}

void blockCN(const NAT& nat) {
  if (!nat.BlockCNIn && !nat.BlockCNOut && !nat.BlockGFW) return;
  loadAddressSet();

  const std::string ports = OpenPortList(nat, nodeConfig().Listen);
  const bool byAddress = !nat.IP.empty();
  if (byAddress || !nat.Ethernet.empty()) {
    std::span<const Template> mode = nat.BlockCNIn ? std::span<const Template>(kBlockIn)
                                     : nat.BlockCNOut ? std::span<const Template>(kBlockOut)
                                                      : std::span<const Template>(kBlockGFW);
    for (const auto& t : mode) Run(t.text, MatchFor(t.match, nat, byAddress));
    const Fragment in = MatchFor(Match::In, nat, byAddress);
    Run(kOpenPorts[0], in, {ports});
    Run(kOpenPorts[1], in, {ports});
    Run(kOpenPorts[2], in);
  }
  logger::Success("The traffic flow operation completed.");
}

}  // namespace fg::host
