#include "relay/io_pool.hpp"

#include <asio/executor_work_guard.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <pthread.h>
#include <signal.h>

#include <algorithm>

namespace fg::relay {

struct IoPool::Worker {
  asio::io_context context{1};  // one thread: no locking inside the context
  asio::executor_work_guard<asio::io_context::executor_type> guard{context.get_executor()};
  std::thread thread;
};

IoPool& IoPool::Get() {
  static IoPool* pool = new IoPool(DefaultThreads());  // never destroyed: threads end with the process
  return *pool;
}

size_t IoPool::DefaultThreads() {
  const size_t cores = std::thread::hardware_concurrency();
  return std::clamp<size_t>(cores, 1, 4);
}

IoPool::IoPool(size_t threads) {
  threads = std::max<size_t>(threads, 1);
  // The I/O threads leave SIGINT and SIGTERM to the rest of the process.
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  for (size_t i = 0; i < threads; ++i) {
    auto w = std::make_unique<Worker>();
    // The reactor and the socket and timer services come into being now, not with the first
    // connection: creating them needs descriptors, which may have run out by then.
    {
      asio::ip::tcp::socket tcpSocket(w->context);
      asio::ip::udp::socket udpSocket(w->context);
      asio::steady_timer timer(w->context);
    }
    w->thread = std::thread([ctx = &w->context] {
      for (;;) {
        try {
          ctx->run();
          return;
        } catch (...) {
          // A handler that throws loses only its own connection; the thread serves on.
        }
      }
    });
    contexts_.push_back(std::move(w));
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

IoPool::~IoPool() {
  for (auto& w : contexts_) {
    w->guard.reset();
    w->context.stop();
  }
  for (auto& w : contexts_)
    if (w->thread.joinable()) w->thread.join();
}

asio::io_context& IoPool::Next() {
  const size_t i = next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size();
  return contexts_[i]->context;
}

}  // namespace fg::relay
