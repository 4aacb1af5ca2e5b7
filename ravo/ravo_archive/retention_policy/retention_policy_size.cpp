/*
 * Hands the fixed byte limit to the driver on each run and returns its failure with a prefix, so a
 * run keeps no state and can simply be repeated.
 */
#include "ravo/ravo_archive/retention_policy/retention_policy_size.h"

#include <string>

#include "foundation/quillspire/log.h"

namespace ravo {

RAVO_LOG_TOPICS("ravo archive retention_policy");

ArchiveFuture<void> SizeRetentionPolicy::execute(Rc<ArchiveDriver> driver) {
  RAVO_DEBUG("beginning of executing message retention policy - size");
  auto decreased = co_await driver->decreaseDatabaseSize(sizeLimit, false);
  if (decreased.isErr()) co_return err("decreaseDatabaseSize failed: " + decreased.error());
  RAVO_DEBUG("end of executing message retention policy - size");
  co_return ok();
}

}  // namespace ravo
