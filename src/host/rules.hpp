// The live forwarding rules: rule ID to rule, and each rule's effect on the node.
// TCP and UDP rules become DNAT rules in the nat table; HTTP and HTTPS rules go to the relays'
// host tables. Called from one task at a time (start-up, then the synchronisation task).
#pragma once

#include <string>

#include "host/rule.hpp"
#include "panel/records.hpp"

namespace fg::host {

// Creates, stores and applies a rule. A rule whose NAT name is not in the node configuration is
// declined silently (not stored).
void NewRule(const std::string& id, const RuleConfig& config);

// Applies one rule of a synchronisation pass. Unknown ID: NewRule. Known ID whose protocol, NAT
// name, Listen or (tcp/udp) Forward changed: the old effect is withdrawn as DeleteRule does and
// the new one applied as NewRule does, under the same ID. Otherwise the configuration is swapped
// in as one unit (an http/https Forward change takes effect for the next connection).
void UpdateRule(const std::string& id, const RuleConfig& config);

// Removes the rule stored under `id` (atomically) and withdraws its effect.
void DeleteRule(const std::string& id);

void NewTCP(const Rule& rule);
void DeleteTCP(const Rule& rule);
void NewUDP(const Rule& rule);
void DeleteUDP(const Rule& rule);

}  // namespace fg::host
