// `TimeRetentionPolicy`: keeps the archive's messages younger than the
// retention time. Nothing is deleted until the oldest message is older than
// 110 % of it; a run then deletes every message older than exactly the
// retention time, so deletes come in batches of a tenth of the retention time.
// See retention_policy.h for the owner and thread.
#pragma once

#include <cstdint>

#include "dravent/timer.h"
#include "ravo/ravo_archive/retention_policy.h"

namespace ravo {

// The largest retention time, in seconds, whose nanoseconds fit in 64 bits.
inline constexpr int64_t MaxRetentionTimeSeconds = INT64_MAX / 1'000'000'000;

class TimeRetentionPolicy : public RetentionPolicy {
 public:
  // 0 to MaxRetentionTimeSeconds seconds (other values are a defect).
  explicit TimeRetentionPolicy(int64_t seconds, ArchiveWallClock clock = {});

  // "failed to get oldest message timestamp: " or "failed to delete oldest
  // messages: " and the driver's text.
  ArchiveFuture<void> execute(Rc<ArchiveDriver> driver) override;

  const Duration retentionTime;

 private:
  ArchiveWallClock clock_;
};

}  // namespace ravo
