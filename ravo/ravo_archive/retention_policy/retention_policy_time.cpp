#include "ravo/ravo_archive/retention_policy/retention_policy_time.h"

#include <utility>

#include "foundation/errors.h"
#include "foundation/quillspire/log.h"

namespace ravo {

RAVO_LOG_TOPICS("ravo archive retention_policy");

namespace {

// a - b, held at the lowest stamp: a test clock near the epoch with a long
// retention time must not wrap into the future.
node::Timestamp minusSaturated(node::Timestamp a, int64_t b) {
  node::Timestamp out = 0;
  if (__builtin_sub_overflow(a, b, &out)) return INT64_MIN;
  return out;
}

}  // namespace

TimeRetentionPolicy::TimeRetentionPolicy(int64_t seconds, ArchiveWallClock clock)
    : retentionTime(ravo::seconds(seconds)), clock_(std::move(clock)) {
  RAVO_ASSERT(seconds >= 0 && seconds <= MaxRetentionTimeSeconds,
              "retention time out of range: " + std::to_string(seconds));
}

ArchiveFuture<void> TimeRetentionPolicy::execute(Rc<ArchiveDriver> driver) {
  RAVO_DEBUG("beginning of executing message retention policy - time");
  auto oldest = co_await driver->getOldestMessageTimestamp();
  if (oldest.isErr()) co_return err("failed to get oldest message timestamp: " + oldest.error());
  int64_t retention = nanoseconds(retentionTime);
  // Whole nanoseconds from the clock: a float of seconds would blur the bounds.
  node::Timestamp retentionTimestamp = minusSaturated(readWallClock(clock_), retention);
  node::Timestamp threshold = minusSaturated(retentionTimestamp, retention / 10);
  if (oldest.value() >= threshold) co_return ok();
  auto deleted = co_await driver->deleteMessagesOlderThanTimestamp(retentionTimestamp);
  if (deleted.isErr()) co_return err("failed to delete oldest messages: " + deleted.error());
  RAVO_DEBUG("end of executing message retention policy - time");
  co_return ok();
}

}  // namespace ravo
