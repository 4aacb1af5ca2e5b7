/*
 * Keeps the list of known partitions, answers lookups with copies, and computes where an hourly
 * partition ends. Partitions join at the back and the oldest leaves at the front; the list is not
 * sorted here, so callers must add them in time order for oldest and newest to hold.
 */
#include "ravo/ravo_archive/driver/postgres_driver/partitions_manager.h"

#include <algorithm>

#include "foundation/quillspire/log.h"

namespace ravo {

RAVO_LOG_TOPICS("ravo archive partitions_manager");

namespace {
constexpr std::string_view kNoPartitions = "there are no partitions allocated";
}  // namespace

int64_t calcEndPartitionTime(int64_t start) {
  // Floor division, so that a second before 1970 gets the hour after its own too.
  int64_t hour = start / 3600;
  // Division truncates towards zero: -1 gives hour 0, corrected to -1, so the end is 0. A start of
  // 3600, exactly on the hour, ends at 7200.
  if (start % 3600 < 0) --hour;
  return (hour + 1) * 3600;
}

void PartitionManager::addPartitionInfo(std::string name, int64_t start, int64_t end) {
  RAVO_TRACE("Adding partition info");
  partitions_.push_back(Partition{std::move(name), TimeRange{start, end}});
}

Result<Partition, std::string> PartitionManager::getOldestPartition() const {
  if (partitions_.empty()) return err(std::string(kNoPartitions));
  return ok(partitions_.front());
}

Result<Partition, std::string> PartitionManager::getNewestPartition() const {
  if (partitions_.empty()) return err(std::string(kNoPartitions));
  return ok(partitions_.back());
}

Result<Partition, std::string> PartitionManager::getPartitionFromDateTime(int64_t second) const {
  if (partitions_.empty()) return err(std::string("There are no partitions"));
  for (const auto& p : partitions_)
    if (p.containsMoment(second)) return ok(p);
  return err("Couldn't find a partition table for given time: " + std::to_string(second));
}

void PartitionManager::removeOldestPartitionName() {
  // `pop_front` on an empty container is undefined, so an empty list is left alone.
  if (!partitions_.empty()) partitions_.pop_front();
}

void PartitionManager::removePartitionNamed(const std::string& name) {
  partitions_.erase(std::remove_if(partitions_.begin(), partitions_.end(),
                                   [&](const Partition& p) { return p.name == name; }),
                    partitions_.end());
}

}  // namespace ravo
