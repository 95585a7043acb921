// Process-wide shared objects, created once at start-up and never replaced.
#pragma once

#include <memory>
#include <string>

#include "core/concurrent_map.hpp"
#include "core/stop_signal.hpp"

namespace fg {

struct Rule;
using RulePtr = std::shared_ptr<Rule>;

// Lower-cased host name to rule, for the HTTP relay.
ConcurrentMap<RulePtr>& httpHosts();
// Lower-cased server name to rule, for the HTTPS relay (TCP and QUIC).
ConcurrentMap<RulePtr>& httpsHosts();
// Rule ID to rule.
ConcurrentMap<RulePtr>& ruleTable();
// SSH login name to upstream address.
ConcurrentMap<std::string>& sshUsers();
// Set once at shutdown; ends the periodic tasks.
StopSignal& stopSignal();

// Creates the shared objects in their defined order (hosts, rules, SSH users, stop signal).
void CreateSharedObjects();

}  // namespace fg
