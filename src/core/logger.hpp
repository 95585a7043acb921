// Process-wide line logger.
//
// Every line is: "YYYY/MM/DD HH:MM:SS " + ESC[<sgr>m + tag + " " + [prefix + " "] + message + ESC[<reset>m + "\n".
// Colour escapes are always written, whatever the destination. Each line is assembled first and
// then written with one write(2) under the logger's lock, so concurrent lines never mix.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace fg::logger {

enum class Level { Print, Info, Success, Error, Fatal, Debug };

class Logger;
using Option = std::function<void(Logger&)>;

class Logger {
 public:
  // Writes to descriptor `fd`; `prefix` (may be empty) goes between the tag and the message.
  Logger(int fd, std::string prefix, const std::vector<Option>& options = {});

  // Replaces the destination for all later lines. The old descriptor is not closed.
  void SetOutput(int fd);
  void SetDebug(bool on) { debug_ = on; }
  // Whether Debugf writes anything: callers test it before building costly arguments.
  bool Debugging() const { return debug_; }

  // Writes one message at `level`. Fatal ends the process with status 1 after writing.
  void Write(Level level, std::string_view message);

  // Builds the complete line for `message` as it would be written at `now` (Unix seconds).
  std::string FormatLine(Level level, std::string_view message, long long now) const;

  template <class... A> void Print(const A&... a) { Write(Level::Print, Join(a...)); }
  template <class... A> void Info(const A&... a) { Write(Level::Info, Join(a...)); }
  template <class... A> void Success(const A&... a) { Write(Level::Success, Join(a...)); }
  template <class... A> void Error(const A&... a) { Write(Level::Error, Join(a...)); }
  template <class... A> [[noreturn]] void Fatal(const A&... a) { WriteFatal(Join(a...)); }
  template <class... A> void Infof(fmt::format_string<A...> f, A&&... a) {
    Write(Level::Info, fmt::format(f, std::forward<A>(a)...));
  }
  template <class... A> void Errorf(fmt::format_string<A...> f, A&&... a) {
    Write(Level::Error, fmt::format(f, std::forward<A>(a)...));
  }
  template <class... A> [[noreturn]] void Fatalf(fmt::format_string<A...> f, A&&... a) {
    WriteFatal(fmt::format(f, std::forward<A>(a)...));
  }
  template <class... A> void Debugf(fmt::format_string<A...> f, A&&... a) {
    if (debug_) Write(Level::Debug, fmt::format(f, std::forward<A>(a)...));
  }

  // Operand join: default text forms concatenated, with one space between two adjacent
  // operands only when neither of them is text.
  template <class... A> static std::string Join(const A&... a) {
    std::string out;
    [[maybe_unused]] bool prevText = true, first = true;  // unused when there are no operands
    (Append(out, a, prevText, first), ...);
    return out;
  }

 private:
  template <class T> static constexpr bool IsText =
      std::is_convertible_v<const T&, std::string_view>;
  template <class T> static void Append(std::string& out, const T& v, bool& prevText, bool& first) {
    constexpr bool text = IsText<T>;
    if (!first && !text && !prevText) out += ' ';
    if constexpr (text) out += std::string_view(v);
    else out += fmt::format("{}", v);
    prevText = text;
    first = false;
  }
  [[noreturn]] void WriteFatal(std::string_view message);

  std::mutex mu_;
  int fd_;
  std::string prefix_;
  bool debug_ = false;
};

// The default logger: standard output, no prefix, debug off.
Logger& Default();

// Switches time stamps from the host's local zone to Asia/Shanghai (UTC+8, no daylight saving
// since 1991), whose rules the program carries itself. Returns false if that is impossible.
bool UseShanghaiTime();

template <class... A> void Print(const A&... a) { Default().Print(a...); }
template <class... A> void Info(const A&... a) { Default().Info(a...); }
template <class... A> void Success(const A&... a) { Default().Success(a...); }
template <class... A> void Error(const A&... a) { Default().Error(a...); }
template <class... A> [[noreturn]] void Fatal(const A&... a) { Default().Fatal(a...); }
template <class... A> void Infof(fmt::format_string<A...> f, A&&... a) {
  Default().Infof(f, std::forward<A>(a)...);
}
template <class... A> void Errorf(fmt::format_string<A...> f, A&&... a) {
  Default().Errorf(f, std::forward<A>(a)...);
}
template <class... A> [[noreturn]] void Fatalf(fmt::format_string<A...> f, A&&... a) {
  Default().Fatalf(f, std::forward<A>(a)...);
}
inline bool Debugging() { return Default().Debugging(); }
template <class... A> void Debugf(fmt::format_string<A...> f, A&&... a) {
  Default().Debugf(f, std::forward<A>(a)...);
}

}  // namespace fg::logger
