// A live forwarding rule, shared by the rule table and (for http/https) a host table.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "panel/records.hpp"

namespace fg {

struct Rule {
  Rule(std::string id, std::shared_ptr<const fg::NAT> nat, RuleConfig config)
      : ID(std::move(id)), NAT(std::move(nat)), config_(std::make_shared<const RuleConfig>(std::move(config))) {}

  const std::string ID;
  // The entry named by the rule's NAT name, resolved at creation; nullptr for a name without entry.
  const std::shared_ptr<const fg::NAT> NAT;

  // The whole configuration as one unit: readers see the old or the new one, never a mix.
  std::shared_ptr<const RuleConfig> Config() const { return config_.load(std::memory_order_acquire); }
  void SetConfig(RuleConfig c) {
    config_.store(std::make_shared<const RuleConfig>(std::move(c)), std::memory_order_release);
  }

 private:
  std::atomic<std::shared_ptr<const RuleConfig>> config_;
};

using RulePtr = std::shared_ptr<Rule>;

}  // namespace fg
