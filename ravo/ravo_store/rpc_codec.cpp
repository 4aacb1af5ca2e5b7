/*
 * Converts store queries, responses and entries between their structs and protobuf bytes, and
 * responses further into hex records and JSON text. The encoders write fields in ascending order;
 * `entryParts` supplies the encoding of an entry both alone and inside a page, and `encodeFrame`
 * runs the same `writeResponse` as the plain encoder over a buffer with room for the prefix. The
 * decoders make one `forEachField` pass, keep most single fields as views into the input, and
 * check the required ones only after the pass has succeeded. For JSON a response goes through
 * `toHex` first and then `toJson`. Nothing is kept between calls.
 */
#include "ravo/ravo_store/rpc_codec.h"

#include <algorithm>
#include <optional>
#include <type_traits>
#include <utility>

#include "foundation/quillspire/output.h"
#include "foundation/streams.h"
#include "libp2p/varint.h"

namespace ravo {

namespace {

void writeHash(ProtoBuffer& pb, uint64_t field, const RavoMessageHash& hash) {
  write3(pb, field, hash.data);
}

// Copies the bytes as they are, without a UTF-8 check; text from a peer may therefore be
// ill-formed until `toJson` writes it.
std::string textOf(ByteView bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// The room a response decoder reserves ahead is at most a full page, whatever
// a peer's first entry suggests; a longer response still decodes, growing.
constexpr size_t FullPage = 100;

// An entry into a fresh `entry`, which is unspecified on an error.
ProtobufResult<void> decodeEntryInto(ByteView bytes, RavoMessageKeyValue& entry) {
  using enum ProtoFieldKind;
  // Views into `bytes`, copied out only below. When a field occurs more than once, the last one
  // met wins.
  std::optional<ByteView> hash, message, topic;
  auto scanned = forEachField(bytes, [&](uint64_t key, uint64_t, ByteView value) {
    // The key joins field number and wire type, so a known number with another wire type matches
    // nothing and is skipped.
    if (key == fieldKey(1, Length))
      hash = value;
    else if (key == fieldKey(2, Length))
      message = value;
    else if (key == fieldKey(3, Length))
      topic = value;
  });
  if (scanned.isErr()) return err(toProtobufError(scanned.error()));
  if (!hash) return err(missingRequiredField("message_hash"));
  entry.messageHash = RavoMessageHash::fromBytes(*hash);
  // A message without a topic, or a topic without a message, leaves both unset and is no error; a
  // lone message is not even decoded.
  if (message && topic) {
    // The empty message is put in place first and decoded there, which saves moving a large
    // payload afterwards.
    entry.message = ok(RavoMessage{});
    if (auto r = RavoMessage::decodeInto(*message, entry.message.value()); r.isErr()) return r;
    entry.pubsubTopic = ok(textOf(*topic));
  }
  return ok();
}

}  // namespace

namespace {

// An entry's encoding in three parts, its message's encoding between its
// other fields, so that a page's writer puts the message where it goes
// rather than into the entry's own buffer first.
struct EntryParts {
  ProtoBuffer head = initProtoBuffer();
  ProtoBuffer message = initProtoBuffer();
  ProtoBuffer tail = initProtoBuffer();
  size_t size() const { return head.buffer.size() + message.buffer.size() + tail.buffer.size(); }
};

// `head` ends with the key and length of field 2, so the message's bytes must follow it directly.
// For a 300-byte message, `head` is 34 bytes of hash field plus one key byte and two length bytes,
// 37 in all.
EntryParts entryParts(const RavoMessageKeyValue& entry) {
  EntryParts parts;
  writeHash(parts.head, 1, entry.messageHash);
  if (entry.message.isOk() && entry.pubsubTopic.isOk()) {
    parts.message = encode(entry.message.value());
    writeLengthOf(parts.head, 2, parts.message.buffer.size());
    write3(parts.tail, 3, std::string_view(entry.pubsubTopic.value()));
  }
  return parts;
}

// The order is fixed: the length at the end of `head` announces `message`, and `tail` holds the
// field after it.
void writeParts(ProtoBuffer& pb, const EntryParts& parts) {
  writeRaw(pb, parts.head.buffer);
  writeRaw(pb, parts.message.buffer);
  writeRaw(pb, parts.tail.buffer);
}

}  // namespace

ProtoBuffer encode(const RavoMessageKeyValue& entry) {
  ProtoBuffer pb = initProtoBuffer();
  writeParts(pb, entryParts(entry));
  finish3(pb);
  return pb;
}

ProtoBuffer encode(const StoreQueryRequest& request) {
  ProtoBuffer pb = initProtoBuffer();
  write3(pb, 1, std::string_view(request.requestId));
  write3(pb, 2, request.includeData);
  // Optional fields are written only when set, so the receiver can tell an absent one from a zero.
  if (request.pubsubTopic.isOk()) write3(pb, 10, std::string_view(request.pubsubTopic.value()));
  for (const auto& topic : request.contentTopics) write3(pb, 11, std::string_view(topic));
  if (request.startTime.isOk()) write3(pb, 12, request.startTime.value());
  if (request.endTime.isOk()) write3(pb, 13, request.endTime.value());
  for (const auto& hash : request.messageHashes) writeHash(pb, 20, hash);
  if (request.paginationCursor.isOk()) writeHash(pb, 51, request.paginationCursor.value());
  // The direction travels as a boolean, 1 for forward. It is written for backward as well,
  // although the decoder also takes a missing field as backward.
  write3(pb, 52, request.paginationForward == PagingDirection::FORWARD);
  if (request.paginationLimit.isOk())
    write(pb, 53, static_cast<uint64_t>(request.paginationLimit.value()));
  finish3(pb);
  return pb;
}

namespace {

// The response's fields; of a response given to be consumed, each entry is
// let go of once written.
template <class Response>
void writeResponse(ProtoBuffer& pb, Response& response) {
  write3(pb, 1, std::string_view(response.requestId));
  write3(pb, 10, response.statusCode);
  write3(pb, 11, std::string_view(response.statusDesc));
  for (auto& entry : response.messages) {
    // Protobuf puts a field's length before its content, so the entry has to be encoded before its
    // size can be written.
    const EntryParts parts = entryParts(entry);
    // `parts` holds its own copy of the bytes, so the entry can be emptied before they are
    // written. A const response is left untouched.
    if constexpr (!std::is_const_v<Response>) entry = RavoMessageKeyValue{};
    writeLengthOf(pb, 20, parts.size());
    writeParts(pb, parts);
  }
  if (response.paginationCursor.isOk()) writeHash(pb, 51, response.paginationCursor.value());
}

// Room for the key and the length of a field, and for an integer field.
constexpr size_t FieldFraming = 11;

}  // namespace

ProtoBuffer encode(const StoreQueryResponse& response) {
  ProtoBuffer pb = initProtoBuffer();
  writeResponse(pb, response);
  finish3(pb);
  return pb;
}

// Only has to be large enough, not exact. Empty texts and no entries give 6 * 11 + 32 = 98. An
// entry with a 1,000-byte payload, a 20-byte content topic, no meta or proof and a 20-byte pubsub
// topic adds 65 + 1,097 + 31, which makes 1,291.
size_t frameBound(const StoreQueryResponse& response) {
  // The prefix, the fixed fields and the cursor.
  size_t n = 6 * FieldFraming + response.requestId.size() + response.statusDesc.size() + 32;
  for (const auto& entry : response.messages) {
    n += 3 * FieldFraming + entry.messageHash.data.size();
    if (entry.message.isOk()) {
      const RavoMessage& m = entry.message.value();
      n += 7 * FieldFraming + m.payload.size() + m.contentTopic.size() + m.meta.size() +
           m.proof.size();
    }
    // Counted even when the message is missing, although `entryParts` then leaves the topic out;
    // the bound is merely higher.
    if (entry.pubsubTopic.isOk()) n += FieldFraming + entry.pubsubTopic.value().size();
  }
  return n;
}

// Takes the response by value, which makes it mutable here and lets `writeResponse` empty its
// entries. A caller that is done with the response should move it in, or the whole page is copied
// first.
Bytes encodeFrame(StoreQueryResponse response) {
  // A 64-bit varint carries seven bits a byte and so needs at most ten bytes.
  constexpr size_t Prefix = 10;
  // The bound must be taken before writing, which empties the entries it counts.
  ProtoBuffer pb = framedBuffer(Prefix, frameBound(response));
  writeResponse(pb, response);
  return takeFrame(std::move(pb), Prefix);
}

ProtobufResult<RavoMessageKeyValue> decodeRavoMessageKeyValue(ByteView bytes) {
  RavoMessageKeyValue entry;
  if (auto r = decodeEntryInto(bytes, entry); r.isErr()) return err(std::move(r.error()));
  return ok(std::move(entry));
}

ProtobufResult<StoreQueryRequest> decodeStoreQueryRequest(ByteView bytes) {
  using enum ProtoFieldKind;
  StoreQueryRequest req;
  std::optional<ByteView> id, pubsub, cursor;
  std::optional<uint64_t> start, end, limit;
  // Missing fields keep these zeros: no data wanted, and backward paging.
  uint64_t data = 0, forward = 0;
  auto scanned = forEachField(bytes, [&](uint64_t key, uint64_t varint, ByteView value) {
    switch (key) {
      case fieldKey(1, Length):
        id = value;
        break;
      case fieldKey(2, Varint):
        data = varint;
        break;
      case fieldKey(10, Length):
        pubsub = value;
        break;
      case fieldKey(11, Length):
        // Content topics and hashes may repeat; each occurrence is appended, in the order of the
        // buffer.
        req.contentTopics.push_back(textOf(value));
        break;
      case fieldKey(12, Varint):
        start = varint;
        break;
      case fieldKey(13, Varint):
        end = varint;
        break;
      case fieldKey(20, Length):
        req.messageHashes.push_back(RavoMessageHash::fromBytes(value));
        break;
      case fieldKey(51, Length):
        cursor = value;
        break;
      case fieldKey(52, Varint):
        forward = varint;
        break;
      case fieldKey(53, Varint):
        limit = varint;
        break;
      // Unknown fields are passed over, so a request with additional fields still decodes.
      default:
        break;
    }
  });
  if (scanned.isErr()) return err(toProtobufError(scanned.error()));
  if (!id) return err(missingRequiredField("request_id"));
  // Only the two directions exist; a peer that sends another value is refused
  // like any other malformed request.
  if (forward > 1) return err(toProtobufError(ProtoError::IncorrectBlob));

  req.requestId = textOf(*id);
  // Any non-zero value counts as true here, unlike the direction, which is refused above 1.
  req.includeData = data != 0;
  if (pubsub) req.pubsubTopic = ok(textOf(*pubsub));
  if (start) req.startTime = ok(fromUleb(*start));
  if (end) req.endTime = ok(fromUleb(*end));
  if (cursor) req.paginationCursor = ok(RavoMessageHash::fromBytes(*cursor));
  req.paginationForward = forward == 1 ? PagingDirection::FORWARD : PagingDirection::BACKWARD;
  // A limit of 0 that was sent stays a set limit; only a missing field leaves it unset.
  if (limit) req.paginationLimit = ok(*limit);
  return ok(std::move(req));
}

ProtobufResult<StoreQueryResponse> decodeStoreQueryResponse(ByteView bytes) {
  using enum ProtoFieldKind;
  StoreQueryResponse resp;
  std::optional<ByteView> id, desc, cursor;
  std::optional<uint64_t> code;
  bool codeTooWide = false;
  // Entries are decoded in place as the one pass meets them. The first that
  // fails is the answer only once the framing and the required fields passed.
  std::optional<ProtobufError> entryError;
  auto scanned = forEachField(bytes, [&](uint64_t key, uint64_t varint, ByteView value) {
    switch (key) {
      case fieldKey(1, Length):
        id = value;
        break;
      case fieldKey(10, Varint):
        code = varint;
        // Latched: a value that is too wide is refused even if a later occurrence of the field
        // would fit.
        codeTooWide |= varint > 0xffff'ffffu;
        break;
      case fieldKey(11, Length):
        desc = value;
        break;
      case fieldKey(20, Length):
        // After the first bad entry the others are not decoded, but the pass goes on, because a
        // framing error or a missing field further along takes precedence.
        if (entryError) break;
        if (resp.messages.empty()) {
          // The entries of a page are alike: the first tells how many follow.
          const auto rest = static_cast<size_t>(bytes.data() + bytes.size() - value.data());
          // `rest` runs from the first entry's content to the end of the buffer. Ten entries of
          // 100 bytes with 3 bytes of framing each leave 100 + 9 * 103 = 1,027, and 1,027 / 100
          // reserves 10. The lower bound of 1 keeps an empty first entry from dividing by zero.
          resp.messages.reserve(std::min(FullPage, rest / std::max<size_t>(value.size(), 1)));
        }
        // The entry is decoded in its place in the vector. One that fails stays there half filled,
        // which does no harm as `resp` is then not returned.
        if (auto r = decodeEntryInto(value, resp.messages.emplace_back()); r.isErr())
          entryError = std::move(r.error());
        break;
      case fieldKey(51, Length):
        cursor = value;
        break;
      default:
        break;
    }
  });
  if (scanned.isErr()) return err(toProtobufError(scanned.error()));
  if (!id) return err(missingRequiredField("request_id"));
  if (!code) return err(missingRequiredField("status_code"));
  // A code of 0x1'0000'0000 ends here as a varint error rather than being cut to 0 by the cast
  // below.
  if (codeTooWide) return err(toProtobufError(ProtoError::VarintDecode));
  if (!desc) return err(missingRequiredField("status_desc"));
  if (entryError) return err(std::move(*entryError));

  resp.requestId = textOf(*id);
  resp.statusCode = static_cast<uint32_t>(*code);
  resp.statusDesc = textOf(*desc);
  if (cursor) resp.paginationCursor = ok(RavoMessageHash::fromBytes(*cursor));
  return ok(std::move(resp));
}

std::string genericText(const ProtobufError& e) {
  std::string out = "(kind: ";
  out += enumName(e.kind);
  // A decode failure is described by its reader error, the other kinds by the field they concern.
  if (e.kind == ProtobufErrorKind::DecodeFailure) {
    out += ", error: ";
    out += enumName(e.error);
  } else {
    out += ", field: \"" + e.field + "\"";
  }
  out += ')';
  return out;
}

RavoMessageKeyValueHex toHex(const RavoMessageKeyValue& entry) {
  return {to0xHex(entry.messageHash), entry.message, entry.pubsubTopic};
}

StoreQueryResponseHex toHex(const StoreQueryResponse& response) {
  // The two empty braces are the messages and the cursor, filled in below; a missing cursor stays
  // unset and becomes null in the JSON.
  StoreQueryResponseHex hex{response.requestId, response.statusCode, response.statusDesc, {}, {}};
  hex.messages.reserve(response.messages.size());
  for (const auto& entry : response.messages) hex.messages.push_back(toHex(entry));
  if (response.paginationCursor.isOk())
    hex.paginationCursor = ok(to0xHex(response.paginationCursor.value()));
  return hex;
}

namespace {

// Bytes 1 and 255 become [1,255], and an empty view becomes []. `std::to_string` widens the byte
// to an integer, so digits are written and not a character.
void writeByteArray(OutputStream& out, ByteView bytes) {
  out.write('[');
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out.write(',');
    out.write(std::to_string(bytes[i]));
  }
  out.write(']');
}

// The key is written without escaping, so it must be plain text such as the literals used here.
// `first` leaves out the comma, and belongs to the first key after an opening brace.
void writeKey(OutputStream& out, std::string_view key, bool first = false) {
  if (!first) out.write(',');
  out.write('"');
  out.write(key);
  out.write("\":");
}

void writeMessage(OutputStream& out, const RavoMessage& msg) {
  out.write('{');
  writeKey(out, "payload", true);
  writeByteArray(out, msg.payload);
  writeKey(out, "contentTopic");
  // Topics come from peers and may hold quotes or control characters, so they go through the JSON
  // string writer, unlike the keys.
  writeLogJsonString(out, msg.contentTopic);
  writeKey(out, "meta");
  writeByteArray(out, msg.meta);
  writeKey(out, "version");
  out.write(std::to_string(msg.version));
  writeKey(out, "timestamp");
  out.write(std::to_string(msg.timestamp));
  writeKey(out, "ephemeral");
  out.write(msg.ephemeral ? "true" : "false");
  writeKey(out, "proof");
  writeByteArray(out, msg.proof);
  out.write('}');
}

}  // namespace

// Works on the hex form, so hashes and the cursor are already text. Keys are written even when
// their value is missing, with null in its place, so the object has the same shape for each
// response.
std::string toJson(const StoreQueryResponseHex& response) {
  OutputStream out;
  out.write('{');
  writeKey(out, "requestId", true);
  writeLogJsonString(out, response.requestId);
  writeKey(out, "statusCode");
  out.write(std::to_string(response.statusCode));
  writeKey(out, "statusDesc");
  writeLogJsonString(out, response.statusDesc);
  writeKey(out, "messages");
  out.write('[');
  for (size_t i = 0; i < response.messages.size(); ++i) {
    const auto& entry = response.messages[i];
    if (i > 0) out.write(',');
    out.write('{');
    writeKey(out, "messageHash", true);
    writeLogJsonString(out, entry.messageHash);
    writeKey(out, "message");
    if (entry.message.isOk())
      writeMessage(out, entry.message.value());
    else
      out.write("null");
    writeKey(out, "pubsubTopic");
    if (entry.pubsubTopic.isOk())
      writeLogJsonString(out, entry.pubsubTopic.value());
    else
      out.write("null");
    out.write('}');
  }
  out.write(']');
  writeKey(out, "paginationCursor");
  if (response.paginationCursor.isOk())
    writeLogJsonString(out, response.paginationCursor.value());
  else
    out.write("null");
  out.write('}');
  return out.getOutput<std::string>();
}

}  // namespace ravo
