// The stack of open-list counters of the RLP length tracker, innermost last.
// Each counter remembers where its list's length goes, the encoded length at
// the list's start, and how many items the list still expects.
//
// Most encodings nest only a few lists deep, so the first 5 counters live in
// the object itself and only deeper nesting allocates; there is no depth limit.
//
// A value owned by its tracker.
#pragma once

#include <array>
#include <cstddef>
#include <vector>

namespace ravo {

class StackedCounters {
 public:
  struct Counter {
    size_t lengthIndex;  // the list's entry in the tracker's lengths
    size_t start;        // the encoded length when the list started
    size_t remaining;    // items still expected
  };

  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  void push(const Counter& c);
  // The innermost counter; the stack must not be empty.
  Counter& top() { return size_ <= kInline ? inline_[size_ - 1] : deeper_.back(); }
  void pop();

 private:
  static constexpr size_t kInline = 5;
  std::array<Counter, kInline> inline_;
  std::vector<Counter> deeper_;
  size_t size_ = 0;
};

}  // namespace ravo
