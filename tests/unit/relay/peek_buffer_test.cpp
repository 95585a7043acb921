/*
 * Tests WAFBuffer, which takes bytes from an optional ByteSource and keeps them so they can be
 * replayed or written onward. ScriptedSource feeds fixed data in bounded chunks and then returns
 * an end error. It counts Read calls, so tests can tell whether the buffer went to the source.
 * CollectingSink stores what it is given up to a limit and returns a chosen error. The tests check
 * that Read serves buffered bytes first, that ReadFullPacket appends a fixed count and reports how
 * the source ended, and that growth keeps the front of the buffer.
 */
#include "relay/peek_buffer.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace fg::relay {
namespace {

// A source delivering its bytes in reads of at most `chunk`, then end of stream (or `endError`).
class ScriptedSource : public ByteSource {
 public:
  ScriptedSource(std::vector<uint8_t> data, size_t chunk, std::error_code endError = EndOfStream())
      : data_(std::move(data)), chunk_(chunk), end_(endError) {}
  // Counts every call, even at the end. It returns min(dst, chunk, remaining) bytes; for example,
  // 7-byte chunks split 100 bytes into fourteen full reads and one of 2.
  IoResult Read(std::span<uint8_t> dst) override {
    ++reads;
    // Once the data is used up, each later call returns 0 bytes with end_, again and again.
    if (pos_ == data_.size()) return {0, end_};
    const size_t k = std::min({dst.size(), chunk_, data_.size() - pos_});
    std::copy_n(data_.begin() + static_cast<long>(pos_), k, dst.begin());
    pos_ += k;
    return {k, {}};
  }
  int reads = 0;

 private:
  std::vector<uint8_t> data_;
  size_t chunk_;
  size_t pos_ = 0;
  std::error_code end_;
};

class CollectingSink : public ByteSink {
 public:
  explicit CollectingSink(size_t limit = SIZE_MAX, std::error_code err = {}) : limit_(limit), err_(err) {}
  // Accepts at most limit_ bytes and returns err_ even when it took everything. With limit 10 and
  // 50 bytes offered, it returns 10 and no error, which is a short write.
  IoResult Write(std::span<const uint8_t> src) override {
    const size_t k = std::min(src.size(), limit_);
    got.insert(got.end(), src.begin(), src.begin() + static_cast<long>(k));
    return {k, err_};
  }
  std::vector<uint8_t> got;

