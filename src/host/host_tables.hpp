// The host tables of the HTTP and HTTPS relays: lower-cased name to rule.
#pragma once

#include "host/rule.hpp"

namespace fg::host {

// Stores the rule under its lower-cased Listen name (replacing any rule there) and logs
// "Loaded [id] (HTTP) name => forward".
void NewHTTP(const RulePtr& rule);
// Removes the rule's name if it still maps to this rule and logs "Deleted [id] (HTTP) ...".
void DeleteHTTP(const RulePtr& rule);
void NewHTTPS(const RulePtr& rule);
void DeleteHTTPS(const RulePtr& rule);

}  // namespace fg::host
