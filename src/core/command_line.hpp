// The agent's command line: -config, -log, -h, -v, each with one or two dashes.
#pragma once

#include <string>
#include <vector>

namespace fg {

struct CommandLine {
  std::string config = "config.json";
  std::string log;
  bool help = false;
  bool version = false;
};

struct ParseOutcome {
  enum Kind { Run, Exit } kind = Run;
  int status = 0;       // exit status when kind == Exit
  std::string stderrText;  // what to print on standard error before exiting
  CommandLine options;
};

// The option list, one entry per option in alphabetical order.
std::string OptionList();

// Parses `args` (without the program name). `program` is used in the usage text.
// -h prints the option list (status 0); -v prints the version (status 0); a bad option prints
// an error line and the usage text (status 2); "-help" prints the usage text (status 0).
ParseOutcome ParseCommandLine(const std::string& program, const std::vector<std::string>& args);

// Prepares the log file named by -log: a file over 1,048,576 bytes is deleted first, then the path
// is opened for appending (created with mode 0777 less the umask). Returns the descriptor, or -1
// when it cannot be opened (logging then stays on standard output).
int OpenLogFile(const std::string& path);

}  // namespace fg
