// `SizeRetentionPolicy`: keeps the archive's database below a size. It decides
// nothing itself: comparing the size with the limit and choosing what to
// delete is the driver's `decreaseDatabaseSize`. See retention_policy.h for
// the owner and thread.
#pragma once

#include <cstdint>

#include "ravo/ravo_archive/retention_policy.h"

namespace ravo {

class SizeRetentionPolicy : public RetentionPolicy {
 public:
  explicit SizeRetentionPolicy(int64_t sizeLimit) : sizeLimit(sizeLimit) {}

  // "decreaseDatabaseSize failed: " and the driver's text.
  ArchiveFuture<void> execute(Rc<ArchiveDriver> driver) override;

  // Bytes.
  const int64_t sizeLimit;
};

}  // namespace ravo
