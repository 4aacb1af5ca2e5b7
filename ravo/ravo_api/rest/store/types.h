// The texts of the REST store v3 route ("/store/v3/messages"): message hashes
// as query values, and the JSON form of one page of history.
//
// A hash text is decoded a second time as a URL, "+" kept, then read as hex
// (an optional "0x"/"0X", pairs of digits of either case) that must give 32
// bytes; the errors say which of these failed. The page is the response's hex
// form (ravo/ravo_store/rpc_codec.h) written compactly with members in this
// order, an absent optional member left out: requestId, statusCode,
// statusDesc, messages (each messageHash, message, pubsubTopic) and
// paginationCursor; a message as payload, contentTopic, meta, version,
// timestamp, ephemeral and proof, its byte fields in base64, meta and proof
// left out when empty.
//
// Plain values and pure functions; usable from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "foundation/fields.h"
#include "ravo/ravo_store/rpc_codec.h"

namespace ravo::rest {

// Absent for an absent or empty text.
Result<Opt<RavoMessageHash>, std::string> parseHash(const Opt<std::string>& text);
// The hashes separated by ",", empty items skipped; the first bad item's
// error.
Result<std::vector<RavoMessageHash>, std::string> parseHashes(const Opt<std::string>& text);

struct StoreMessageRest {
  std::string payload;
  std::string contentTopic;
  std::optional<std::string> meta;
  uint32_t version = 0;
  int64_t timestamp = 0;
  bool ephemeral = false;
  std::optional<std::string> proof;
};
RAVO_FIELDS(StoreMessageRest, payload, contentTopic, meta, version, timestamp, ephemeral, proof)

struct MessageKeyValueRest {
  std::string messageHash;
  std::optional<StoreMessageRest> message;
  std::optional<PubsubTopic> pubsubTopic;
};
RAVO_FIELDS(MessageKeyValueRest, messageHash, message, pubsubTopic)

struct StoreQueryResponseRest {
  std::string requestId;
  uint32_t statusCode = 0;
  std::string statusDesc;
  std::vector<MessageKeyValueRest> messages;
  std::optional<std::string> paginationCursor;
};
RAVO_FIELDS(StoreQueryResponseRest, requestId, statusCode, statusDesc, messages, paginationCursor)

StoreQueryResponseRest toStoreQueryResponseRest(const StoreQueryResponseHex& response);

}  // namespace ravo::rest
