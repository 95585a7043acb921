#include "host/command.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace fg::host {
namespace {

// Starts argv with the given descriptor as stdin (or /dev/null when -1), waits, returns status.
int Spawn(const std::vector<std::string>& argv, int stdinFd) {
  if (argv.empty()) return -1;
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (stdinFd >= 0)
    posix_spawn_file_actions_adddup2(&fa, stdinFd, 0);
  else
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  // Client connections and other descriptors of the agent never reach a tool or a shell hook.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  // The agent blocks SIGINT/SIGTERM while it waits for them; children must start with the
  // default mask and dispositions.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

void Exec(const std::string& line) { Spawn({"/bin/bash", "-c", line}, -1); }

std::vector<std::string> BuildArgv(std::string_view tmpl, const std::vector<std::string>& values) {
  std::vector<std::string> argv;
  size_t next = 0;
  size_t start = 0;
  while (start <= tmpl.size()) {
    size_t end = tmpl.find(' ', start);
    if (end == std::string_view::npos) end = tmpl.size();
    const std::string_view word = tmpl.substr(start, end - start);
    if (word == "%s")
      argv.push_back(next < values.size() ? values[next++] : std::string());
    else
      argv.emplace_back(word);
    start = end + 1;
  }
  return argv;
}

void ExecArgs(std::string_view tmpl, const std::vector<std::string>& values) {
  Spawn(BuildArgv(tmpl, values), -1);
}

int RunWithInput(const std::vector<std::string>& argv, std::string_view input) {
  // A temporary file keeps this simple and free of pipe-capacity deadlocks.
  char path[] = "/tmp/ferrygate-input-XXXXXX";
  const int fd = ::mkostemp(path, O_CLOEXEC);
  if (fd < 0) return -1;
  ::unlink(path);
  size_t off = 0;
  while (off < input.size()) {
    const ssize_t n = ::write(fd, input.data() + off, input.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return -1;
    }
    off += static_cast<size_t>(n);
  }
  ::lseek(fd, 0, SEEK_SET);
  const int status = Spawn(argv, fd);
  ::close(fd);
  return status;
}

}  // namespace fg::host
