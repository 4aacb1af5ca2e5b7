// A double-ended queue in a ring buffer whose capacity is a power of two: the
// dispatcher's callback and tick queues and the queues of the async primitives.
// Appending and taking from either end are constant time and allocate only when
// the ring doubles; it shrinks only when its owner asks, once it is empty.
// Belongs to its owner's loop.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>

#include "foundation/errors.h"

namespace ravo {

template <class T>
class RingDeque {
 public:
  explicit RingDeque(size_t initialCapacity = 0) {
    if (initialCapacity) grow(roundUp(initialCapacity));
  }
  RingDeque(RingDeque&& o) noexcept
      : buf_(std::move(o.buf_)),
        cap_(std::exchange(o.cap_, 0)),
        head_(std::exchange(o.head_, 0)),
        len_(std::exchange(o.len_, 0)) {}
  RingDeque& operator=(RingDeque&& o) noexcept {
    clear();
    buf_ = std::move(o.buf_);
    cap_ = std::exchange(o.cap_, 0);
    head_ = std::exchange(o.head_, 0);
    len_ = std::exchange(o.len_, 0);
    return *this;
  }
  ~RingDeque() { clear(); }

  size_t size() const noexcept { return len_; }
  bool empty() const noexcept { return len_ == 0; }
  size_t capacity() const noexcept { return cap_; }

  void pushBack(T v) {
    if (len_ == cap_) grow(cap_ ? cap_ * 2 : 4);
    new (slot((head_ + len_) & (cap_ - 1))) T(std::move(v));
    ++len_;
  }
  void pushFront(T v) {
    if (len_ == cap_) grow(cap_ ? cap_ * 2 : 4);
    head_ = (head_ + cap_ - 1) & (cap_ - 1);
    new (slot(head_)) T(std::move(v));
    ++len_;
  }
  T popFront() {
    if (len_ == 0) [[unlikely]]
      raiseAssert("Empty deque.");
    T* p = slot(head_);
    T v = std::move(*p);
    p->~T();
    head_ = (head_ + 1) & (cap_ - 1);
    --len_;
    return v;
  }
  T popBack() {
    if (len_ == 0) [[unlikely]]
      raiseAssert("Empty deque.");
    T* p = slot((head_ + len_ - 1) & (cap_ - 1));
    T v = std::move(*p);
    p->~T();
    --len_;
    return v;
  }
  T& front() { return *slot(head_); }
  T& operator[](size_t i) { return *slot((head_ + i) & (cap_ - 1)); }
  const T& operator[](size_t i) const { return *slot((head_ + i) & (cap_ - 1)); }
  // Removes the element at position i, moving the later ones forward.
  void erase(size_t i) {
    for (; i + 1 < len_; ++i) (*this)[i] = std::move((*this)[i + 1]);
    (void)popBack();
  }
  // Drops the first n elements.
  void dropFront(size_t n) {
    for (size_t i = 0; i < n && len_; ++i) (void)popFront();
  }
  void clear() {
    while (len_) (void)popFront();
  }
  // Gives the ring of an empty deque back (the next append takes a new one);
  // a deque that holds elements is left as it is. For owners whose queue runs
  // long in bursts and then sits empty.
  void shrinkWhenEmpty() {
    if (len_ > 0) return;
    buf_.reset();
    cap_ = 0;
    head_ = 0;
  }

 private:
  struct alignas(T) Cell {
    unsigned char bytes[sizeof(T)];
  };
  static size_t roundUp(size_t n) {
    size_t c = 1;
    while (c < n) c <<= 1;
    return c;
  }
  T* slot(size_t i) const { return std::launder(reinterpret_cast<T*>(buf_[i].bytes)); }
  void grow(size_t newCap) {
    std::unique_ptr<Cell[]> nb(new Cell[newCap]);
    for (size_t i = 0; i < len_; ++i) {
      T* p = slot((head_ + i) & (cap_ - 1));
      new (nb[i].bytes) T(std::move(*p));
      p->~T();
    }
    buf_ = std::move(nb);
    cap_ = newCap;
    head_ = 0;
  }

  std::unique_ptr<Cell[]> buf_;
  size_t cap_ = 0;
  size_t head_ = 0;
  size_t len_ = 0;
};

}  // namespace ravo