 private:
  size_t limit_;
  std::error_code err_;
};

// Seq returns n bytes counting up from first. Being uint8_t, the values wrap after 255, as in
// Seq(305).
std::vector<uint8_t> Seq(size_t n, uint8_t first = 0) {
  std::vector<uint8_t> v(n);
  std::iota(v.begin(), v.end(), first);
  return v;
}

std::vector<uint8_t> Vec(std::span<const uint8_t> s) { return {s.begin(), s.end()}; }

// Three peeks of 1, 2 and 2 bytes leave the offset at 5. ReadFullPacket(300) then appends 300
// unread bytes, so Bytes holds all 305 bytes from the start.
TEST(WAFBuffer, SmallPeeksThenFullPacketKeepEveryByte) {
  ScriptedSource src(Seq(400), 1000);
  WAFBuffer b(&src);
  std::array<uint8_t, 2> two{};
  std::array<uint8_t, 1> one{};
  ASSERT_EQ(b.Read(one).count, 1u);
  EXPECT_EQ(b.Cap(), WAFBuffer::kSmallBufferSize);  // small peeks fit the first allocation
  ASSERT_EQ(b.Read(two).count, 2u);
  ASSERT_EQ(b.Read(two).count, 2u);
  const IoResult r = b.ReadFullPacket(300);
  EXPECT_EQ(r.count, 300u);
  EXPECT_FALSE(r.error);
  EXPECT_EQ(Vec(b.Bytes()), Seq(305));
  EXPECT_EQ(b.Off(), 5u);
  EXPECT_EQ(b.UnreadLen(), 300u);
  EXPECT_EQ(Vec(b.UnreadBytes()), Seq(300, 5));
}

// The source's read count is unchanged, showing that the replayed 6 bytes came from the buffer
// alone.
TEST(WAFBuffer, ResetReplaysWithoutTouchingTheSource) {
  ScriptedSource src(Seq(10), 10);
  WAFBuffer b(&src);
  std::array<uint8_t, 6> first{};
  ASSERT_EQ(b.Read(first).count, 6u);
  const int readsBefore = src.reads;
  b.Reset();
  std::array<uint8_t, 6> again{};
  ASSERT_EQ(b.Read(again).count, 6u);
  EXPECT_EQ(again, first);
  EXPECT_EQ(src.reads, readsBefore);
}

// Three unread bytes satisfy a 10-byte read with just 3 bytes. The source is never asked to top it
// up.
TEST(WAFBuffer, ReadReturnsOnlyBufferedBytesWhileAnyAreUnread) {
  ScriptedSource src(Seq(100), 100);
  WAFBuffer b(&src);
  b.Write(Seq(3));
  std::array<uint8_t, 10> dst{};
  const IoResult r = b.Read(dst);
  EXPECT_EQ(r.count, 3u);
  EXPECT_EQ(src.reads, 0);
}

// Without a source, a drained buffer reports end of stream for a non-empty destination. A
// zero-length read returns 0 without end of stream either way. With a source, 4 bytes come in and
// stay in the buffer, so Len becomes 4.
TEST(WAFBuffer, DrainedBufferEndsOrGoesToSource) {
  struct Case {
    bool withSource;
    size_t dstSize;
    size_t count;
    bool eof;
  };
  for (const Case c : {Case{false, 4, 0, true}, Case{false, 0, 0, false}, Case{true, 0, 0, false},
                       Case{true, 4, 4, false}}) {
    ScriptedSource src(Seq(8), 8);
    WAFBuffer b(c.withSource ? &src : nullptr);
    std::vector<uint8_t> dst(c.dstSize);
    const IoResult r = b.Read(dst);
    EXPECT_EQ(r.count, c.count) << c.withSource << c.dstSize;
    EXPECT_EQ(IsEndOfStream(r.error), c.eof) << c.withSource << c.dstSize;
    EXPECT_EQ(b.Len(), c.count);  // bytes from the source stay buffered
  }
}

// Of gives a buffer with no source, so ReadFullPacket adds nothing and reports no error.
TEST(WAFBuffer, FullPacketWithoutSourceReadsNothing) {
  WAFBuffer b = WAFBuffer::Of(Seq(3));
  const IoResult r = b.ReadFullPacket(10);
  EXPECT_EQ(r.count, 0u);
  EXPECT_FALSE(r.error);
  EXPECT_EQ(b.Len(), 3u);
}

// Cases: 100 of 300 bytes and then end gives unexpected_eof; nothing and then end gives plain end
// of stream; a reset passes through unchanged. Exactly 300 bytes gives no error, since the end was
// never reached. Seven-byte chunks force many reads.
TEST(WAFBuffer, FullPacketReportsHowTheSourceEnded) {
  struct Case {
    size_t available;
    std::error_code end;
    size_t count;
    std::error_code want;
  };
  const std::error_code reset = std::make_error_code(std::errc::connection_reset);
  for (const Case c : {Case{100, EndOfStream(), 100, make_error_code(Errc::unexpected_eof)},
                       Case{0, EndOfStream(), 0, EndOfStream()}, Case{100, reset, 100, reset},
                       Case{300, EndOfStream(), 300, {}}}) {
    ScriptedSource src(Seq(c.available), 7, c.end);
    WAFBuffer b(&src);
    const IoResult r = b.ReadFullPacket(300);
    EXPECT_EQ(r.count, c.count);
    EXPECT_EQ(r.error, c.want) << r.error.message();
    EXPECT_EQ(Vec(b.Bytes()), Seq(c.count));  // what came is buffered
  }
}

// After reading 30 of 40 bytes, appending 200 more keeps all 240 bytes from the start and leaves
// the offset at 30.
TEST(WAFBuffer, GrowthKeepsTheFront) {
  WAFBuffer b;
  b.Write(Seq(40));
  std::array<uint8_t, 30> dst{};
  b.Read(dst);
  b.Write(Seq(200, 40));
  EXPECT_EQ(Vec(b.Bytes()), Seq(240));
  EXPECT_EQ(b.Off(), 30u);
  EXPECT_GE(b.Cap(), 240u);
}

// The count covers only the 70000 new bytes, not the 2 already buffered. Reaching the other
// source's end is not an error, and that source does not become the buffer's reader.
TEST(WAFBuffer, ReadFromAppendsUntilEndAndLeavesSourceAlone) {
  ScriptedSource other(Seq(70000), 5000);
  WAFBuffer b;
  b.Write(Seq(2));
  const IoResult r = b.ReadFrom(other);
  EXPECT_EQ(r.count, 70000u);
  EXPECT_FALSE(r.error);
  EXPECT_EQ(b.Len(), 70002u);
  EXPECT_FALSE(b.HasReader());
}

// WriteTo starts at the front, so the 20 bytes already read are sent too. Afterwards the buffer is
// empty and detached from its source.
TEST(WAFBuffer, WriteToSendsEverythingThenEmpties) {
  ScriptedSource src(Seq(50), 50);
  WAFBuffer b(&src);
  ASSERT_EQ(b.ReadFullPacket(50).count, 50u);
  std::array<uint8_t, 20> dst{};
  b.Read(dst);
  CollectingSink sink;
  const IoResult r = b.WriteTo(sink);
  EXPECT_EQ(r.count, 50u);
  EXPECT_FALSE(r.error);
  EXPECT_EQ(sink.got, Seq(50));  // bytes already read are written too
  EXPECT_EQ(b.Len(), 0u);
  EXPECT_FALSE(b.HasReader());
}

// A sink that takes 10 of 50 bytes without an error is reported as short_write. A sink error is
// returned as it is. In both cases all 50 bytes stay buffered.
TEST(WAFBuffer, FailedOrShortWriteToKeepsContent) {
  const std::error_code broken = std::make_error_code(std::errc::broken_pipe);
  struct Case {
    size_t limit;
    std::error_code err;
    std::error_code want;
  };
  for (const Case c : {Case{10, {}, make_error_code(Errc::short_write)}, Case{50, broken, broken}}) {
    WAFBuffer b = WAFBuffer::Of(Seq(50));
    CollectingSink sink(c.limit, c.err);
    const IoResult r = b.WriteTo(sink);
    EXPECT_EQ(r.error, c.want);
    EXPECT_EQ(b.Len(), 50u);
  }
}

}  // namespace
}  // namespace fg::relay
