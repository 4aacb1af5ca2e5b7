// A clock the store-sync tests move: each sleep ends when the test moves the
// time to its deadline, the earliest first, as concurrent sleeps end on a real
// clock. Belongs to the test's thread and loop; it must outlive the services
// whose `SyncClock` it made.
#pragma once

#include <utility>
#include <vector>

#include "dravent/loop_support.h"
#include "ravo/ravo_store_sync/reconciliation.h"

namespace ravo::testing {

struct SyncTestClock {
  explicit SyncTestClock(node::Timestamp start) : start(start), wall(start) {}

  const node::Timestamp start;
  node::Timestamp wall;
  std::vector<std::pair<node::Timestamp, Future<void, CancelOnly>>> sleeps;

  SyncClock clock() {
    return {[this] { return wall; }, [this] { return Moment::fromNanos(wall - start); },
            [this](Duration d) {
              sleeps.push_back({wall + d.nanos(), Future<void, CancelOnly>::init("test sleep")});
              return sleeps.back().second;
            }};
  }
  // Seconds since the start.
  int64_t at() const { return (wall - start) / seconds(1).nanos(); }
  // Moves to the earliest pending deadline, ends that sleep and lets the loops
  // run; false when no sleep is pending.
  bool next() {
    auto earliest = sleeps.end();
    for (auto it = sleeps.begin(); it != sleeps.end(); ++it)
      if (!it->second.finished() && (earliest == sleeps.end() || it->first < earliest->first))
        earliest = it;
    if (earliest == sleeps.end()) return false;
    wall = earliest->first;
    earliest->second.complete();
    steps(50);
    return true;
  }
};

}  // namespace ravo::testing
