/*
 * Keeps counters in the inline array until it is full, then in `deeper_`; `size_` alone decides
 * which holds the top.
 */
#include "discovery/eth/rlp/stacked_counters.h"

#include "foundation/errors.h"

namespace ravo {

void StackedCounters::push(const Counter& c) {
  if (size_ < kInline)
    inline_[size_] = c;
  else
    deeper_.push_back(c);
  ++size_;
}

void StackedCounters::pop() {
  RAVO_ASSERT(size_ > 0, "pop of an empty RLP counter stack");
  if (size_ > kInline) deeper_.pop_back();
  --size_;
}

}  // namespace ravo
