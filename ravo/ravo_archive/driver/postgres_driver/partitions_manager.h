// `PartitionManager`: the PostgreSQL driver's picture of the time partitions
// of its "messages" table, oldest first. Each partition is a table of its own,
// "messages_<start>_<end>", that accepts the timestamps of a half-open span of
// Unix seconds, normally one UTC hour. The manager answers whether any
// partition exists, which is the oldest or the newest and which holds a given
// second; it never talks to the database. The partition factory fills it from
// the catalog (`replaceAll`, which swaps in a complete list, so no reader sees
// it empty meanwhile) and appends what it creates; removal takes a removed
// partition out by name.
//
// Owned by one driver and used on its loop only; every operation runs to its
// end without suspending. Log records carry the topic "ravo archive
// partitions_manager".
#pragma once

#include <cstdint>
#include <deque>
#include <string>

#include "foundation/results.h"

namespace ravo {

// [start, end) in Unix seconds.
struct TimeRange {
  int64_t start = 0;
  int64_t end = 0;
};

struct Partition {
  std::string name;
  TimeRange timeRange;

  // Partitions are the same table when their names are.
  friend bool operator==(const Partition& a, const Partition& b) { return a.name == b.name; }

  const std::string& getName() const { return name; }
  TimeRange getTimeRange() const { return timeRange; }
  bool containsMoment(int64_t second) const {
    return timeRange.start <= second && second < timeRange.end;
  }
  // The first second the partition no longer accepts.
  int64_t getLastMoment() const { return timeRange.end; }
  // The start in nanoseconds (a message timestamp).
  int64_t getPartitionStartTimeInNanosec() const { return timeRange.start * 1'000'000'000; }
};

// The start of the UTC hour after the one holding `start`.
int64_t calcEndPartitionTime(int64_t start);

class PartitionManager {
 public:
  bool isEmpty() const { return partitions_.empty(); }
  size_t size() const { return partitions_.size(); }
  // Appends at the back; nothing is sorted, merged or checked.
  void addPartitionInfo(std::string name, int64_t start, int64_t end);
  // Swaps in a list built elsewhere.
  void replaceAll(std::deque<Partition> partitions) { partitions_ = std::move(partitions); }
  void clearPartitionInfo() { partitions_.clear(); }
  // "there are no partitions allocated" when empty.
  Result<Partition, std::string> getOldestPartition() const;
  Result<Partition, std::string> getNewestPartition() const;
  // The entry nearest the front that holds the second: "There are no
  // partitions", or "Couldn't find a partition table for given time: " and
  // the second.
  Result<Partition, std::string> getPartitionFromDateTime(int64_t second) const;
  // Drops the front entry; nothing on an empty list.
  void removeOldestPartitionName();
  // Drops the entries of that name.
  void removePartitionNamed(const std::string& name);
  const std::deque<Partition>& partitions() const { return partitions_; }

 private:
  std::deque<Partition> partitions_;
};

}  // namespace ravo
