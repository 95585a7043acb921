/*
 * Parses the agent's flags into a CommandLine, turns help, version and flag errors into an Exit
 * outcome that carries the text for standard error, and prepares the log file. ParseCommandLine
 * scans the arguments left to right. It accepts one or two dashes, and string flags take either
 * "name=value" or the next argument. Every error goes through Fail, which adds the usage text and
 * sets status 2. Help and version act only after the whole scan, so a later bad flag still fails
 * first.
 */
#include "core/command_line.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include "core/settings.hpp"

namespace fg {
namespace {

std::string Usage(const std::string& program) { return "Usage of " + program + ":\n" + OptionList(); }

// Only these exact spellings are accepted; anything else, such as "yes" or "", gives nullopt,
// which the caller reports as a parse error.
std::optional<bool> ParseBool(const std::string& v) {
  if (v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "FALSE" || v == "false" || v == "False") return false;
  return std::nullopt;
}

ParseOutcome Fail(const std::string& program, const std::string& line) {
  ParseOutcome out;
  out.kind = ParseOutcome::Exit;
  out.status = 2;
  out.stderrText = line + "\n" + Usage(program);
  return out;
}

}  // namespace

std::string OptionList() {
  return "  -config string\n"
         "    \tThe config file location. (default \"config.json\")\n"
         "  -h\tShow help\n"
         "  -log string\n"
         "    \tThe log file location.\n"
         "  -v\tShow version\n";
}

ParseOutcome ParseCommandLine(const std::string& program, const std::vector<std::string>& args) {
  ParseOutcome out;
  CommandLine& o = out.options;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // The rest of the arguments are ignored, not rejected: with ["-v", "x", "-bogus"], "-bogus" is
    // never examined.
    if (a.size() < 2 || a[0] != '-') break;  // first non-option ends parsing
    size_t dashes = 1;
    if (a[1] == '-') {
      dashes = 2;
      if (a.size() == 2) break;  // "--" ends the options
    }
    std::string name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return Fail(program, "bad flag syntax: " + a);
    std::optional<std::string> value;
    // The value is split at the first '=', so "-config=a=b" sets config to "a=b", and "-log=" sets
    // an empty log without taking the next argument.
    if (const auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    // Boolean flags never take the next argument: with "-h false", h stays on and parsing stops at
    // "false".
    if (name == "h" || name == "v") {
      bool on = true;
      if (value) {
        auto b = ParseBool(*value);
        if (!b) return Fail(program, "invalid boolean value \"" + *value + "\" for -" + name + ": parse error");
        on = *b;
      }
      (name == "h" ? o.help : o.version) = on;
    } else if (name == "config" || name == "log") {
      if (!value) {
        if (i + 1 >= args.size()) return Fail(program, "flag needs an argument: -" + name);
        // The next argument is taken as it is, even when it starts with a dash: "-log -v" sets log
        // to "-v".
        value = args[++i];
      }
      (name == "config" ? o.config : o.log) = *value;
    } else if (name == "help") {
      out.kind = ParseOutcome::Exit;
      out.status = 0;
      out.stderrText = Usage(program);
      return out;
    } else {
      return Fail(program, "flag provided but not defined: -" + name);
    }
  }
  // When both -h and -v are given, -h wins; status keeps its default of 0.
  if (o.help) {
    out.kind = ParseOutcome::Exit;
    out.stderrText = OptionList();
  } else if (o.version) {
    out.kind = ParseOutcome::Exit;
    out.stderrText = std::string(kVersion) + "\n";
  }
  return out;
}

int OpenLogFile(const std::string& path) {
  struct stat st {};
  // A file over 1,048,576 bytes is removed so the log starts fresh; when stat fails, for example
  // because the file is missing, the open simply creates it.
  if (::stat(path.c_str(), &st) == 0 && st.st_size > 1048576) ::unlink(path.c_str());
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0777);
}

}  // namespace fg
