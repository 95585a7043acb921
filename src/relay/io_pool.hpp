// The relay's I/O threads: a small fixed set of io_contexts, each run by exactly one thread.
//
// Every relayed connection lives on one context: its handler, both relay directions and both of
// its sockets. One thread per context is a rule the relay relies on: a direction waits for
// readiness only after a non-blocking try found nothing to do, and with the reactor running on the
// same thread no readiness edge can slip in between the try and the wait.
#pragma once

#include <asio/io_context.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

namespace fg::relay {

class IoPool {
 public:
  // The process-wide pool, started on first use; its threads run until the process ends.
  static IoPool& Get();

  explicit IoPool(size_t threads);
  ~IoPool();
  IoPool(const IoPool&) = delete;
  IoPool& operator=(const IoPool&) = delete;

  // The contexts in turn, for spreading new connections.
  asio::io_context& Next();
  size_t Size() const { return contexts_.size(); }

  // The number of threads the process-wide pool uses: one per core, at least 1, at most 4.
  static size_t DefaultThreads();

 private:
  struct Worker;
  std::vector<std::unique_ptr<Worker>> contexts_;
  std::atomic<size_t> next_{0};
};

}  // namespace fg::relay
