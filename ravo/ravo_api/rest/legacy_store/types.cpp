/*
 * Converts the legacy store's messages and pages into the records written as JSON, encoding
 * payload, meta and digest bytes as base64 on the way.
 */
#include "ravo/ravo_api/rest/legacy_store/types.h"

#include "foundation/base64.h"

namespace ravo::legacy_store {

StoreRavoMessage toStoreRavoMessage(const RavoMessage& message) {
  StoreRavoMessage out;
  out.payload = base64::encode(message.payload);
  out.contentTopic = message.contentTopic;
  out.version = message.version;
  out.timestamp = message.timestamp;
  out.ephemeral = message.ephemeral;
  if (!message.meta.empty()) out.meta = base64::encode(message.meta);
  return out;
}

StoreResponseRest toStoreResponseRest(const HistoryResponse& response) {
  StoreResponseRest out;
  for (const auto& m : response.messages) out.messages.push_back(toStoreRavoMessage(m));
  if (response.cursor.isOk()) {
    const HistoryCursor& c = response.cursor.value();
    // The values follow the declaration order of `HistoryCursorRest`. Both times have the same
    // type, so swapping them would still compile and would send clients a wrong cursor.
    out.cursor = HistoryCursorRest{c.pubsubTopic, c.senderTime, c.storeTime,
                                   DigestRest{base64::encode(c.digest)}};
  }
  return out;
}

}  // namespace ravo::legacy_store
