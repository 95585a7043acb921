#include "core/lifecycle.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace fg {
namespace {

std::atomic<bool> armed{false};
int signalPipe[2] = {-1, -1};

void OnStopSignal(int sig) {
  if (!armed.load()) {
    // Not yet waiting: behave exactly like the default action.
    ::signal(sig, SIG_DFL);
    ::raise(sig);
    return;
  }
  const int saved = errno;
  const unsigned char b = static_cast<unsigned char>(sig);
  // A one-byte queue: the pipe is non-blocking and only the first byte is ever read.
  [[maybe_unused]] ssize_t n = ::write(signalPipe[1], &b, 1);
  errno = saved;
}

}  // namespace

void InstallSignalHandlers() {
  ::signal(SIGPIPE, SIG_IGN);
  if (signalPipe[0] < 0) {
    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  }
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

void ArmStopSignals() { armed.store(true); }

int WaitForStopSignal() {
  for (;;) {
    unsigned char b = 0;
    const ssize_t n = ::read(signalPipe[0], &b, 1);
    if (n == 1) return b;
    if (n < 0 && errno != EAGAIN && errno != EINTR) return 0;
    fd_set set;
    FD_ZERO(&set);
    FD_SET(signalPipe[0], &set);
    ::select(signalPipe[0] + 1, &set, nullptr, nullptr, nullptr);
  }
}

void RunPeriodic(std::chrono::steady_clock::duration period, const StopSignal& stop,
                 const std::function<void()>& pass) {
  using clock = std::chrono::steady_clock;
  const auto start = clock::now();
  long long k = 1;  // index of the next tick on the grid
  for (;;) {
    if (stop.WaitUntil(start + k * period)) return;
    pass();
    // Ticks that fell due during the pass: one is held (run at once), the rest are dropped.
    const long long last = (clock::now() - start) / period;  // newest grid index already due
    k = last > k ? last : k + 1;
  }
}

void RaiseOpenFilesLimit() {
  struct rlimit lim {};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
}

}  // namespace fg
