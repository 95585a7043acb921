// Ferrygate node agent: start-up in its fixed order, then wait for SIGINT/SIGTERM and clean up.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/command_line.hpp"
#include "core/lifecycle.hpp"
#include "core/logger.hpp"
#include "core/settings.hpp"
#include "core/shared.hpp"
#include "host/command.hpp"
#include "panel/panel.hpp"
#include "panel/records.hpp"
#include "panel/request.hpp"
#include "relay/listeners.hpp"

namespace fg {
namespace {

// Steps that run before the command line is read, even for -h and -v.
void InitPackage() {
  InstallSignalHandlers();
  logger::Default();              // 1. logger on standard output
  panel::InitRequestHelper();     // 2. random generator and trust roots
  ::unlink("/tmp/cn.zone");       // 3. a stale address-set transfer file
  struct stat st {};              // 4. dependency check
  if (::stat("/usr/sbin/ipset", &st) != 0)
    logger::Fatal("[Dependencies] ipset not found, please install ipset");
  if (::stat("/usr/sbin/iptables", &st) != 0)
    logger::Fatal("[Dependencies] iptables not found, please install iptables");
  if (!logger::UseShanghaiTime())  // 5. time zone carried by the program
    logger::Errorf("[Internal] Failed to set timezone to {}", "Asia/Shanghai");
}

void LoadSettings(const CommandLine& cl) {
  logger::Info("Version: ", kVersion);
  if (auto err = LoadSettingFile(cl.config, setting()))
    logger::Fatalf("[Config] failed to read config, error: {}", *err);
  logger::Info("API: ", setting().Api);
}

void RegisterOutboundProxy() {
  const std::string& proxy = setting().Proxy;
  if (proxy.empty()) return;
  // Outbound proxies are not available in this build: refuse rather than bypass one silently.
  logger::Fatalf("[Initial] failed to register proxy, error: {}", "outbound proxy support is not available");
}

void CleanTables() {
  host::Exec("iptables -t mangle -F");
  host::Exec("iptables -t filter -F");
  host::Exec("iptables -t nat -F");
}

[[noreturn]] void Shutdown() {
  stopSignal().Set();
  CleanTables();
  host::Exec("ip route flush table 23333");
  host::Exec("ip rule del from all fwmark 23333 lookup 23333");
  for (const auto& line : nodeConfig().PostDown) host::Exec(line);
  logger::Print("Exiting");
  ::_exit(0);
}

}  // namespace
}  // namespace fg

int main(int argc, char** argv) {
  using namespace fg;
  InitPackage();

  std::vector<std::string> args(argv + 1, argv + argc);
  const ParseOutcome cl = ParseCommandLine(argv[0], args);
  if (cl.kind == ParseOutcome::Exit) {
    [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, cl.stderrText.data(), cl.stderrText.size());
    return cl.status;
  }
  if (!cl.options.log.empty()) {
    if (const int fd = OpenLogFile(cl.options.log); fd >= 0) logger::Default().SetOutput(fd);
  }
  LoadSettings(cl.options);
  RaiseOpenFilesLimit();
  RegisterOutboundProxy();
  CreateSharedObjects();

  logger::Info("Clean up iptables tables");
  CleanTables();
  panel::getConfig();
  panel::getRules();
  relay::loadListen(nodeConfig().Listen);
  std::thread([] { RunPeriodic(std::chrono::seconds(60), stopSignal(), panel::updateRules); }).detach();

  ArmStopSignals();
  WaitForStopSignal();
  Shutdown();
}
