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
  Pipe(int r, int w, size_t capacity = kDefaultCapacity) : r_(r), w_(w), capacity_(capacity) {}
  Pipe(Pipe&& o) noexcept : r_(o.r_), w_(o.w_), capacity_(o.capacity_) { o.r_ = o.w_ = -1; }
  Pipe& operator=(Pipe&& o) noexcept;
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() { Close(); }

  explicit operator bool() const { return r_ >= 0; }
  int ReadEnd() const { return r_; }
  int WriteEnd() const { return w_; }
  // Bytes the pipe holds at most.
  size_t Capacity() const { return capacity_; }
  void Close();

  static constexpr size_t kDefaultCapacity = 64 * 1024;

 private:
  int r_ = -1;
  int w_ = -1;
  size_t capacity_ = kDefaultCapacity;
};

class PipePool {
 public:
  // Empty pipes kept per thread; more are closed when given back.
  static constexpr size_t kMaxIdle = 64;
  // Capacity asked for new pipes: one move step reads up to this much from a socket in one call
  // (a pipe holds no memory for its capacity until bytes are in it). Where the system refuses,
  // the pipe keeps the default.
  static constexpr size_t kCapacity = 1024 * 1024;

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
