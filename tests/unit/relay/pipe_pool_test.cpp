#include "relay/pipe_pool.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

namespace fg::relay {
namespace {

TEST(PipePool, NewPipesReportTheCapacityTheyReallyHave) {
  PipePool pool;
  Pipe p = pool.Take();
  ASSERT_TRUE(p);
  const int real = ::fcntl(p.WriteEnd(), F_GETPIPE_SZ);
  EXPECT_EQ(p.Capacity(), static_cast<size_t>(real));
  // As root (or within the system's pipe size limit) the pipe gets the large capacity.
  if (::geteuid() == 0) {
    EXPECT_EQ(p.Capacity(), PipePool::kCapacity);
  }
  EXPECT_GE(p.Capacity(), Pipe::kDefaultCapacity);
  EXPECT_TRUE(::fcntl(p.ReadEnd(), F_GETFL) & O_NONBLOCK);
  EXPECT_TRUE(::fcntl(p.ReadEnd(), F_GETFD) & FD_CLOEXEC);

  // A pooled pipe comes back with its capacity; a moved pipe carries it along.
  const size_t cap = p.Capacity();
  const int readEnd = p.ReadEnd();
  pool.Give(std::move(p));
  EXPECT_EQ(pool.Idle(), 1u);
  Pipe again = pool.Take();
  EXPECT_EQ(again.ReadEnd(), readEnd);
  EXPECT_EQ(again.Capacity(), cap);
  Pipe moved;
  moved = std::move(again);
  EXPECT_FALSE(again);
  EXPECT_EQ(moved.Capacity(), cap);

  // The whole capacity fits without blocking.
  const std::string chunk(cap, 'x');
  EXPECT_EQ(::write(moved.WriteEnd(), chunk.data(), chunk.size()), static_cast<ssize_t>(cap));
  moved.Close();  // holds bytes: closed, never pooled
}

}  // namespace
}  // namespace fg::relay
