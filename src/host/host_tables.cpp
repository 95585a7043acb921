/*
 * Adds rules to and removes them from the relays' host tables. Each change is handed to
 * RunRuleStep, so inside an open rule batch it happens in call order, after the queued commands
 * before it are applied.
 */
#include "host/host_tables.hpp"

#include <fmt/format.h>

#include "core/logger.hpp"
#include "core/shared.hpp"
#include "core/text.hpp"
#include "host/rule_batch.hpp"

namespace fg::host {
namespace {

void Store(ConcurrentMap<RulePtr>& table, const RulePtr& rule, std::string_view kind) {
  // The config is read now, so a later SetConfig does not change which name this step stores or
  // removes.
  const auto config = rule->Config();
  RunRuleStep([&table, rule, config, kind] {
    const std::string key = LowerName(config->Listen);
    table.Store(key, rule);
    logger::Infof("Loaded [{}] ({}) {} => {}", rule->ID, kind, key, config->Forward);
  });
}

// If rule A and then rule B were stored for "Example.com", deleting A leaves B's route in place.
void Remove(ConcurrentMap<RulePtr>& table, const RulePtr& rule, std::string_view kind) {
  const auto config = rule->Config();
  RunRuleStep([&table, rule, config, kind] {
    const std::string key = LowerName(config->Listen);
    // A name that now routes to another (still listed) rule keeps its route.
    table.DeleteIf(key, [&](const RulePtr& current) { return current == rule; });
    logger::Infof("Deleted [{}] ({}) {} => {}", rule->ID, kind, key, config->Forward);
  });
}

}  // namespace

void NewHTTP(const RulePtr& rule) { Store(httpHosts(), rule, "HTTP"); }
void DeleteHTTP(const RulePtr& rule) { Remove(httpHosts(), rule, "HTTP"); }
void NewHTTPS(const RulePtr& rule) { Store(httpsHosts(), rule, "HTTPS"); }
void DeleteHTTPS(const RulePtr& rule) { Remove(httpsHosts(), rule, "HTTPS"); }

}  // namespace fg::host
