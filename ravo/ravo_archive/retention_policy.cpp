/*
 * Supplies the clock fallback for an empty callable and the base policy, which fails without
 * touching the driver.
 */
#include "ravo/ravo_archive/retention_policy.h"

namespace ravo {

node::Timestamp readWallClock(const ArchiveWallClock& clock) {
  return clock ? clock() : getNowInNanosecondTime();
}

ArchiveFuture<void> RetentionPolicy::execute(Rc<ArchiveDriver>) {
  return archiveReady(ArchiveDriverResult<void>(err(std::string())));
}

}  // namespace ravo
