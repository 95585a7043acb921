// The panel protocol: node configuration and forwarding rules.
#pragma once

namespace fg::panel {

// Fetches and stores the node configuration, then runs the host set-up. Fatal on any failure.
void getConfig();
// Loads the full rule list once at start-up. Fatal on failure; 204 means no rules.
void getRules();
// One reconciliation pass: errors are logged with "[Scheduled Task]" and change nothing.
void updateRules();

}  // namespace fg::panel
