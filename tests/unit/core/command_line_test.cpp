/*
 * Checks ParseCommandLine against a table of argument lists. Each row gives the expected outcome
 * kind, exit status and stderr text, and, for Run outcomes, the config and log values that result.
 * kList is the listing printed for -h. kUsage is that same listing preceded by a usage line naming
 * the program path that the test passes in.
 */
#include "core/command_line.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace fg {
namespace {

// The listing shows that -config defaults to "config.json" and that -log has no default, which is
// what Case's member defaults match.
const std::string kList =
    "  -config string\n"
    "    \tThe config file location. (default \"config.json\")\n"
    "  -h\tShow help\n"
    "  -log string\n"
    "    \tThe log file location.\n"
    "  -v\tShow version\n";
// -help, --help and every error row print this form with the program path, while -h and --h print
// the bare kList.
const std::string kUsage = "Usage of /opt/fg:\n" + kList;

// The config and log defaults equal what a run without those flags produces, so rows only spell
// them out when they differ.
struct Case {
  std::vector<std::string> args;
  ParseOutcome::Kind kind;
  int status;
  std::string stderrText;
  std::string config = "config.json";
  std::string log = "";
};

// The rows fix the precedence. With -h and -v both given, the -h listing wins in either order. An
// unknown flag after -h still fails with status 2. But --help followed by -x exits 0 with kUsage,
// because parsing stops at help before -x is reached.
TEST(CommandLine, Table) {
  const std::vector<Case> cases = {
      {{}, ParseOutcome::Run, 0, ""},
      {{"-config", "a.json"}, ParseOutcome::Run, 0, "", "a.json"},
      {{"--config=b.json", "-log=x.log"}, ParseOutcome::Run, 0, "", "b.json", "x.log"},
      {{"-log", "l", "--config", "c"}, ParseOutcome::Run, 0, "", "c", "l"},
      {{"-config", "-log"}, ParseOutcome::Run, 0, "", "-log"},        // the next argument is the value
      {{"-config="}, ParseOutcome::Run, 0, "", ""},
      {{"-config", "a", "-config", "b"}, ParseOutcome::Run, 0, "", "b"},  // the last one counts
      {{"file", "-h"}, ParseOutcome::Run, 0, ""},                    // parsing stops at a non-option
      {{"--", "-h"}, ParseOutcome::Run, 0, ""},
      {{"-", "-h"}, ParseOutcome::Run, 0, ""},
      {{"-v=false"}, ParseOutcome::Run, 0, ""},
      {{"-h"}, ParseOutcome::Exit, 0, kList},
      {{"--h"}, ParseOutcome::Exit, 0, kList},
      {{"-h", "-v"}, ParseOutcome::Exit, 0, kList},
      {{"-v", "-h=true"}, ParseOutcome::Exit, 0, kList},
      {{"-v"}, ParseOutcome::Exit, 0, "1.0.4\n"},
      {{"-h=false", "-v=1"}, ParseOutcome::Exit, 0, "1.0.4\n"},
      {{"-help"}, ParseOutcome::Exit, 0, kUsage},
      {{"--help", "-x"}, ParseOutcome::Exit, 0, kUsage},
      {{"-x"}, ParseOutcome::Exit, 2, "flag provided but not defined: -x\n" + kUsage},
      {{"-H"}, ParseOutcome::Exit, 2, "flag provided but not defined: -H\n" + kUsage},
      {{"-h", "-x"}, ParseOutcome::Exit, 2, "flag provided but not defined: -x\n" + kUsage},
      {{"-config"}, ParseOutcome::Exit, 2, "flag needs an argument: -config\n" + kUsage},
      {{"-v", "--log"}, ParseOutcome::Exit, 2, "flag needs an argument: -log\n" + kUsage},
      {{"-v=maybe"}, ParseOutcome::Exit, 2, "invalid boolean value \"maybe\" for -v: parse error\n" + kUsage},
      {{"---h"}, ParseOutcome::Exit, 2, "bad flag syntax: ---h\n" + kUsage},
      {{"-=x"}, ParseOutcome::Exit, 2, "bad flag syntax: -=x\n" + kUsage},
  };
  for (const auto& c : cases) {
    std::string shown;
    // Each argument is wrapped in brackets, e.g. [-config][a], so empty arguments such as
    // "-config=" stay visible in failure messages.
    for (const auto& a : c.args) shown += "[" + a + "]";
    const ParseOutcome out = ParseCommandLine("/opt/fg", c.args);
    EXPECT_EQ(out.kind, c.kind) << shown;
    EXPECT_EQ(out.status, c.status) << shown;
    EXPECT_EQ(out.stderrText, c.stderrText) << shown;
    // Exit rows leave config and log unchecked.
    if (c.kind == ParseOutcome::Run) {
      EXPECT_EQ(out.options.config, c.config) << shown;
      EXPECT_EQ(out.options.log, c.log) << shown;
    }
  }
}

}  // namespace
}  // namespace fg
