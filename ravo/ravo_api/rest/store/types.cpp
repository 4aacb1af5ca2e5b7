/*
 * Turns the hash texts of a query into hashes, and a hex-form response into the page that is
 * written as JSON. A hash text is decoded, read as hex and checked for length; each failure comes
 * back as an error text, the hex reader's exception included. A list is decoded and split, then
 * sent item by item down the single-hash path.
 */
#include "ravo/ravo_api/rest/store/types.h"

#include "foundation/base64.h"
#include "foundation/bytes.h"
#include "foundation/errors.h"
#include "httputils/httputils.h"

namespace ravo::rest {

namespace {

// The second URL decoding of a hash text keeps "+", which is no hex digit
// and so is refused by name.
std::string decodeHashText(std::string_view text) {
  std::string escaped;
  for (char c : text) {
    if (c == '+')
      escaped += "%2B";
    else
      escaped += c;
  }
  // "ab+c" reaches the decoder as "ab%2Bc" and leaves it as "ab+c".
  return decodeUrl(escaped);
}

std::optional<std::string> base64IfAny(const Bytes& bytes) {
  if (bytes.empty()) return std::nullopt;
  return base64::encode(bytes);
}

}  // namespace

Result<Opt<RavoMessageHash>, std::string> parseHash(const Opt<std::string>& text) {
  if (!text.isOk() || text.value().empty()) return ok(Opt<RavoMessageHash>());
  Bytes bytes;
  try {
    bytes = hexToSeqByte(decodeHashText(text.value()));
  } catch (const ValueError& e) {
    return err("Exception converting hex string to bytes: " + std::string(e.what()));
  }
  // Checked before `fromBytes`, so a text of the wrong length never gets there: "0xabcd" gives 2
  // bytes and ends with "invalid hash length: 2".
  if (bytes.size() != RavoMessageHash{}.data.size())
    return err("ravo message hash parsing error: invalid hash length: " +
               std::to_string(bytes.size()));
  return ok(some(RavoMessageHash::fromBytes(bytes)));
}

Result<std::vector<RavoMessageHash>, std::string> parseHashes(const Opt<std::string>& text) {
  std::vector<RavoMessageHash> out;
  if (!text.isOk() || text.value().empty()) return ok(std::move(out));
  // Decoded before the split, so an escaped comma separates too; `parseHash` decodes each item
  // again, which leaves hex digits as they are.
  const std::string all = decodeHashText(text.value());
  size_t from = 0;
  // After 64 digits and a final comma, `from` goes 0, 65, 66: the empty item at 65 is skipped and
  // 66 ends the loop.
  while (from <= all.size()) {
    size_t comma = all.find(',', from);
    if (comma == std::string::npos) comma = all.size();
    if (comma > from) {
      auto hash = parseHash(some(all.substr(from, comma - from)));
      if (hash.isErr()) return err(hash.error());
      // The item is not empty, so a result without an error holds a hash.
      out.push_back(hash.value().value());
    }
    from = comma + 1;
  }
  return ok(std::move(out));
}

StoreQueryResponseRest toStoreQueryResponseRest(const StoreQueryResponseHex& response) {
  StoreQueryResponseRest out;
  out.requestId = response.requestId;
  out.statusCode = response.statusCode;
  out.statusDesc = response.statusDesc;
  out.messages.reserve(response.messages.size());
  for (const auto& entry : response.messages) {
    MessageKeyValueRest kv;
    kv.messageHash = entry.messageHash;
    if (entry.message.isOk()) {
      const RavoMessage& m = entry.message.value();
      // Filled by position: the order must follow the members of `StoreMessageRest`.
      kv.message = StoreMessageRest{base64::encode(m.payload),
                                    m.contentTopic,
                                    base64IfAny(m.meta),
                                    m.version,
                                    m.timestamp,
                                    m.ephemeral,
                                    base64IfAny(m.proof)};
    }
    if (entry.pubsubTopic.isOk()) kv.pubsubTopic = entry.pubsubTopic.value();
    out.messages.push_back(std::move(kv));
  }
  if (response.paginationCursor.isOk()) out.paginationCursor = response.paginationCursor.value();
  return out;
}

}  // namespace ravo::rest
