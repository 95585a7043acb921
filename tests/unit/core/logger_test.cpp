/*
 * Tests Logger output byte for byte. A line is the Shanghai wall-clock stamp, a colour escape, a
 * level tag, an optional prefix, the message, a reset and a newline. Other tests cover Join's
 * spacing rule, switching the output descriptor, whole lines under concurrent writers, and Fatal
 * exiting with status 1. The LoggerFile fixture gives each file test a fresh temporary file that
 * it removes afterwards.
 */
#include "core/logger.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace fg::logger {
namespace {

// 2023-11-14 22:13:20 UTC is 2023/11/15 06:13:20 in Asia/Shanghai.
constexpr long long kNow = 1700000000;
// The stamp is 20 characters including its trailing space, which is why the rollover test compares
// substr(0, 20).
constexpr const char* kStamp = "2023/11/15 06:13:20 ";

// expected holds everything after kStamp: colour, tag, message, reset and newline.
struct LineCase {
  Level level;
  std::string message;
  std::string expected;  // after the stamp
};

// FormatLine takes the time as an argument, so the bytes are fixed. UseShanghaiTime must succeed
// first, or the stamp would depend on the host's zone. Debug alone uses bold white and resets with
// 0;22 rather than 0.
TEST(Logger, FormatLineBytes) {
  ASSERT_TRUE(UseShanghaiTime());
  const std::vector<LineCase> cases = {
      {Level::Print, "Exiting", "\x1b[37m[-] Exiting\x1b[0m\n"},
      {Level::Info, "Version: 1.0.4", "\x1b[34m[I] Version: 1.0.4\x1b[0m\n"},
      {Level::Success, "done", "\x1b[32m[I] done\x1b[0m\n"},
      {Level::Error, "bad", "\x1b[31m[E] bad\x1b[0m\n"},
      {Level::Fatal, "worse", "\x1b[31m[F] worse\x1b[0m\n"},
      {Level::Debug, "x=1", "\x1b[37;1m[+] x=1\x1b[0;22m\n"},
      {Level::Info, "", "\x1b[34m[I] \x1b[0m\n"},                 // empty message: tag and one space
      {Level::Info, "two\n", "\x1b[34m[I] two\n\x1b[0m\n"},       // reset starts the next line
      {Level::Error, "100% \x01 raw", "\x1b[31m[E] 100% \x01 raw\x1b[0m\n"},
  };
  // A descriptor of -1 is enough here because only FormatLine is called.
  Logger plain(-1, "");
  for (const auto& c : cases) EXPECT_EQ(plain.FormatLine(c.level, c.message, kNow), kStamp + c.expected) << c.message;

  // The prefix sits between the tag and the message, with one space on each side.
  Logger withPrefix(-1, "[pfx]");
  EXPECT_EQ(withPrefix.FormatLine(Level::Info, "m", kNow), std::string(kStamp) + "\x1b[34m[I] [pfx] m\x1b[0m\n");
}

// Shanghai is eight hours ahead of UTC, so 946655999 shows 23:59:59 on the last day of 1999, and
// one second later the date turns over.
TEST(Logger, ShanghaiDateRollsOverAtSixteenUtc) {
  ASSERT_TRUE(UseShanghaiTime());
  Logger l(-1, "");
  // 1999-12-31 15:59:59 UTC and one second later.
  EXPECT_EQ(l.FormatLine(Level::Print, "", 946655999).substr(0, 20), "1999/12/31 23:59:59 ");
  EXPECT_EQ(l.FormatLine(Level::Print, "", 946656000).substr(0, 20), "2000/01/01 00:00:00 ");
}

// A space is inserted only between two adjacent non-text arguments: ("a", 1, 2, "b") gives "a1
// 2b", not "a 1 2 b". A double prints as 3.5 and a bool as true.
TEST(Logger, JoinPutsSpacesOnlyBetweenNonText) {
  EXPECT_EQ(Logger::Join("Version: ", std::string("1.0.4")), "Version: 1.0.4");
  EXPECT_EQ(Logger::Join(1, 2), "1 2");
  EXPECT_EQ(Logger::Join("a", 1, 2, "b"), "a1 2b");
  EXPECT_EQ(Logger::Join(1, "x", 2), "1x2");
  EXPECT_EQ(Logger::Join("a", "b"), "ab");
  EXPECT_EQ(Logger::Join(std::string_view("p"), 3.5, true), "p3.5 true");
  EXPECT_EQ(Logger::Join(), "");
}

class LoggerFile : public ::testing::Test {
 protected:
  // mkstemp fills in the XXXXXX in tmpl and opens the file. The path is kept for Read and for
  // TearDown's unlink.
  void SetUp() override {
    char tmpl[] = "/tmp/fg-logger-test-XXXXXX";
    fd_ = ::mkstemp(tmpl);
    ASSERT_GE(fd_, 0);
    path_ = tmpl;
  }
  void TearDown() override {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  // Opens a separate handle by path, so it reads the file from the start no matter where writes
  // through fd_ left the offset.
  std::string Read() const {
    std::string out;
    FILE* f = std::fopen(path_.c_str(), "rb");
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
    return out;
  }
  int fd_ = -1;
  std::string path_;
};

// The pipe is non-blocking, so the read returns what is buffered instead of waiting. The full
// match on that buffer proves the pipe received the Info line alone. The Error line must appear
// only in the file, written after SetOutput.
TEST_F(LoggerFile, WritesWholeLinesAndSwitchesOutput) {
  ASSERT_TRUE(UseShanghaiTime());
  int pipefd[2];
  ASSERT_EQ(::pipe2(pipefd, O_NONBLOCK), 0);
  Logger l(pipefd[1], "");
  l.Debugf("hidden {}", 1);  // debug is off
  l.Infof("to {}", "pipe");
  l.SetOutput(fd_);
  l.Error("to file");
  char buf[256];
  const ssize_t n = ::read(pipefd[0], buf, sizeof buf);
  ASSERT_GT(n, 0);
  const std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \x1b\[34m\[I\] to pipe\x1b\[0m\n)");
  EXPECT_TRUE(std::regex_match(std::string(buf, static_cast<size_t>(n)), line)) << std::string(buf, n);
  EXPECT_TRUE(std::regex_match(Read(), std::regex(R"(\S+ \S+ \x1b\[31m\[E\] to file\x1b\[0m\n)")));
  ::close(pipefd[0]);
  ::close(pipefd[1]);
}

// Four threads write 300 lines each. A line ends in 100 copies of one letter, matched with the
// backreference \1{99}, so any interleaving within a line fails the regex.
TEST_F(LoggerFile, ConcurrentLinesNeverMix) {
  Logger l(fd_, "");
  constexpr int kThreads = 4, kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&l, t] {
      for (int i = 0; i < kLines; ++i) l.Info("thread ", t, " line ", i, " ", std::string(100, 'a' + t));
    });
  for (auto& th : threads) th.join();
  const std::string text = Read();
  const std::regex line(R"(\S+ \S+ \x1b\[34m\[I\] thread \d line \d+ ([a-d])\1{99}\x1b\[0m)");
  size_t count = 0, start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1, ++count)
    ASSERT_TRUE(std::regex_match(text.substr(start, end - start), line)) << text.substr(start, end - start);
  // These checks require the text to end on a newline and to hold exactly 1,200 lines, so no line
  // was lost or split.
  EXPECT_EQ(start, text.size());
  EXPECT_EQ(count, size_t{kThreads * kLines});
}

// EXPECT_EXIT runs the block in a child process and matches the pattern as a regex against its
// stderr, hence the escaped brackets. Fatalf must have written the line before the exit with
// status 1.
TEST(Logger, FatalWritesThenExitsWithOne) {
  EXPECT_EXIT(
      {
        Logger l(STDERR_FILENO, "");
        l.Fatalf("[Config] failed to read config, error: {}", "boom");
      },
      ::testing::ExitedWithCode(1), "\x1b\\[31m\\[F\\] \\[Config\\] failed to read config, error: boom\x1b\\[0m");
}

}  // namespace
}  // namespace fg::logger
