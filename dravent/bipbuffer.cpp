/*
 * Tracks readable bytes as index ranges over one lazily allocated array, so consuming only moves
 * indices. A write calls reserve, which records the chosen free range in r, then commit, which
 * makes its front part readable. Reading walks regions, then calls consume.
 */
#include "dravent/bipbuffer.h"

#include <algorithm>
#include <cstring>

#include "foundation/errors.h"

namespace ravo {

namespace {

struct FreeSpace {
  size_t space;
  size_t start;
};

FreeSpace calcReserve(const BipBuffer& bp) {
  // While B holds data, writes must follow it: bytes put after A would be read before B's older
  // ones.
  if (bp.b.len() > 0) return {bp.a.start - bp.b.finish, bp.b.finish};
  // With capacity 100 and A at [60, 90), the tail has 10 bytes and the front 60, so index 0 wins.
  size_t tail = bp.capacity() - bp.a.finish;
  // Whichever side of A has more room: the front starts region B.
  if (tail < bp.a.start) return {bp.a.start, 0};
  return {tail, bp.a.finish};
}

}  // namespace

BipBuffer BipBuffer::init(size_t size) {
  BipBuffer bp;
  bp.capacity_ = size;
  return bp;
}

size_t BipBuffer::availSpace() const {
  return calcReserve(*this).space;
}

std::span<uint8_t> BipBuffer::reserve(size_t size) {
  RAVO_ASSERT(size <= capacity_, "Reserved size is larger than the buffer");
  FreeSpace f = calcReserve(*this);
  if (f.space == 0 || f.space < size) raiseAssert("Not enough space available");
  if (!data_) data_ = std::make_unique_for_overwrite<uint8_t[]>(capacity_);
  size_t length = size > 0 ? size : f.space;
  r = BipPos::init(f.start, f.start + length);
  return {data_.get() + f.start, length};
}

void BipBuffer::commit(size_t size) {
  RAVO_ASSERT(size <= r.len(),
              "Committed size could not be larger than the previously reserved one");
  if (size > 0) {
    // A may have been consumed since the reservation, so the new A starts where the bytes were
    // written.
    if (a.len() == 0 && b.len() == 0) {
      a = BipPos::init(r.start, r.start + size);
    } else if (r.start == a.finish) {
      a.finish += size;
    } else {
      b.finish += size;
    }
  }
  r = BipPos{};
}

void BipBuffer::consume(size_t size) {
  if (size < a.len()) {
    a.start += size;
    return;
  }
  // B now becomes A and loses the remainder: with 10 bytes in A and 20 in B, consume(15) leaves
  // [5, 20).
  size_t left = size - a.len();
  a = b;
  b = BipPos{};
  // An emptied buffer starts over at the front, so the next reservation is whole.
  if (left >= a.len())
    a = BipPos{};
  else
    a.start += left;
}

void BipBuffer::release() {
  RAVO_ASSERT(len() == 0 && r.len() == 0, "Only an empty buffer can give its storage back");
  data_.reset();
}

BipRegions BipBuffer::regions() {
  BipRegions out;
  for (BipPos p : {a, b})
    if (p.len() > 0) out.spans_[out.count_++] = std::span<uint8_t>(data_.get() + p.start, p.len());
  return out;
}

size_t BipBuffer::copyOut(uint8_t* dst, size_t max) {
  size_t done = 0;
  for (std::span<uint8_t> region : regions()) {
    size_t k = std::min(region.size(), max - done);
    std::memcpy(dst + done, region.data(), k);
    done += k;
    if (done == max) break;
  }
  return done;
}

}  // namespace ravo
