/*
 * Fetches the node config and the rule map from the panel and hands them to the host layer. The
 * start-up calls end the process on any failed reply, while the periodic update only logs the
 * failure and keeps the current rules.
 */
#include "panel/panel.hpp"

#include "core/logger.hpp"
#include "core/shared.hpp"
#include "host/nat_setup.hpp"
#include "host/rule_batch.hpp"
#include "host/rules.hpp"
#include "panel/protocol.hpp"
#include "panel/records.hpp"

namespace fg::panel {

void getConfig() {
  // 204 is not special here: its empty body fails decoding like any other invalid body.
  auto reply = Ask<NodeConfig>("GetConfig", false);
  using R = decltype(reply);
  switch (reply.kind) {
    case R::PanelError:
      logger::Fatalf("The remote server returned an error message: {}", reply.text);
    case R::NoContent:
    case R::RequestError:
    case R::Invalid:
      logger::Fatalf("Failed to get config, error: {}", reply.text);
    case R::Accepted:
      break;
  }
  // Stored before setupNode runs, so setupNode works from the new config.
  nodeConfig() = std::move(reply.value);
  host::setupNode();
}

void getRules() {
  // NoContent means no rules: nothing is created and start-up continues.
  auto reply = Ask<RuleMap>("GetRules");
  using R = decltype(reply);
  switch (reply.kind) {
    case R::NoContent:
      return;
    case R::PanelError:
      logger::Fatalf("The remote server returned an error message: {}", reply.text);
    case R::RequestError:
    case R::Invalid:
      logger::Fatalf("Failed to get rules, error: {}", reply.text);
    case R::Accepted:
      break;
  }
  // One batch lives across every NewRule call and ends when the function returns.
  host::RuleBatch batch;
  for (const auto& [id, config] : reply.value) host::NewRule(id, config);
}

void updateRules() {
  auto reply = Ask<RuleMap>("UpdateRules");
  using R = decltype(reply);
  switch (reply.kind) {
    case R::NoContent:
      return;
    case R::PanelError:
      logger::Errorf("[Scheduled Task] The remote server returned an error message: {}", reply.text);
      return;
    case R::RequestError:
    case R::Invalid:
      logger::Errorf("[Scheduled Task] failed to get rules, error: {}", reply.text);
      return;
    case R::Accepted:
      break;
  }
  // The first batch's scope closes before the second batch is opened.
  const RuleMap& listed = reply.value;
  {
    // New IDs are created before any old one is removed.
    host::RuleBatch batch;
    for (const auto& [id, config] : listed) host::UpdateRule(id, config);
  }
  host::RuleBatch batch;
  ruleTable().Range([&](const std::string& id, const RulePtr&) {
    // Any ID in the table but absent from the reply is deleted; the callback returns true for
    // every entry.
    if (!listed.contains(id)) host::DeleteRule(id);
    return true;
  });
}

}  // namespace fg::panel
