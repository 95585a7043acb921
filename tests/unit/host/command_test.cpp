/*
 * Tests the host command helpers: BuildArgv splits a format into space-separated arguments and
 * fills each %s with one whole value, Execf runs such an argument list, and Exec runs a single
 * shell line. The CommandTest fixture gives each test a fresh directory under /tmp for the tools
 * to write into. The tests then read those files back to see what ran and with which arguments.
 */
#include "host/command.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fg::host {
namespace {

class CommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the trailing XXXXXX in place, so the template must be a writable array;
    // after the call it holds the created path.
    char tmpl[] = "/tmp/fg-command-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  // Removes the directory with everything the tools wrote into it, so no test sees files left by
  // another.
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  static std::string Read(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  static bool Exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
  }
  std::string dir_;
};

TEST(BuildArgv, EachPlaceholderIsOneWholeArgument) {
  EXPECT_EQ(BuildArgv("iptables -t nat -A POSTROUTING -s %s -j SNAT --to-source %s", {"10.0.0.0/24", "192.0.2.1"}),
            (std::vector<std::string>{"iptables", "-t", "nat", "-A", "POSTROUTING", "-s", "10.0.0.0/24", "-j", "SNAT",
                                      "--to-source", "192.0.2.1"}));
  // Spaces and shell syntax inside a value stay in that one argument, and an empty value still
  // gives an empty argument rather than vanishing.
  EXPECT_EQ(BuildArgv("tool %s", {"a b; rm -rf /"}), (std::vector<std::string>{"tool", "a b; rm -rf /"}));
  EXPECT_EQ(BuildArgv("tool %s", {""}), (std::vector<std::string>{"tool", ""}));
}

// A value with spaces, a semicolon and other shell syntax reaches the tool as one literal
// argument, and no second command runs.
TEST_F(CommandTest, ExecfPassesShellSyntaxLiterally) {
  // The script is passed as a value, so its own %s is not filled by Execf; sh -c runs it with v as
  // $1 and writes both $1 and the argument count, showing the value arrived unchanged and unsplit.
  const std::string script = "printf %s \"$1\" > " + Path("out") + "; printf %s \"$#\" > " + Path("argc");
  const std::vector<std::string> values = {
      "a b; touch " + Path("pwned"),
      "$(touch " + Path("pwned") + ") `touch " + Path("pwned") + "` | & > " + Path("pwned"),
      "'\"*?\\\n",
  };
  for (const auto& v : values) {
    Execf("sh -c %s sh %s", script, v);
    EXPECT_EQ(Read(Path("out")), v);
    EXPECT_EQ(Read(Path("argc")), "1");
    // pwned can only appear if some shell parsed the value as commands.
    EXPECT_FALSE(Exists(Path("pwned"))) << v;
  }
}

TEST_F(CommandTest, ExecRunsOneShellLineInOrder) {
  Exec("echo one > " + Path("f") + "; echo two >> " + Path("f"));
  EXPECT_EQ(Read(Path("f")), "one\ntwo\n");
  Exec("cat > " + Path("stdin"));  // standard input is the null device: returns at once
  EXPECT_EQ(Read(Path("stdin")), "");
}

// A missing tool and tool output are both silent, and the caller's sequence goes on.
TEST_F(CommandTest, MissingToolAndToolOutputAreSilent) {
  const int out = ::open(Path("captured").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(out, 0);
  // Keep the real stdout and stderr so they can be restored; meanwhile anything the tools print
  // lands in the captured file.
  const int savedOut = ::dup(1), savedErr = ::dup(2);
  ::dup2(out, 1);
  ::dup2(out, 2);
  Execf("fg-no-such-tool-xyz %s", "arg");
  Exec("fg-no-such-tool-xyz arg");
  Exec("echo to-stdout; echo to-stderr >&2");
  Execf("sh -c %s", "echo to-stdout; echo to-stderr >&2");
  Execf("touch %s", Path("after"));
  ::dup2(savedOut, 1);
  ::dup2(savedErr, 2);
  ::close(savedOut);
  ::close(savedErr);
  ::close(out);
  // An empty capture means neither the missing-tool failure nor the tools' own output reached the
  // inherited descriptors.
  EXPECT_EQ(Read(Path("captured")), "");
  // after is made by the last call, so the earlier failing calls did not stop the sequence.
  EXPECT_TRUE(Exists(Path("after")));
}

}  // namespace
}  // namespace fg::host
