// Small helpers shared by the peer-to-peer stack: the short forms in which byte
// strings and long texts appear in log records, and `OffsettedSeq`, a sequence
// whose elements keep their absolute positions while old ones are dropped from
// the front (so positions handed out earlier stay valid).
//
// Plain values; an `OffsettedSeq` belongs to whoever holds it.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include "foundation/bytes.h"
#include "foundation/errors.h"

namespace ravo {

// Texts longer than 12 characters become their first 6, "..." and their last 6.
std::string shortLog(std::string_view text);
// Up to 12 bytes in lower-case hex; longer, the first 6 and last 6 around "...".
std::string shortLog(ByteView data);

template <class T>
class OffsettedSeq {
 public:
  explicit OffsettedSeq(int64_t start = 0) : start_(start) {}

  int64_t low() const { return start_; }
  int64_t high() const { return start_ + static_cast<int64_t>(items_.size()) - 1; }
  size_t size() const { return items_.size(); }

  T& operator[](int64_t i) { return items_[position(i)]; }
  const T& operator[](int64_t i) const { return items_[position(i)]; }

  void add(T item) { items_.push_back(std::move(item)); }

  // Drops the leading run of elements that satisfy `pred`; the indices of the
  // others do not change.
  template <class Pred>
  void flushIf(Pred pred) {
    while (!items_.empty() && pred(items_.front())) {
      items_.pop_front();
      ++start_;
    }
  }

 private:
  size_t position(int64_t i) const {
    RAVO_ASSERT(i >= start_ && i - start_ < static_cast<int64_t>(items_.size()),
                "OffsettedSeq index out of range");
    return static_cast<size_t>(i - start_);
  }

  std::deque<T> items_;
  int64_t start_;
};

template <class T>
OffsettedSeq<T> initOffsettedSeq(int64_t start = 0) {
  return OffsettedSeq<T>(start);
}

}  // namespace ravo
