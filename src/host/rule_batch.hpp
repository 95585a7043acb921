// Applying the packet-filter changes of one rule pass in batches.
//
// A node carries thousands of port forwards and one tool process per rule costs 10-60 ms, so a
// pass collects its rule commands and applies them with one "iptables-restore --noflush" per
// segment. The host ends up exactly as if each command had run on its own:
//  - commands keep their call order (within a segment and across segments);
//  - a command whose values could change the meaning of a restore line (anything outside a
//    plain set of characters) never goes into a batch: it ends the segment and runs alone;
//  - if a batch is rejected, its commands run one by one, so a rejected rule leaves only itself
//    out;
//  - log lines and other queued steps (host-table changes) run in call order after the commands
//    before them have been applied.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace fg::host {

class RuleBatch {
 public:
  // Opens a batch on the calling thread; rule commands run while it is open are queued in it.
  RuleBatch();
  // Applies everything still queued.
  ~RuleBatch();
  RuleBatch(const RuleBatch&) = delete;
  RuleBatch& operator=(const RuleBatch&) = delete;

  // Applies everything queued so far.
  void Flush();

  // Whether batching is used at all (on by default; off runs every command on its own).
  static void SetEnabled(bool on);

 private:
  friend void RunRuleCommand(std::string_view, std::vector<std::string>, std::string);
  friend void RunRuleStep(std::function<void()>);
  struct Entry {
    std::string tmpl;                // empty for a plain step
    std::vector<std::string> values;
    std::string logLine;             // info line written after the command, if not empty
    std::function<void()> step;
  };
  void ApplySegment(std::vector<Entry>& segment);
  std::vector<Entry> entries_;
  RuleBatch* outer_;
};

// Runs an iptables template ("iptables -t <table> ...") with its values and then logs `logLine`
// at the info level: at once, or queued in the calling thread's open batch.
void RunRuleCommand(std::string_view tmpl, std::vector<std::string> values, std::string logLine);
// Runs `step` at once, or queued in the calling thread's open batch, in call order.
void RunRuleStep(std::function<void()> step);

// Whether `value` may appear in an iptables-restore line without changing its meaning.
bool BatchSafeValue(std::string_view value);

}  // namespace fg::host
