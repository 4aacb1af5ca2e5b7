/*
 * Checks a byte buffer that hands out contiguous spans, through scripted cases, a random run
 * against a plain FIFO, and death tests for misuse. Stored bytes lie in up to two regions, read a
 * first and then b; b starts at index 0 once there is more room in front of a than behind it. To
 * write, reserve() records the region r and returns its span, and commit() then keeps as many of
 * its bytes as were filled. consume() frees bytes from the reading end, and when a runs out, b
 * takes its place.
 */
#include "dravent/bipbuffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <random>
#include <string>
#include <vector>

namespace ravo {
namespace {

struct Op {
  enum Kind { Reserve, Commit, Consume } kind;
  size_t n;
  // For Reserve: where the reservation must start and how long it must be.
  size_t wantStart = 0, wantLen = 0;
};

// An n of 0 asks for the largest contiguous span, and wantLen then says how long that is. For
// other values of n the two are equal.
Op reserveOp(size_t n, size_t wantStart, size_t wantLen) {
  return {Op::Reserve, n, wantStart, wantLen};
}
Op commitOp(size_t n) {
  return {Op::Commit, n};
}
Op consumeOp(size_t n) {
  return {Op::Consume, n};
}

// The regions are half-open index ranges, so {5, 6} holds one byte. avail is what one reservation
// can get, not all free bytes: with a at {3, 5} in a buffer of 8, six bytes are free but split 3
// and 3, so avail is 3.
struct StateCase {
  const char* name;
  size_t size;
  std::vector<Op> ops;
  BipPos a, b;
  size_t len, avail;
};

// Take the case where b starts at index 0: 6 bytes written and 5 consumed leave a at {5, 6}, with
// 8 - 6 = 2 bytes behind it and 5 in front, so reserve(0) gives 5 bytes from index 0. Committing 4
// makes b {0, 4}. Only the gap of 5 - 4 = 1 byte is left to reserve, as the 2 bytes behind a are
// out of reach while b exists.
const StateCase kStateCases[] = {
    {"new buffer", 8, {}, {0, 0}, {0, 0}, 0, 8},
    {"reserve all of a new buffer", 8, {reserveOp(0, 0, 8), commitOp(8)}, {0, 8}, {0, 0}, 8, 0},
    {"tail room equal to front room stays at the tail",
     8,
     {reserveOp(8, 0, 8), commitOp(5), consumeOp(3)},
     {3, 5},
     {0, 0},
     2,
     3},
    {"A grows at its end",
     8,
     {reserveOp(3, 0, 3), commitOp(3), reserveOp(0, 3, 5), commitOp(2)},
     {0, 5},
     {0, 0},
     5,
     3},
    {"more room in front starts B at index 0",
     8,
     {reserveOp(6, 0, 6), commitOp(6), consumeOp(5), reserveOp(0, 0, 5), commitOp(4)},
     {5, 6},
     {0, 4},
     5,
     1},
    {"B is promoted once A is consumed",
     8,
     {reserveOp(6, 0, 6), commitOp(6), consumeOp(5), reserveOp(0, 0, 5), commitOp(4), consumeOp(1)},
     {0, 4},
     {0, 0},
     4,
     4},
    {"consuming into B advances the promoted region",
     8,
     {reserveOp(6, 0, 6), commitOp(6), consumeOp(5), reserveOp(0, 0, 5), commitOp(4), consumeOp(3)},
     {2, 4},
     {0, 0},
     2,
     4},
    {"B grows into the gap before A",
     8,
     {reserveOp(6, 0, 6), commitOp(6), consumeOp(5), reserveOp(2, 0, 2), commitOp(2),
      reserveOp(0, 2, 3), commitOp(3)},
     {5, 6},
     {0, 5},
     6,
     0},
    {"commit 0 drops the reservation", 8, {reserveOp(4, 0, 4), commitOp(0)}, {0, 0}, {0, 0}, 0, 8},
    {"commit 0 leaves existing regions",
     8,
     {reserveOp(6, 0, 6), commitOp(6), consumeOp(5), reserveOp(0, 0, 5), commitOp(0)},
     {5, 6},
     {0, 0},
     1,
     5},
    {"consuming exactly everything resets to the front",
     8,
     {reserveOp(6, 0, 6), commitOp(6), consumeOp(5), reserveOp(0, 0, 5), commitOp(4), consumeOp(5)},
     {0, 0},
     {0, 0},
     0,
     8},
    {"consuming more than readable empties",
     8,
     {reserveOp(3, 0, 3), commitOp(3), consumeOp(100)},
     {0, 0},
     {0, 0},
     0,
     8},
};

TEST(BipBuffer, StateAfterOperations) {
  for (const auto& c : kStateCases) {
    SCOPED_TRACE(c.name);
    BipBuffer bp = BipBuffer::init(c.size);
    for (size_t i = 0; i < c.ops.size(); ++i) {
      SCOPED_TRACE("op " + std::to_string(i));
      const Op& op = c.ops[i];
      switch (op.kind) {
        case Op::Reserve: {
          auto span = bp.reserve(op.n);
          // The distance from the start of the storage is the span's index. The storage is looked
          // up after reserve(), because the first reservation creates it.
          EXPECT_EQ(span.data() - bp.storage().data(), static_cast<ptrdiff_t>(op.wantStart));
          EXPECT_EQ(span.size(), op.wantLen);
          EXPECT_EQ(bp.r, BipPos::init(op.wantStart, op.wantStart + op.wantLen));
          break;
        }
        case Op::Commit:
          bp.commit(op.n);
          // A commit closes the reservation whatever its size, even 0, so each write needs a new
          // reserve().
          EXPECT_EQ(bp.r, BipPos{});
          break;
        case Op::Consume:
          // A consume may cross regions: taking 3 with a at {5, 6} and b at {0, 4} uses the one
          // byte of a and two of b, and the rest of b becomes a at {2, 4}.
          bp.consume(op.n);
          break;
      }
    }
    EXPECT_EQ(bp.a, c.a);
    EXPECT_EQ(bp.b, c.b);
    EXPECT_EQ(bp.len(), c.len);
    EXPECT_EQ(bp.availSpace(), c.avail);
  }
}

TEST(BipBuffer, RegionsYieldAThenB) {
  BipBuffer bp = BipBuffer::init(8);
  EXPECT_EQ(bp.regions().size(), 0u);

  auto w = bp.reserve(6);
  for (size_t i = 0; i < w.size(); ++i) w[i] = static_cast<uint8_t>('a' + i);
  bp.commit(6);
  bp.consume(4);
  auto only = bp.regions();
  ASSERT_EQ(only.size(), 1u);
  EXPECT_EQ(std::string(only.begin()->begin(), only.begin()->end()), "ef");

  // With a at {4, 6} there are 2 free bytes behind it and 4 in front, so the span starts at index
  // 0 and its bytes become b. They lie before "ef" in memory but are read after it.
  w = bp.reserve(0);
  ASSERT_EQ(w.data(), bp.storage().data());
  w[0] = 'x';
  w[1] = 'y';
  bp.commit(2);
  std::string got;
  for (auto span : bp.regions()) got.append(span.begin(), span.end());
  EXPECT_EQ(got, "efxy");
}

// Any mix of operations must read back exactly the bytes written, in order.
TEST(BipBuffer, MatchesAFifo) {
  // The fixed seed makes each run use the same sequence, so a failing step number can be
  // reproduced.
  std::mt19937 rng(7);
  BipBuffer bp = BipBuffer::init(61);
  std::deque<uint8_t> model;
  uint8_t next = 0;
  for (int step = 0; step < 20000; ++step) {
    // Reserving in a full buffer is fatal, even for 0 bytes, so a full buffer takes the reading
    // branch instead.
    if (rng() % 2 && bp.availSpace() > 0) {
      size_t want = rng() % (bp.availSpace() + 1);
      auto w = bp.reserve(want);
      // The fill may be shorter than the span, or 0, so partial and dropped reservations are mixed
      // in.
      size_t fill = rng() % (w.size() + 1);
      for (size_t i = 0; i < fill; ++i) {
        w[i] = next;
        model.push_back(next++);
      }
      bp.commit(fill);
    } else {
      std::vector<uint8_t> seen;
      for (auto span : bp.regions()) seen.insert(seen.end(), span.begin(), span.end());
      ASSERT_EQ(seen, std::vector<uint8_t>(model.begin(), model.end())) << "step " << step;
      // Ranges from 0 to one more than the stored count. The buffer simply empties on the excess,
      // while the model's erase needs the min() to stay in range.
      size_t n = rng() % (model.size() + 2);
      bp.consume(n);
      model.erase(model.begin(), model.begin() + static_cast<ptrdiff_t>(std::min(n, model.size())));
    }
    ASSERT_EQ(bp.len(), model.size());
  }
}

// The storage exists only between the first reservation and a release of the
// emptied buffer; the regions work the same either side of a release.
TEST(BipBuffer, StorageComesWithReservationAndGoesWithRelease) {
  BipBuffer bp = BipBuffer::init(8);
  EXPECT_TRUE(bp.storage().empty());
  EXPECT_EQ(bp.availSpace(), 8u);
  for (const char* text : {"abcde", "xyz"}) {
    SCOPED_TRACE(text);
    std::string in(text);
    auto w = bp.reserve(in.size());
    // The first reservation allocates the whole size given to init(), not just the 5 or 3 bytes
    // asked for.
    EXPECT_EQ(bp.storage().size(), 8u);
    std::copy(in.begin(), in.end(), w.begin());
    bp.commit(in.size());
    std::string got;
    for (auto span : bp.regions()) got.append(span.begin(), span.end());
    EXPECT_EQ(got, in);
    bp.consume(in.size());
    bp.release();
    EXPECT_TRUE(bp.storage().empty());
    EXPECT_EQ(bp.len(), 0u);
    EXPECT_EQ(bp.availSpace(), 8u);
  }
}

TEST(BipBufferDeathTest, Misuse) {
  EXPECT_DEATH(
      {
        BipBuffer bp = BipBuffer::init(4);
        (void)bp.reserve(4);
        bp.commit(4);
        (void)bp.reserve(0);
      },
      "Not enough space available");
  // With a at {0, 2} there are 2 bytes behind it and none in front, so 3 do not fit. A request
  // above the total size has a text of its own, checked next.
  EXPECT_DEATH(
      {
        BipBuffer bp = BipBuffer::init(4);
        (void)bp.reserve(3);
        bp.commit(2);
        (void)bp.reserve(3);
      },
      "Not enough space available");
  EXPECT_DEATH(
      {
        BipBuffer bp = BipBuffer::init(4);
        (void)bp.reserve(5);
      },
      "Reserved size is larger than the buffer");
  EXPECT_DEATH(
      {
        BipBuffer bp = BipBuffer::init(4);
        (void)bp.reserve(2);
        bp.commit(3);
      },
      "Committed size could not be larger than the previously reserved one");
  EXPECT_DEATH(
      {
        BipBuffer bp = BipBuffer::init(4);
        (void)bp.reserve(2);
        bp.commit(1);
        bp.release();
      },
      "Only an empty buffer can give its storage back");
  // Nothing is stored here, but the open reservation still refers to the storage, so release()
  // treats the buffer as in use.
  EXPECT_DEATH(
      {
        BipBuffer bp = BipBuffer::init(4);
        (void)bp.reserve(2);
        bp.release();
      },
      "Only an empty buffer can give its storage back");
}

}  // namespace
}  // namespace ravo
