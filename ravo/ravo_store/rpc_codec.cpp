#include "ravo/ravo_store/rpc_codec.h"

#include <utility>

#include "foundation/quillspire/output.h"
#include "foundation/streams.h"
#include "libp2p/varint.h"

namespace ravo {

namespace {

void writeHash(ProtoBuffer& pb, uint64_t field, const RavoMessageHash& hash) {
  write3(pb, field, hash.data);
}

std::string textOf(ByteView bytes) {
  return std::string(bytes.begin(), bytes.end());
}

ProtobufResult<std::vector<Bytes>> repeated(ByteView bytes, uint64_t field) {
  std::vector<Bytes> out;
  auto r = getRepeatedField(initProtoBuffer(bytes), field, out);
  if (r.isErr()) return err(toProtobufError(r.error()));
  return ok(std::move(out));
}

}  // namespace

ProtoBuffer encode(const RavoMessageKeyValue& entry) {
  ProtoBuffer pb = initProtoBuffer();
  writeHash(pb, 1, entry.messageHash);
  if (entry.message.isOk() && entry.pubsubTopic.isOk()) {
    write3(pb, 2, encode(entry.message.value()));
    write3(pb, 3, std::string_view(entry.pubsubTopic.value()));
  }
  finish3(pb);
  return pb;
}

ProtoBuffer encode(const StoreQueryRequest& request) {
  ProtoBuffer pb = initProtoBuffer();
  write3(pb, 1, std::string_view(request.requestId));
  write3(pb, 2, request.includeData);
  if (request.pubsubTopic.isOk()) write3(pb, 10, std::string_view(request.pubsubTopic.value()));
  for (const auto& topic : request.contentTopics) write3(pb, 11, std::string_view(topic));
  if (request.startTime.isOk()) write3(pb, 12, request.startTime.value());
  if (request.endTime.isOk()) write3(pb, 13, request.endTime.value());
  for (const auto& hash : request.messageHashes) writeHash(pb, 20, hash);
  if (request.paginationCursor.isOk()) writeHash(pb, 51, request.paginationCursor.value());
  write3(pb, 52, request.paginationForward == PagingDirection::FORWARD);
  if (request.paginationLimit.isOk())
    write(pb, 53, static_cast<uint64_t>(request.paginationLimit.value()));
  finish3(pb);
  return pb;
}

ProtoBuffer encode(const StoreQueryResponse& response) {
  ProtoBuffer pb = initProtoBuffer();
  write3(pb, 1, std::string_view(response.requestId));
  write3(pb, 10, response.statusCode);
  write3(pb, 11, std::string_view(response.statusDesc));
  for (const auto& entry : response.messages) write3(pb, 20, encode(entry));
  if (response.paginationCursor.isOk()) writeHash(pb, 51, response.paginationCursor.value());
  finish3(pb);
  return pb;
}

ProtobufResult<RavoMessageKeyValue> decodeRavoMessageKeyValue(ByteView bytes) {
  enum { Hash, Message, Topic };
  FieldSlot f[] = {FieldSlot::ofLength(1), FieldSlot::ofLength(2), FieldSlot::ofLength(3)};
  if (auto r = scanFields(bytes, f); r.isErr()) return err(toProtobufError(r.error()));
  if (!f[Hash].found) return err(missingRequiredField("message_hash"));
  RavoMessageKeyValue entry;
  entry.messageHash = RavoMessageHash::fromBytes(f[Hash].bytes);
  if (f[Message].found && f[Topic].found) {
    auto msg = RavoMessage::decode(f[Message].bytes);
    if (msg.isErr()) return err(std::move(msg.error()));
    entry.message = ok(std::move(msg.value()));
    entry.pubsubTopic = ok(textOf(f[Topic].bytes));
  }
  return ok(std::move(entry));
}

ProtobufResult<StoreQueryRequest> decodeStoreQueryRequest(ByteView bytes) {
  enum { Id, Data, Pubsub, Start, End, Cursor, Forward, Limit };
  FieldSlot f[] = {FieldSlot::ofLength(1),  FieldSlot::ofVarint(2),  FieldSlot::ofLength(10),
                   FieldSlot::ofVarint(12), FieldSlot::ofVarint(13), FieldSlot::ofLength(51),
                   FieldSlot::ofVarint(52), FieldSlot::ofVarint(53)};
  if (auto r = scanFields(bytes, f); r.isErr()) return err(toProtobufError(r.error()));
  if (!f[Id].found) return err(missingRequiredField("request_id"));
  // Only the two directions exist; a peer that sends another value is refused
  // like any other malformed request.
  if (f[Forward].varint > 1) return err(toProtobufError(ProtoError::IncorrectBlob));
  auto topics = repeated(bytes, 11);
  if (topics.isErr()) return err(std::move(topics.error()));
  auto hashes = repeated(bytes, 20);
  if (hashes.isErr()) return err(std::move(hashes.error()));

  StoreQueryRequest req;
  req.requestId = textOf(f[Id].bytes);
  req.includeData = f[Data].varint != 0;
  if (f[Pubsub].found) req.pubsubTopic = ok(textOf(f[Pubsub].bytes));
  for (const auto& t : topics.value()) req.contentTopics.push_back(textOf(t));
  if (f[Start].found) req.startTime = ok(fromUleb(f[Start].varint));
  if (f[End].found) req.endTime = ok(fromUleb(f[End].varint));
  for (const auto& h : hashes.value()) req.messageHashes.push_back(RavoMessageHash::fromBytes(h));
  if (f[Cursor].found) req.paginationCursor = ok(RavoMessageHash::fromBytes(f[Cursor].bytes));
  req.paginationForward =
      f[Forward].varint == 1 ? PagingDirection::FORWARD : PagingDirection::BACKWARD;
  if (f[Limit].found) req.paginationLimit = ok(static_cast<uint64_t>(f[Limit].varint));
  return ok(std::move(req));
}

ProtobufResult<StoreQueryResponse> decodeStoreQueryResponse(ByteView bytes) {
  enum { Id, Code, Desc, Cursor };
  FieldSlot f[] = {FieldSlot::ofLength(1), FieldSlot::ofVarint(10, true), FieldSlot::ofLength(11),
                   FieldSlot::ofLength(51)};
  if (auto r = scanFields(bytes, f); r.isErr()) return err(toProtobufError(r.error()));
  if (!f[Id].found) return err(missingRequiredField("request_id"));
  if (!f[Code].found) return err(missingRequiredField("status_code"));
  if (f[Code].overflow32) return err(toProtobufError(ProtoError::VarintDecode));
  if (!f[Desc].found) return err(missingRequiredField("status_desc"));
  auto entries = repeated(bytes, 20);
  if (entries.isErr()) return err(std::move(entries.error()));

  StoreQueryResponse resp;
  resp.requestId = textOf(f[Id].bytes);
  resp.statusCode = static_cast<uint32_t>(f[Code].varint);
  resp.statusDesc = textOf(f[Desc].bytes);
  resp.messages.reserve(entries.value().size());
  for (const auto& e : entries.value()) {
    auto entry = decodeRavoMessageKeyValue(e);
    if (entry.isErr()) return err(std::move(entry.error()));
    resp.messages.push_back(std::move(entry.value()));
  }
  if (f[Cursor].found) resp.paginationCursor = ok(RavoMessageHash::fromBytes(f[Cursor].bytes));
  return ok(std::move(resp));
}

std::string genericText(const ProtobufError& e) {
  std::string out = "(kind: ";
  out += enumName(e.kind);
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
  StoreQueryResponseHex hex{response.requestId, response.statusCode, response.statusDesc, {}, {}};
  hex.messages.reserve(response.messages.size());
  for (const auto& entry : response.messages) hex.messages.push_back(toHex(entry));
  if (response.paginationCursor.isOk())
    hex.paginationCursor = ok(to0xHex(response.paginationCursor.value()));
  return hex;
}

namespace {

void writeByteArray(OutputStream& out, ByteView bytes) {
  out.write('[');
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out.write(',');
    out.write(std::to_string(bytes[i]));
  }
  out.write(']');
}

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
