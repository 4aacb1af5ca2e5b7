// `CapacityRetentionPolicy`: keeps the archive near a number of messages. It
// lets the archive grow to 130 % of the capacity and then cuts it back to
// 115 %, so deletes come in batches of 15 % of the capacity. See
// retention_policy.h for the owner and thread.
#pragma once

#include <cstdint>

#include "ravo/ravo_archive/retention_policy.h"

namespace ravo {

class CapacityRetentionPolicy : public RetentionPolicy {
 public:
  // `totalCapacity` = capacity × 1.3 and `deleteWindow` = capacity × (1.3 −
  // 1.0) / 2, in double precision, truncated. A capacity whose 1.3-fold leaves
  // 64 bits (or below 0) is a defect: the parser refuses it.
  explicit CapacityRetentionPolicy(int64_t capacity);

  // "failed to get messages count: " or "deleting oldest messages failed: "
  // and the driver's text.
  ArchiveFuture<void> execute(Rc<ArchiveDriver> driver) override;

  // Whether `capacity` makes a policy.
  static bool acceptable(int64_t capacity);

  const int64_t capacity;
  const int64_t totalCapacity;
  const int64_t deleteWindow;
};

}  // namespace ravo
