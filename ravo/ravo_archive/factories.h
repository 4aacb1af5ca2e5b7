// The archive's line of the node core's `ProtocolFactories`: the node's
// `mountArchive` hands it the driver and the retention policy the
// application's store set-up made (`newArchiveDriver`, `newRetentionPolicy`),
// which pass through the node untyped, and gets the `RavoArchive` it holds as
// its `ArchivePort`.
//
// Plain callables; the archive they make belongs to the loop of the thread
// that calls them.
#pragma once

#include "foundation/errors.h"
#include "ravo/node/protocol_factories.h"
#include "ravo/ravo_archive/archive.h"

namespace ravo {

using ArchiveFactory = decltype(ProtocolFactories::archive);

// An object the node passed through untyped, as what it must be: a null stays
// null, anything else not a `T` is the defect `misuse`.
template <class T>
Rc<T> typedMountObject(const Rc<RcObject>& object, const char* misuse) {
  Rc<T> out(dynamic_cast<T*>(object.get()));
  RAVO_ASSERT(out || !object, misuse);
  return out;
}

// `RavoArchive::init` with the node's validator: "archive driver is Nil"
// without a driver; a null policy is none. Handing in anything but an
// `ArchiveDriver` and a `RetentionPolicy` is a defect. The clock and the
// sleeps reach the validator and the archive's loops (the real ones when
// empty).
ArchiveFactory archiveFactory(ArchiveWallClock clock = {}, ArchiveSleep sleep = {});

// The untyped form of a parsed policy that the node's mount takes: null for none.
Rc<RcObject> policyForMount(const Opt<Rc<RetentionPolicy>>& policy);

}  // namespace ravo
