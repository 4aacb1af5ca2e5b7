// `BipBuffer`: the receive buffer of stream sockets and layered stream readers.
//
// A socket read wants one contiguous destination, and a ring buffer's free space
// wraps around its end. A bip buffer keeps up to two readable regions instead: A,
// the oldest bytes, and B, bytes written later from the front of the buffer while
// A still occupies the middle. The writer reserves one contiguous free region
// (usually for a single read system call), commits what it filled, and the reader
// copies out of `regions()` (A, then B) and consumes from the front. Nothing is
// ever moved. The storage is allocated by the first reservation (not zeroed),
// and `release` gives it back while the buffer is empty, so that a stream
// which has nothing buffered (an idle connection) need not hold any.
//
// Invariants: readable bytes are A then B; B is non-empty only while A is, starts
// at index 0 and ends at or before `a.start`; an empty A is (0, 0); at most one
// reservation exists at a time. Misuse (reserving without room, committing more
// than reserved) is a defect: callers check `availSpace` first.
//
// Owned by one stream on one loop; no locking.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace ravo {

// A half-open range [start, finish) of buffer indices.
struct BipPos {
  size_t start = 0;
  size_t finish = 0;

  static constexpr BipPos init(size_t start, size_t finish) { return BipPos{start, finish}; }
  constexpr size_t len() const { return finish - start; }
  friend constexpr bool operator==(BipPos, BipPos) = default;
};

// The readable regions, A then B, without the empty ones.
class BipRegions {
 public:
  const std::span<uint8_t>* begin() const { return spans_.data(); }
  const std::span<uint8_t>* end() const { return spans_.data() + count_; }
  size_t size() const { return count_; }

 private:
  friend class BipBuffer;
  std::array<std::span<uint8_t>, 2> spans_{};
  size_t count_ = 0;
};

class BipBuffer {
 public:
  BipPos a;  // region A: the oldest readable bytes
  BipPos b;  // region B: written after A, from index 0
  BipPos r;  // the current reservation; empty when none

  // A buffer of `size` bytes with every region empty; its storage comes with
  // the first reservation.
  static BipBuffer init(size_t size);

  size_t capacity() const { return capacity_; }
  // The storage; empty while the buffer holds none.
  std::span<uint8_t> storage() { return {data_.get(), data_ ? capacity_ : 0}; }
  // Readable bytes: the lengths of A and B.
  size_t len() const { return a.len() + b.len(); }
  // The largest contiguous region `reserve` can hand out now.
  size_t availSpace() const;
  // Reserves `size` contiguous bytes, or all the contiguous free space for 0, and
  // returns where to write them; allocates the storage when there is none.
  std::span<uint8_t> reserve(size_t size = 0);
  // Makes the first `size` reserved bytes readable and ends the reservation; 0
  // drops it.
  void commit(size_t size);
  // Drops `size` readable bytes from the front; more than `len()` empties the
  // buffer.
  void consume(size_t size);
  // Frees the storage of an empty buffer without a reservation (a defect
  // otherwise); the next reservation allocates it again.
  void release();
  BipRegions regions();
  // Copies up to `max` readable bytes, oldest first, to `dst` without consuming
  // them; returns how many.
  size_t copyOut(uint8_t* dst, size_t max);

 private:
  std::unique_ptr<uint8_t[]> data_;
  size_t capacity_ = 0;
};

}  // namespace ravo
