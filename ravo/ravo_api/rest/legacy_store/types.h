// The JSON forms of the REST store v1 route ("/store/v1/messages"): one
// message (`StoreRavoMessage`) and one page of history (`StoreResponseRest`),
// made from the legacy store's records and written by the REST JSON writer,
// compact, members in declaration order, absent optional members left out.
// The page's cursor carries its digest as {"data": base64}; a client pages by
// sending the text of "data" back as the "digest" parameter.
//
// Plain values and pure functions; usable from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "foundation/fields.h"
#include "ravo/ravo_store_legacy/common.h"

namespace ravo::legacy_store {

struct StoreRavoMessage {
  std::string payload;  // base64, standard alphabet with padding
  std::optional<std::string> contentTopic;
  std::optional<uint32_t> version;
  std::optional<node::Timestamp> timestamp;
  std::optional<bool> ephemeral;
  std::optional<std::string> meta;  // base64; absent when the message has none
};
RAVO_FIELDS(StoreRavoMessage, payload, contentTopic, version, timestamp, ephemeral, meta)

struct DigestRest {
  std::string data;  // the 32 bytes in base64
};
RAVO_FIELDS(DigestRest, data)

struct HistoryCursorRest {
  PubsubTopic pubsubTopic;
  node::Timestamp senderTime = 0;
  node::Timestamp storeTime = 0;
  DigestRest digest;
};
RAVO_FIELDS(HistoryCursorRest, pubsubTopic, senderTime, storeTime, digest)

struct StoreResponseRest {
  std::vector<StoreRavoMessage> messages;
  std::optional<HistoryCursorRest> cursor;
  std::optional<std::string> errorMessage;  // never set by the route
};
RAVO_FIELDS(StoreResponseRest, messages, cursor, errorMessage)

// Every field set but `meta`, which only a message with meta bytes has.
StoreRavoMessage toStoreRavoMessage(const RavoMessage& message);
// The messages in order, and the cursor when the page has one.
StoreResponseRest toStoreResponseRest(const HistoryResponse& response);

}  // namespace ravo::legacy_store
