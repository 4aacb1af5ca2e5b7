#include "ravo/ravo_archive/factories.h"

#include <utility>

namespace ravo {

namespace {

template <class T>
Rc<T> typed(const Rc<RcObject>& object, const char* misuse) {
  Rc<T> out(dynamic_cast<T*>(object.get()));
  RAVO_ASSERT(out || !object, misuse);
  return out;
}

}  // namespace

ArchiveFactory archiveFactory(ArchiveWallClock clock, ArchiveSleep sleep) {
  return [clock = std::move(clock), sleep = std::move(sleep)](
             Rc<RcObject> driver, Rc<RcObject> retentionPolicy) -> Made<ArchivePort> {
    auto d = typed<ArchiveDriver>(driver, "the archive's driver is not an ArchiveDriver");
    auto p = typed<RetentionPolicy>(retentionPolicy,
                                    "the archive's retention policy is not a RetentionPolicy");
    Opt<Rc<RetentionPolicy>> policy;
    if (p) policy = some(std::move(p));
    auto made = RavoArchive::init(std::move(d), messageValidator(clock), std::move(policy), sleep);
    if (made.isErr()) return err(made.error());
    return ok(Rc<ArchivePort>(made.value()));
  };
}

Rc<RcObject> policyForMount(const Opt<Rc<RetentionPolicy>>& policy) {
  return policy.isOk() ? Rc<RcObject>(policy.value()) : nullptr;
}

}  // namespace ravo
