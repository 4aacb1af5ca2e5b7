/*
 * Builds the callable with which a node turns an untyped driver and retention policy into a
 * running archive, and the reverse step that makes a parsed policy untyped for the mount.
 */
#include "ravo/ravo_archive/factories.h"

#include <utility>

namespace ravo {

ArchiveFactory archiveFactory(ArchiveWallClock clock, ArchiveSleep sleep) {
  return [clock = std::move(clock), sleep = std::move(sleep)](
             Rc<RcObject> driver, Rc<RcObject> retentionPolicy) -> Made<ArchivePort> {
    auto d = typedMountObject<ArchiveDriver>(driver, "the archive's driver is not an ArchiveDriver");
    auto p = typedMountObject<RetentionPolicy>(retentionPolicy,
                                    "the archive's retention policy is not a RetentionPolicy");
    Opt<Rc<RetentionPolicy>> policy;
    // A null policy must become none here, so the archive never receives an option holding a null
    // reference.
    if (p) policy = some(std::move(p));
    // `clock` and `sleep` are copied, not moved, so the factory can be called again.
    auto made = RavoArchive::init(std::move(d), messageValidator(clock), std::move(policy), sleep);
    if (made.isErr()) return err(made.error());
    return ok(Rc<ArchivePort>(made.value()));
  };
}

Rc<RcObject> policyForMount(const Opt<Rc<RetentionPolicy>>& policy) {
  return policy.isOk() ? Rc<RcObject>(policy.value()) : nullptr;
}

}  // namespace ravo
