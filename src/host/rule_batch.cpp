/*
 * Queues rule commands and steps in the calling thread's innermost open RuleBatch and applies them
 * when it flushes. Runs of commands that convert to restore lines go to iptables-restore together;
 * any other command ends the run and executes alone, and steps and log lines follow in order.
 */
#include "host/rule_batch.hpp"

#include <atomic>
#include <map>

#include "core/logger.hpp"
#include "host/command.hpp"

namespace fg::host {
namespace {

// The innermost open batch of this thread; each batch saves the one it replaces in outer_ and puts
// it back when destroyed.
thread_local RuleBatch* current = nullptr;
std::atomic<bool> enabled{true};

constexpr std::string_view kPrefix = "iptables -t ";

// "iptables -t nat -A ..." -> table "nat", restore line "-A ..." with the values substituted.
bool RestoreLine(const std::string& tmpl, const std::vector<std::string>& values, std::string& table,
                 std::string& line) {
  if (tmpl.compare(0, kPrefix.size(), kPrefix) != 0) return false;
  for (const auto& v : values)
    if (!BatchSafeValue(v)) return false;
  const std::vector<std::string> argv = BuildArgv(tmpl, values);
  if (argv.size() < 4) return false;
  table = argv[2];
  line.clear();
  for (size_t i = 3; i < argv.size(); ++i) {
    if (i > 3) line += ' ';
    line += argv[i];
  }
  return true;
}

void Finish(const std::string& logLine) {
  if (!logLine.empty()) logger::Info(logLine);
}

}  // namespace

bool BatchSafeValue(std::string_view value) {
  if (value.empty()) return false;  // an empty argument would vanish from the line
  // The characters are limited so that no value can add words or quoting to a line: "eth0" passes,
  // "a b" does not.
  for (const char c : value) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == ':' || c == '/' || c == ',' || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

void RuleBatch::SetEnabled(bool on) { enabled.store(on); }

RuleBatch::RuleBatch() : outer_(current) { current = this; }

RuleBatch::~RuleBatch() {
  Flush();
  current = outer_;
}

void RuleBatch::Flush() {
  std::vector<Entry> segment;
  std::vector<Entry> all;
  // Takes the queue out first, so entries_ is empty while these entries are applied.
  all.swap(entries_);
  for (auto& e : all) {
    std::string table, line;
    if (!e.tmpl.empty() && !RestoreLine(e.tmpl, e.values, table, line)) {
      // Not expressible as a restore line: apply what came before, then this one alone.
      ApplySegment(segment);
      segment.clear();
      ExecArgs(e.tmpl, e.values);
      Finish(e.logLine);
      continue;
    }
    segment.push_back(std::move(e));
  }
  ApplySegment(segment);
}

void RuleBatch::ApplySegment(std::vector<Entry>& segment) {
  if (segment.empty()) return;
  // One section per table, lines in call order.
  std::map<std::string, std::string> sections;
  size_t commands = 0;
  for (const auto& e : segment) {
    if (e.tmpl.empty()) continue;
    std::string table, line;
    RestoreLine(e.tmpl, e.values, table, line);
    sections[table] += line + "\n";
    ++commands;
  }
  // A segment made only of steps has nothing to restore and counts as applied.
  bool applied = commands == 0;
  if (!applied) {
    std::string input;
    for (const auto& [table, lines] : sections) input += "*" + table + "\n" + lines + "COMMIT\n";
    // Any non-zero status, including -1 when the tool cannot start, sends the whole segment down
    // the one-by-one path below.
    applied = RunWithInput({"iptables-restore", "--noflush"}, input) == 0;
  }
  for (const auto& e : segment) {
    if (e.tmpl.empty()) {
      e.step();
      continue;
    }
    if (!applied) ExecArgs(e.tmpl, e.values);  // the batch was refused: one command at a time
    Finish(e.logLine);
  }
}

void RunRuleCommand(std::string_view tmpl, std::vector<std::string> values, std::string logLine) {
  // The command is queued only while this thread has a batch open and batching is on; otherwise it
  // runs and logs now.
  if (current && enabled.load()) {
    current->entries_.push_back({std::string(tmpl), std::move(values), std::move(logLine), {}});
    return;
  }
  ExecArgs(tmpl, values);
  Finish(logLine);
}

void RunRuleStep(std::function<void()> step) {
  if (current && enabled.load()) {
    current->entries_.push_back({"", {}, "", std::move(step)});
    return;
  }
  step();
}

}  // namespace fg::host
