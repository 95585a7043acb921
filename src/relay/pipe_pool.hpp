// Pipes for moving bytes between two sockets inside the kernel (splice).
//
// A relay direction takes a pipe only while bytes are in flight and gives it back once the pipe
// is drained, so an idle connection holds none. Each I/O thread keeps its own pool of empty
// pipes; a pipe that may still hold bytes is closed instead of being pooled.
#pragma once

#include <cstddef>
#include <vector>

namespace fg::relay {

class Pipe {
 public:
  Pipe() = default;
  Pipe(int r, int w) : r_(r), w_(w) {}
  Pipe(Pipe&& o) noexcept : r_(o.r_), w_(o.w_) { o.r_ = o.w_ = -1; }
  Pipe& operator=(Pipe&& o) noexcept;
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() { Close(); }

  explicit operator bool() const { return r_ >= 0; }
  int ReadEnd() const { return r_; }
  int WriteEnd() const { return w_; }
  void Close();

 private:
  int r_ = -1;
  int w_ = -1;
};

class PipePool {
 public:
  // Empty pipes kept per thread; more are closed when given back.
  static constexpr size_t kMaxIdle = 64;

  // The calling thread's pool.
  static PipePool& Local();

  // An empty pipe (non-blocking, close-on-exec), or an invalid one when none can be made.
  Pipe Take();
  // Back into the pool; `pipe` must be empty.
  void Give(Pipe&& pipe);

  // Pipes created by Take and not yet closed, over all threads (for checks and measurements).
  static size_t Open();
  size_t Idle() const { return idle_.size(); }

 private:
  std::vector<Pipe> idle_;
};

}  // namespace fg::relay
