// The one place where the agent starts commands. Both operations wait for the command to end
// and report nothing: no exit status, no output (stdin, stdout and stderr are the null device).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace fg::host {

// Runs `line` through "/bin/bash -c line". For fixed lines and the panel's shell hooks only.
void Exec(const std::string& line);

// Splits `tmpl` at single spaces; every word that is exactly "%s" becomes the next value as one
// argument, whatever it contains. The first word is looked up on PATH. No shell is involved.
void ExecArgs(std::string_view tmpl, const std::vector<std::string>& values);

template <class... V>
void Execf(std::string_view tmpl, const V&... values) {
  ExecArgs(tmpl, std::vector<std::string>{std::string(values)...});
}

// The argument vector Execf would run (exposed for the batch writer and for tests).
std::vector<std::string> BuildArgv(std::string_view tmpl, const std::vector<std::string>& values);

// Runs `argv` (argv[0] looked up on PATH) with `input` on its standard input, waits, and returns
// its exit status (-1 when it could not be started). Output is discarded.
int RunWithInput(const std::vector<std::string>& argv, std::string_view input);

}  // namespace fg::host
