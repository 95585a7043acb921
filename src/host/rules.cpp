/*
 * Turns forwarding-rule configurations into effects on the node and keeps the rule table in step
 * with them. NewRule resolves the rule's NAT name against the node configuration, stores the rule
 * and applies it. DeleteRule takes the rule out of the table and withdraws its effect. UpdateRule
 * chooses between creating, re-creating and swapping the configuration in place. Apply and
 * Withdraw dispatch on Protocol, and the TCP and UDP entry points share Dnat, which runs one
 * iptables template through RunRuleCommand.
 */
#include "host/rules.hpp"

#include <fmt/format.h>

#include "core/shared.hpp"
#include "host/host_tables.hpp"
#include "host/rule_batch.hpp"

namespace fg::host {
namespace {

// One template set per action and protocol. byAddress is used when the NAT entry has an IP and
// byInterface when it names an Ethernet device; their %s slots take the target, Listen and Forward
// in that order.
struct DnatTemplates {
  std::string_view byAddress, byInterface, logFormat;
};

constexpr DnatTemplates kNewTCP{
    "iptables -t nat -A PREROUTING -d %s -p tcp -m tcp --dport %s -j DNAT --to-destination %s",
    "iptables -t nat -A PREROUTING -i %s -p tcp -m tcp --dport %s -j DNAT --to-destination %s",
    "Loaded [{}] (TCP) {} => {}"};
constexpr DnatTemplates kDeleteTCP{
    "iptables -t nat -D PREROUTING -d %s -p tcp -m tcp --dport %s -j DNAT --to-destination %s",
    "iptables -t nat -D PREROUTING -i %s -p tcp -m tcp --dport %s -j DNAT --to-destination %s",
    "Deleted [{}] (TCP) {} => {}"};
constexpr DnatTemplates kNewUDP{
    "iptables -t nat -A PREROUTING -d %s -p udp -m udp --dport %s -j DNAT --to-destination %s",
    "iptables -t nat -A PREROUTING -i %s -p udp -m udp --dport %s -j DNAT --to-destination %s",
    "Loaded [{}] (UDP) {} => {}"};
constexpr DnatTemplates kDeleteUDP{
    "iptables -t nat -D PREROUTING -d %s -p udp -m udp --dport %s -j DNAT --to-destination %s",
    "iptables -t nat -D PREROUTING -i %s -p udp -m udp --dport %s -j DNAT --to-destination %s",
    "Deleted [{}] (UDP) {} => {}"};

void Dnat(const Rule& rule, const DnatTemplates& t) {
  if (!rule.NAT) return;
  // Read once so the command and the log line come from the same configuration.
  const auto config = rule.Config();
  std::string_view tmpl;
  std::string target;
  if (!rule.NAT->IP.empty()) {
    tmpl = t.byAddress;
    target = rule.NAT->IP;
  } else if (!rule.NAT->Ethernet.empty()) {
    tmpl = t.byInterface;
    target = rule.NAT->Ethernet;
  } else {
    return;
  }
  // fmt::runtime is needed because logFormat is a string_view, not a compile-time format string.
  RunRuleCommand(tmpl, {target, config->Listen, config->Forward},
                 fmt::format(fmt::runtime(t.logFormat), rule.ID, config->Listen, config->Forward));
}

// A protocol other than these four installs nothing, but NewRule still stores the rule.
void Apply(const RulePtr& rule) {
  const std::string& protocol = rule->Config()->Protocol;
  if (protocol == "tcp") NewTCP(*rule);
  else if (protocol == "udp") NewUDP(*rule);
  else if (protocol == "http") NewHTTP(rule);
  else if (protocol == "https") NewHTTPS(rule);
}

// Uses the configuration the rule was applied with, so the -D template matches the -A rule that
// was added.
void Withdraw(const RulePtr& rule) {
  const std::string& protocol = rule->Config()->Protocol;
  if (protocol == "tcp") DeleteTCP(*rule);
  else if (protocol == "udp") DeleteUDP(*rule);
  else if (protocol == "http") DeleteHTTP(rule);
  else if (protocol == "https") DeleteHTTPS(rule);
}

// Whether moving from `old` to `next` changes what the rule installs on the node.
bool EffectChanges(const RuleConfig& old, const RuleConfig& next) {
  // Forward only matters for tcp and udp, where it is built into the DNAT rule. An http rule whose
  // Forward alone changes gives false here.
  if (old.Protocol != next.Protocol || old.NAT != next.NAT || old.Listen != next.Listen) return true;
  const bool dnat = next.Protocol == "tcp" || next.Protocol == "udp";
  return dnat && old.Forward != next.Forward;
}

}  // namespace

void NewTCP(const Rule& rule) { Dnat(rule, kNewTCP); }
void DeleteTCP(const Rule& rule) { Dnat(rule, kDeleteTCP); }
void NewUDP(const Rule& rule) { Dnat(rule, kNewUDP); }
void DeleteUDP(const Rule& rule) { Dnat(rule, kDeleteUDP); }

// An unknown NAT name returns before Store, so the rule is neither kept nor applied. The rule is
// stored before it is applied.
void NewRule(const std::string& id, const RuleConfig& config) {
  const auto& entries = nodeConfig().NAT;
  const auto it = entries.find(config.NAT);
  if (it == entries.end()) return;
  auto rule = std::make_shared<Rule>(id, it->second, config);
  ruleTable().Store(id, rule);
  Apply(rule);
}

void UpdateRule(const std::string& id, const RuleConfig& config) {
  const auto existing = ruleTable().Load(id);
  if (!existing) {
    NewRule(id, config);
    return;
  }
  const RulePtr& rule = *existing;
  const auto old = rule->Config();
  if (*old == config) return;
  // The old rule is deleted first so its effect is withdrawn with the old templates. If the new
  // NAT name is unknown, NewRule declines it and the ID ends up with no rule at all.
  if (EffectChanges(*old, config)) {
    DeleteRule(id);
    NewRule(id, config);
    return;
  }
  // NAT is unchanged on this path, so the NAT entry resolved at creation stays valid.
  rule->SetConfig(config);
}

void DeleteRule(const std::string& id) {
  const auto removed = ruleTable().LoadAndDelete(id);
  // An unknown ID withdraws nothing.
  if (!removed) return;
  Withdraw(*removed);
}

}  // namespace fg::host
