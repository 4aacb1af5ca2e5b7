/*
 * Turns the filter records into protobuf buffers and back. Each encoder writes its fields in
 * ascending number and then finishes the buffer. Each decoder scans the bytes once into a small
 * array of slots, checks the slots one by one, and builds the record only from what passed.
 */
#include "ravo/ravo_filter_v2/rpc_codec.h"

#include <string>
#include <utility>

namespace ravo {

namespace {
std::string textOf(ByteView bytes) {
  return std::string(bytes.begin(), bytes.end());
}
}  // namespace

ProtoBuffer encode(const FilterSubscribeRequest& r) {
  ProtoBuffer pb = initProtoBuffer();
  write3(pb, 1, std::string_view(r.requestId));
  write3(pb, 2, static_cast<uint32_t>(r.filterSubscribeType));
  write3(pb, 10, r.pubsubTopic);
  for (const auto& topic : r.contentTopics) write3(pb, 11, std::string_view(topic));
  finish3(pb);
  return pb;
}

ProtoBuffer encode(const FilterSubscribeResponse& r) {
  ProtoBuffer pb = initProtoBuffer();
  write3(pb, 1, std::string_view(r.requestId));
  write3(pb, 10, r.statusCode);
  write3(pb, 11, r.statusDesc);
  finish3(pb);
  return pb;
}

ProtoBuffer encode(const MessagePush& p) {
  ProtoBuffer msg = encode(p.ravoMessage);
  ProtoBuffer pb = initProtoBuffer();
  // Room for both payloads is reserved at once, because the already encoded message is appended
  // whole as field 1.
  pb.buffer.reserve(msg.buffer.size() + p.pubsubTopic.size() + 20);
  write3(pb, 1, msg);
  write3(pb, 2, std::string_view(p.pubsubTopic));
  finish3(pb);
  return pb;
}

ProtobufResult<FilterSubscribeRequest> decodeFilterSubscribeRequest(ByteView bytes) {
  // These names index `f`, so their order must match the order of the slots, not the field
  // numbers.
  enum { Id, Type, Topic };
  FieldSlot f[] = {FieldSlot::ofLength(1), FieldSlot::ofVarint(2), FieldSlot::ofLength(10)};
  if (auto r = scanFields(bytes, f); r.isErr()) return err(toProtobufError(r.error()));
  if (!f[Id].found) return err(missingRequiredField("request_id"));
  // The whole varint is compared before the cast to the one-byte enum; cast first, 256 would
  // become 0 and pass as a ping.
  if (f[Type].varint > static_cast<uint64_t>(FilterSubscribeType::UNSUBSCRIBE_ALL))
    return err(toProtobufError(ProtoError::IncorrectBlob));

  FilterSubscribeRequest req;
  req.requestId = textOf(f[Id].bytes);
  req.filterSubscribeType = static_cast<FilterSubscribeType>(f[Type].varint);
  if (f[Topic].found) req.pubsubTopic = textOf(f[Topic].bytes);
  // The framing is already known to be sound, so this pass cannot fail.
  ProtoBuffer pb = initProtoBuffer(bytes);
  // Field 11 may occur many times and has no slot above, so its values are gathered in a second
  // walk over the same bytes.
  if (auto r = getRepeatedField(pb, 11, req.contentTopics); r.isErr())
    return err(toProtobufError(r.error()));
  return ok(std::move(req));
}

ProtobufResult<FilterSubscribeResponse> decodeFilterSubscribeResponse(ByteView bytes) {
  enum { Id, Code, Desc };
  FieldSlot f[] = {FieldSlot::ofLength(1), FieldSlot::ofVarint(10, true), FieldSlot::ofLength(11)};
  if (auto r = scanFields(bytes, f); r.isErr()) return err(toProtobufError(r.error()));
  if (!f[Id].found) return err(missingRequiredField("request_id"));
  if (!f[Code].found) return err(missingRequiredField("status_code"));
  // Checked before the narrowing cast below, which would turn 4294967496 (2^32 + 200) into a
  // plausible 200.
  if (f[Code].overflow32) return err(toProtobufError(ProtoError::VarintDecode));

  FilterSubscribeResponse res;
  res.requestId = textOf(f[Id].bytes);
  res.statusCode = static_cast<uint32_t>(f[Code].varint);
  if (f[Desc].found) res.statusDesc = textOf(f[Desc].bytes);
  return ok(std::move(res));
}

ProtobufResult<MessagePush> decodeMessagePush(ByteView bytes) {
  enum { Msg, Topic };
  FieldSlot f[] = {FieldSlot::ofLength(1), FieldSlot::ofLength(2)};
  if (auto r = scanFields(bytes, f); r.isErr()) return err(toProtobufError(r.error()));
  if (!f[Msg].found) return err(missingRequiredField("message"));
  // The nested message is decoded before the topic's presence is checked, so a push with a bad
  // message and no topic reports the message's error.
  auto msg = RavoMessage::decode(f[Msg].bytes);
  if (msg.isErr()) return err(msg.error());
  if (!f[Topic].found) return err(missingRequiredField("pubsub_topic"));
  return ok(MessagePush{std::move(msg.value()), textOf(f[Topic].bytes)});
}

}  // namespace ravo
