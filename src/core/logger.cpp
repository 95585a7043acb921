/*
 * Formats and writes log lines for each Logger and for the process-wide default. FormatLine builds
 * the whole line from a time stamp, the level's style and the prefix. Write formats outside the
 * lock and holds mu_ only for the write. The Shanghai switch is one flag for every logger, read
 * each time a line is formatted.
 */
#include "core/logger.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>

namespace fg::logger {
namespace {

// Set by UseShanghaiTime and read by FormatLine in every logger.
std::atomic<bool> shanghai{false};

struct LevelStyle {
  std::string_view tag, sgr, reset;
};

// Success shares Info's tag and differs only in colour; Debug adds bold (1), and its reset 22
// clears the bold as well.
LevelStyle Style(Level level) {
  switch (level) {
    case Level::Print: return {"[-]", "37", "0"};
    case Level::Info: return {"[I]", "34", "0"};
    case Level::Success: return {"[I]", "32", "0"};
    case Level::Error: return {"[E]", "31", "0"};
    case Level::Fatal: return {"[F]", "31", "0"};
    case Level::Debug: return {"[+]", "37;1", "0;22"};
  }
  return {"[-]", "37", "0"};
}

}  // namespace

bool UseShanghaiTime() {
  shanghai.store(true);
  return true;
}

Logger::Logger(int fd, std::string prefix, const std::vector<Option>& options)
    : fd_(fd), prefix_(std::move(prefix)) {
  // Options run in order after the fields are set, so a later option overrides an earlier one.
  for (const auto& o : options) o(*this);
}

void Logger::SetOutput(int fd) {
  std::lock_guard lock(mu_);
  fd_ = fd;
}

std::string Logger::FormatLine(Level level, std::string_view message, long long now) const {
  std::tm tm{};
  time_t t = static_cast<time_t>(now);
  // A fixed 8-hour offset followed by gmtime_r makes the result independent of the host zone: now
  // = 0 gives 1970/01/01 08:00:00.
  if (shanghai.load()) {
    t += 8 * 3600;
    gmtime_r(&t, &tm);
  } else {
    localtime_r(&t, &tm);
  }
  const auto style = Style(level);
  std::string line = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} \x1b[{}m{}", tm.tm_year + 1900,
                                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                                 style.sgr, style.tag);
  line += ' ';
  if (!prefix_.empty()) {
    line += prefix_;
    line += ' ';
  }
  line += message;
  line += "\x1b[";
  line += style.reset;
  line += "m\n";
  return line;
}

void Logger::Write(Level level, std::string_view message) {
  const std::string line = FormatLine(level, message, static_cast<long long>(std::time(nullptr)));
  std::lock_guard lock(mu_);
  const char* p = line.data();
  size_t left = line.size();
  // One write per line; loop only if the kernel takes part of it (a full pipe).
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    // On an error or a zero-length write, the rest of the line is dropped with no retry.
    if (n <= 0) break;  // write errors are ignored
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void Logger::WriteFatal(std::string_view message) {
  Write(Level::Fatal, message);
  // _Exit skips atexit handlers and static destructors; the line was already written with
  // write(2), so no buffered text is lost.
  std::_Exit(1);
}

Logger& Default() {
  static Logger logger(STDOUT_FILENO, "");
  return logger;
}

}  // namespace fg::logger
