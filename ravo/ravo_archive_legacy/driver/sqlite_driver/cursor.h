// The legacy SQLite driver's form of a V2 cursor: the (storedAt, id) position
// its history query compares rows with, and the topic it came with (which
// takes no part in the SQL). A plain value; usable from any thread.
#pragma once

#include "foundation/bytes.h"
#include "ravo/ravo_archive_legacy/common.h"

namespace ravo::legacy_archive {

struct DbCursor {
  node::Timestamp storedAt = 0;
  Bytes id;
  PubsubTopic pubsubTopic;
};

// The cursor's store time and digest; its sender time and hash are not used.
DbCursor toDbCursor(const ArchiveCursor& cursor);

}  // namespace ravo::legacy_archive
