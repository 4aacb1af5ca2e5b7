/*
 * Reduces an archive cursor to the position that the history SQL compares with.
 */
#include "ravo/ravo_archive_legacy/driver/sqlite_driver/cursor.h"

namespace ravo::legacy_archive {

DbCursor toDbCursor(const ArchiveCursor& cursor) {
  return {cursor.storeTime, Bytes(cursor.digest.begin(), cursor.digest.end()), cursor.pubsubTopic};
}

}  // namespace ravo::legacy_archive
