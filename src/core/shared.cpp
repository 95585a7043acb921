#include "core/shared.hpp"

#include <mutex>

namespace fg {
namespace {
ConcurrentMap<RulePtr>* g_httpHosts;
ConcurrentMap<RulePtr>* g_httpsHosts;
ConcurrentMap<RulePtr>* g_ruleTable;
ConcurrentMap<std::string>* g_sshUsers;
StopSignal* g_stop;
}  // namespace

void CreateSharedObjects() {
  static std::once_flag once;
  std::call_once(once, [] {
  g_httpHosts = new ConcurrentMap<RulePtr>();
  g_httpsHosts = new ConcurrentMap<RulePtr>();
  g_ruleTable = new ConcurrentMap<RulePtr>();
  g_sshUsers = new ConcurrentMap<std::string>();
  g_stop = new StopSignal();
  });
}

// The objects live for the whole process (never destroyed), so tasks still running at exit
// never see them vanish. Tests and tools that skip start-up get them created on first use.
ConcurrentMap<RulePtr>& httpHosts() { CreateSharedObjects(); return *g_httpHosts; }
ConcurrentMap<RulePtr>& httpsHosts() { CreateSharedObjects(); return *g_httpsHosts; }
ConcurrentMap<RulePtr>& ruleTable() { CreateSharedObjects(); return *g_ruleTable; }
ConcurrentMap<std::string>& sshUsers() { CreateSharedObjects(); return *g_sshUsers; }
StopSignal& stopSignal() { CreateSharedObjects(); return *g_stop; }

}  // namespace fg
