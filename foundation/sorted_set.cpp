#include "foundation/sorted_set.h"

namespace ravo {

void RbTreeBase::addWalk(RbWalkBase& w) {
  uint64_t id = walkIdGen;
  while (id == 0 || walks.contains(id)) ++id;
  walkIdGen = id;
  w.id = id;
  w.start = true;
  walks[id] = &w;
}

bool RbTreeBase::restartAllowed(RbWalkBase& w) {
  if (dirty != 0) {
    // After a rotation or deletion the stacks of walks that moved are stale; no walk
    // restarts until all of those are gone.
    for (const auto& [id, other] : walks)
      if (!other->start) return false;
    dirty = 0;
  }
  w.stop = false;
  return true;
}

}  // namespace ravo
