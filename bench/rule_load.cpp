// Rule-load benchmark driver. Run inside a scratch network namespace (bench/rule_load.sh does):
// it programs that namespace's nat table.
//
//   rule_load_bench batch|single <rules> <churn>
//
// Loads <rules> TCP port forwards as the start-up load does, then runs one synchronisation-style
// pass that deletes <churn> of them and adds <churn> new ones. Prints the two durations in
// seconds. Log lines go to /dev/null.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/logger.hpp"
#include "core/shared.hpp"
#include "host/rule_batch.hpp"
#include "host/rules.hpp"
#include "panel/records.hpp"

using namespace fg;

namespace {

RuleConfig Forward(int i) {
  return {"pub", "tcp", std::to_string(10000 + i), "10.0.0.5:" + std::to_string(1 + i % 60000)};
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 || (std::strcmp(argv[1], "batch") != 0 && std::strcmp(argv[1], "single") != 0)) {
    std::fprintf(stderr, "usage: %s batch|single <rules> <churn>\n", argv[0]);
    return 2;
  }
  const bool batch = std::strcmp(argv[1], "batch") == 0;
  const int rules = std::atoi(argv[2]);
  const int churn = std::atoi(argv[3]);
  logger::Default().SetOutput(::open("/dev/null", O_WRONLY));
  host::RuleBatch::SetEnabled(batch);
  auto nat = std::make_shared<NAT>();
  nat->Cidr = "10.0.0.0/24";
  nat->IP = "203.0.113.1";
  nodeConfig().NAT["pub"] = nat;

  auto start = std::chrono::steady_clock::now();
  {
    host::RuleBatch pass;
    for (int i = 0; i < rules; ++i) host::NewRule(std::to_string(i), Forward(i));
  }
  const double load = Seconds(start);

  start = std::chrono::steady_clock::now();
  {
    host::RuleBatch pass;
    for (int i = rules; i < rules + churn; ++i) host::UpdateRule(std::to_string(i), Forward(i));
  }
  {
    host::RuleBatch pass;
    for (int i = 0; i < churn; ++i) host::DeleteRule(std::to_string(i));
  }
  const double sync = Seconds(start);
  std::printf("%s load=%.3f sync=%.3f\n", argv[1], load, sync);
  return 0;
}
