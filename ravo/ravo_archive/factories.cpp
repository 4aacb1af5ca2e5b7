#include "ravo/ravo_archive/factories.h"

#include <utility>

#include "ravo/ravo_archive/retention_policy/builder.h"

namespace ravo {

ArchiveFactories archiveFactories(ArchiveWallClock clock, ArchiveSleep sleep) {
  ArchiveFactories f;
  f.newDriver = newArchiveDriver;
  f.newRetentionPolicy = [clock](std::string_view policy) {
    return ravo::newRetentionPolicy(policy, clock);
  };
  f.newArchive = [clock, sleep](Rc<ArchiveDriver> driver, Opt<Rc<RetentionPolicy>> policy) {
    return RavoArchive::init(std::move(driver), messageValidator(clock), std::move(policy), sleep);
  };
  return f;
}

}  // namespace ravo
