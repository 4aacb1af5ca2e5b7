/*
 * Turns the lightpush request and response records into protobuf bytes and back, and maps a
 * decoded response to the push result callers work with. Both decoders take the same path: they
 * describe the expected fields as slots, let one scan over the input fill them, then check the
 * slots and copy them into a fresh record. Nothing is returned until every check has passed, so a
 * caller gets a whole record or an error. The functions share no state.
 */
#include "ravo/ravo_lightpush/rpc_codec.h"

#include <utility>

namespace ravo {

namespace {

// Copies the slot's bytes, so the record does not depend on the input buffer. The bytes are taken
// as they come, with no check that they are valid text.
std::string textOf(const FieldSlot& slot) {
  return std::string(slot.bytes.begin(), slot.bytes.end());
}

}  // namespace

ProtoBuffer encode(const LightpushRequest& rpc) {
  ProtoBuffer pb = initProtoBuffer();
  write3(pb, 1, std::string_view(rpc.requestId));
  if (rpc.pubSubTopic.isOk()) write3(pb, 20, std::string_view(rpc.pubSubTopic.value()));
  write3(pb, 21, encode(rpc.message));
  finish3(pb);
  return pb;
}

ProtoBuffer encode(const LightpushResponse& rpc) {
  ProtoBuffer pb = initProtoBuffer();
  write3(pb, 1, std::string_view(rpc.requestId));
  write3(pb, 10, rpc.statusCode);
  if (rpc.statusDesc.isOk()) write3(pb, 11, std::string_view(rpc.statusDesc.value()));
  if (rpc.relayPeerCount.isOk()) write3(pb, 12, rpc.relayPeerCount.value());
  finish3(pb);
  return pb;
}

ProtobufResult<LightpushRequest> decodeLightpushRequest(ByteView bytes) {
  // These names index the slot array below, so the two must keep the same order; they are not the
  // protobuf field numbers.
  enum { Id, Topic, Message };
  FieldSlot f[] = {FieldSlot::ofLength(1), FieldSlot::ofLength(20), FieldSlot::ofLength(21)};
  if (auto r = scanFields(bytes, f); r.isErr()) return err(toProtobufError(r.error()));
  if (!f[Id].found) return err(missingRequiredField("request_id"));
  LightpushRequest rpc;
  rpc.requestId = textOf(f[Id]);
  if (f[Topic].found) rpc.pubSubTopic = ok(textOf(f[Topic]));
  if (!f[Message].found) return err(missingRequiredField("message"));
  auto message = RavoMessage::decode(f[Message].bytes);
  // An unreadable message fails the whole request, even though the id and topic were already
  // taken.
  if (message.isErr()) return err(message.error());
  rpc.message = std::move(message.value());
  return ok(std::move(rpc));
}

ProtobufResult<LightpushResponse> decodeLightpushResponse(ByteView bytes) {
  enum { Id, Code, Desc, Count };
  FieldSlot f[] = {FieldSlot::ofLength(1), FieldSlot::ofVarint(10, true), FieldSlot::ofLength(11),
                   FieldSlot::ofVarint(12, true)};
  if (auto r = scanFields(bytes, f); r.isErr()) return err(toProtobufError(r.error()));
  if (!f[Id].found) return err(missingRequiredField("request_id"));
  if (!f[Code].found) return err(missingRequiredField("status_code"));
  // The status code is known to be present here, while the count is optional and its overflow flag
  // matters only if it came. Rejecting overflow first is what lets the casts to 32 bits below keep
  // the value: a status code of 4294967296 ends as a VarintDecode failure, not as 0.
  if (f[Code].overflow32 || (f[Count].found && f[Count].overflow32))
    return err(toProtobufError(ProtoError::VarintDecode));
  LightpushResponse rpc;
  rpc.requestId = textOf(f[Id]);
  rpc.statusCode = static_cast<uint32_t>(f[Code].varint);
  if (f[Desc].found) rpc.statusDesc = ok(textOf(f[Desc]));
  if (f[Count].found) rpc.relayPeerCount = ok(static_cast<uint32_t>(f[Count].varint));
  return ok(std::move(rpc));
}

bool isSuccess(const LightpushResponse& response) {
  return response.statusCode == 200;
}

// Code 200 without a peer count gives ok(0), and code 200 with a count of 3 gives ok(3). Any other
// code becomes the error, and a count sent along with it is dropped.
PushResult toPushResult(const LightpushResponse& response) {
  if (isSuccess(response)) return ok(response.relayPeerCount.get(0));
  return err(ErrorStatus{response.statusCode, response.statusDesc});
}

std::string objectText(const ProtobufError& e) {
  std::string out = "(kind: " + enumName(e.kind) + ", ";
  if (e.kind == ProtobufErrorKind::DecodeFailure)
    out += "error: " + enumName(e.error);
  else
    out += "field: \"" + e.field + "\"";
  out += ')';
  return out;
}

}  // namespace ravo
