/*
 * Derives two thresholds from one capacity when the policy is built, then has each run compare the
 * driver's message count with the upper one. Below it a run ends without deleting; from it on, the
 * driver is asked to keep `capacity + deleteWindow` messages. The range check must precede the
 * arithmetic, because casting a double that does not fit into int64_t is undefined.
 */
#include "ravo/ravo_archive/retention_policy/retention_policy_capacity.h"

#include <string>

#include "foundation/errors.h"
#include "foundation/quillspire/log.h"

namespace ravo {

RAVO_LOG_TOPICS("ravo archive retention_policy");

namespace {

constexpr double kMaxCapacityRate = 1.3;

int64_t total(int64_t capacity) {
  return static_cast<int64_t>(static_cast<double>(capacity) * kMaxCapacityRate);
}

// Truncates twice, at the cast and at the halving: capacity 10 gives 3, then 1, so a cut keeps 11
// messages.
int64_t window(int64_t capacity) {
  // 1.3 − 1.0 is 0.30000000000000004 in double precision, as it was meant to be.
  return static_cast<int64_t>(static_cast<double>(capacity) * (kMaxCapacityRate - 1.0)) / 2;
}

}  // namespace

bool CapacityRetentionPolicy::acceptable(int64_t capacity) {
  // 2^63 as a double: the first product that no longer fits.
  return capacity >= 0 && static_cast<double>(capacity) * kMaxCapacityRate < 9223372036854775808.0;
}

namespace {
int64_t checked(int64_t capacity) {
  RAVO_ASSERT(CapacityRetentionPolicy::acceptable(capacity),
              "capacity out of range: " + std::to_string(capacity));
  return capacity;
}
}  // namespace

// Members are initialised in declaration order, so `checked` runs before both products. Capacity
// 1000 gives a total of 1300 and a window of 150.
CapacityRetentionPolicy::CapacityRetentionPolicy(int64_t capacity)
    : capacity(checked(capacity)), totalCapacity(total(capacity)), deleteWindow(window(capacity)) {}

ArchiveFuture<void> CapacityRetentionPolicy::execute(Rc<ArchiveDriver> driver) {
  RAVO_DEBUG("beginning executing message retention policy - capacity");
  auto count = co_await driver->getMessagesCount();
  if (count.isErr()) co_return err("failed to get messages count: " + count.error());
  // Reaching the total exactly already cuts: with capacity 1000, 1299 messages stay, while 1300
  // are cut to 1150.
  if (count.value() < totalCapacity) co_return ok();
  auto deleted = co_await driver->deleteOldestMessagesNotWithinLimit(capacity + deleteWindow);
  if (deleted.isErr()) co_return err("deleting oldest messages failed: " + deleted.error());
  RAVO_DEBUG("end executing message retention policy - capacity");
  co_return ok();
}

}  // namespace ravo
