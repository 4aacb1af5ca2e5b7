// The message archive's query vocabulary: the history query (`ArchiveQuery`),
// its one-page answer (`ArchiveResponse`), the cursor naming the last message
// of the previous page, and the archive's errors. The store query service and
// store synchronisation build queries; the archive answers them.
//
// Plain values; copies are independent and usable from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "foundation/enums.h"
#include "foundation/results.h"
#include "ravo/common/paging.h"
#include "ravo/ravo_core/message/digest.h"

namespace ravo {

// The hash of the last message of the previous page.
using ArchiveCursor = RavoMessageHash;

// The check `handleMessage` applies before storing: success, or why not.
using MessageValidator = std::function<Result<void, std::string>(const RavoMessage&)>;

struct ArchiveQuery {
  // False: hashes only, no topics or messages.
  bool includeData = false;
  Opt<PubsubTopic> pubsubTopic;
  // Any of these; at most 10.
  std::vector<ContentTopic> contentTopics;
  // Continue after this message; all-zero is refused.
  Opt<ArchiveCursor> cursor;
  Opt<node::Timestamp> startTime;
  Opt<node::Timestamp> endTime;
  std::vector<RavoMessageHash> hashes;
  // 0 is the default 20; capped at 100.
  uint64_t pageSize = 0;
  PagingDirection direction = PagingDirection::BACKWARD;
  // Handed to the driver unchanged.
  std::string requestId;
};

// One page, always oldest first. With `includeData` the three sequences are
// parallel; otherwise `messages` and `topics` are empty. A cursor when a
// further page exists.
struct ArchiveResponse {
  std::vector<RavoMessageHash> hashes;
  std::vector<RavoMessage> messages;
  std::vector<PubsubTopic> topics;
  Opt<ArchiveCursor> cursor;
};

enum class ArchiveErrorKind : uint8_t { UNKNOWN = 0, DRIVER_ERROR = 1, INVALID_QUERY = 2 };
RAVO_ENUM_NAMES(ArchiveErrorKind, UNKNOWN, DRIVER_ERROR, INVALID_QUERY)

struct ArchiveError {
  ArchiveErrorKind kind = ArchiveErrorKind::UNKNOWN;
  // For DRIVER_ERROR and INVALID_QUERY.
  std::string cause;

  friend bool operator==(const ArchiveError&, const ArchiveError&) = default;
};

ArchiveError invalidQuery(std::string cause);

// "DRIVER_ERROR: " or "INVALID_QUERY: " and the cause; "UNKNOWN".
std::string toString(const ArchiveError& e);

}  // namespace ravo
