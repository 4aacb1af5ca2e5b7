// `RetentionPolicy`: the one bound the archive keeps its messages within — their
// age (time), their number (capacity) or the database's size — and its one
// operation, `execute` on a driver, which the archive runs periodically. A
// policy works only through the driver interface, so one policy runs against
// every driver; how precisely a deletion hits the bound is the driver's.
//
// Policies are reference-counted and immutable once built; a run keeps nothing
// for the next, so a run that failed half-way leaves nothing to clean up. They
// run on the node's loop; the archive never overlaps two runs of one policy.
// Log records are Debug with the topics "ravo archive retention_policy".
#pragma once

#include <functional>
#include <string>

#include "foundation/rc.h"
#include "ravo/ravo_archive/driver.h"

namespace ravo {

// The wall clock of the archive in nanoseconds since the epoch; injected by
// tests, the real-time clock when empty.
using ArchiveWallClock = std::function<node::Timestamp()>;
node::Timestamp readWallClock(const ArchiveWallClock& clock);

class RetentionPolicy : public RcObject {
 public:
  // Trims the driver's messages to the policy's bound: the policy's prefix
  // followed by the driver's text on failure. The base body fails at once with
  // an empty text.
  virtual ArchiveFuture<void> execute(Rc<ArchiveDriver> driver);
};

}  // namespace ravo
