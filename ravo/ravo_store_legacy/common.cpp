#include "ravo/ravo_store_legacy/common.h"

#include <algorithm>

namespace ravo::legacy_store {

Result<void, HistoryError> checkHistCursor(const HistoryCursor& cursor) {
  auto bad = [](std::string cause) { return err(HistoryError{ErrorCode::BAD_REQUEST, cause, {}}); };
  if (cursor.pubsubTopic.empty()) return bad("empty pubsubTopic");
  if (cursor.senderTime == 0) return bad("invalid senderTime");
  if (cursor.storeTime == 0) return bad("invalid storeTime");
  if (std::all_of(cursor.digest.begin(), cursor.digest.end(), [](uint8_t b) { return b == 0; }))
    return bad("empty digest");
  return ok();
}

}  // namespace ravo::legacy_store
