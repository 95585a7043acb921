/*
 * A thread-local pool hands out empty non-blocking pipes, reusing given-back ones first and
 * creating new ones only when none is idle, while one counter shared by all threads tracks pipes
 * created and not yet closed.
 */
#include "relay/pipe_pool.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>

namespace fg::relay {
namespace {

std::atomic<size_t> openPipes{0};

}  // namespace

Pipe& Pipe::operator=(Pipe&& o) noexcept {
  if (this != &o) {
    Close();
    r_ = o.r_;
    w_ = o.w_;
    capacity_ = o.capacity_;
    o.r_ = o.w_ = -1;
  }
  return *this;
}

void Pipe::Close() {
  // An invalid or moved-from pipe closes nothing and leaves the counter alone, so each created
  // pipe is counted down exactly once.
  if (r_ < 0) return;
  ::close(r_);
  ::close(w_);
  r_ = w_ = -1;
  openPipes.fetch_sub(1, std::memory_order_relaxed);
}

PipePool& PipePool::Local() {
  thread_local PipePool pool;
  return pool;
}

Pipe PipePool::Take() {
  if (!idle_.empty()) {
    Pipe p = std::move(idle_.back());
    idle_.pop_back();
    return p;
  }
  int fds[2];
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return {};
  openPipes.fetch_add(1, std::memory_order_relaxed);
  const int size = ::fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(kCapacity));
  // F_SETPIPE_SZ returns the size actually granted; if it refuses, the current size is queried
  // instead, and the default is used only if that query fails too.
  const int capacity = size > 0 ? size : ::fcntl(fds[1], F_GETPIPE_SZ);
  return Pipe(fds[0], fds[1], capacity > 0 ? static_cast<size_t>(capacity) : Pipe::kDefaultCapacity);
}

void PipePool::Give(Pipe&& pipe) {
  if (!pipe) return;
  if (idle_.size() >= kMaxIdle) {
    pipe.Close();
    return;
  }
  idle_.push_back(std::move(pipe));
}

size_t PipePool::Open() { return openPipes.load(std::memory_order_relaxed); }

}  // namespace fg::relay
