// `ManualLoopClock`: a `LoopClock` that moves only when the test says so.
// Sleeps complete when `advance` passes their moment, in the order they are
// due, with the loop run after each so that what they wake gets to its next
// sleep before time moves on.
#pragma once

#include <algorithm>
#include <utility>
#include <vector>

#include "dravent/asyncfutures.h"
#include "dravent/loopclock.h"
#include "dravent/loop_support.h"

namespace ravo::testing {

class ManualLoopClock : public RcObject {
 public:
  Moment at = Moment::fromNanos(1'000'000'000'000'000);

  LoopClock clock() {
    Rc<ManualLoopClock> self(this);
    return LoopClock{[self] { return self->at; },
                     [self](Duration d) {
                       auto f = Future<void, CancelOnly>::init("test.sleep");
                       self->sleeps_.push_back({self->at + d, f});
                       return f;
                     }};
  }

  // Moves to each due sleep in turn, then to `at + d`.
  void advance(Duration d) {
    const Moment end = at + d;
    settle();
    for (;;) {
      prune();
      auto due = std::min_element(sleeps_.begin(), sleeps_.end(),
                                  [](const auto& a, const auto& b) { return a.first < b.first; });
      if (due == sleeps_.end() || due->first > end) break;
      at = std::max(at, due->first);
      auto f = due->second;
      sleeps_.erase(due);
      f.complete();
      settle();
    }
    at = end;
  }
  // Jumps to `at + d` without waking anything: the loop was busy meanwhile.
  void jump(Duration d) { at = at + d; }
  // Sleeps not yet woken, and the longest of them.
  size_t sleeping() {
    prune();
    return sleeps_.size();
  }
  Moment nextWake() {
    prune();
    Moment m = Moment::fromNanos(INT64_MAX);
    for (const auto& s : sleeps_) m = std::min(m, s.first);
    return m;
  }

 private:
  static void settle() { steps(20); }
  void prune() {
    std::erase_if(sleeps_, [](const auto& s) { return s.second.finished(); });
  }
  std::vector<std::pair<Moment, Future<void, CancelOnly>>> sleeps_;
};

}  // namespace ravo::testing
