/*
 * Writes and reads the legacy lightpush records, with the envelope's functions calling those of
 * the request and response it carries. Encoding finishes each inner record as a buffer of its own
 * before it is written as a field of the outer one. Decoding mirrors this: a scan finds the inner
 * bytes, and the inner decoder then scans those in turn. An error at any depth ends the whole
 * decode, so no partly filled record is handed out.
 */
#include "ravo/ravo_lightpush_legacy/rpc_codec.h"

#include <utility>

namespace ravo {

ProtoBuffer encode(const PushRequest& rpc) {
  ProtoBuffer pb = initProtoBuffer();
  write3(pb, 1, std::string_view(rpc.pubSubTopic));
  write3(pb, 2, encode(rpc.message));
  finish3(pb);
  return pb;
}

ProtoBuffer encode(const PushResponse& rpc) {
  ProtoBuffer pb = initProtoBuffer();
  write3(pb, 1, rpc.isSuccess);
  // An unset text is left out altogether, which lets the reader tell it from a text that is set
  // but empty.
  if (rpc.info.isOk()) write3(pb, 2, std::string_view(rpc.info.value()));
  finish3(pb);
  return pb;
}

ProtoBuffer encode(const PushRPC& rpc) {
  ProtoBuffer pb = initProtoBuffer();
  write3(pb, 1, std::string_view(rpc.requestId));
  if (rpc.request.isOk()) write3(pb, 2, encode(rpc.request.value()));
  if (rpc.response.isOk()) write3(pb, 3, encode(rpc.response.value()));
  finish3(pb);
  return pb;
}

namespace {

std::string textOf(const FieldSlot& slot) {
  return std::string(slot.bytes.begin(), slot.bytes.end());
}

}  // namespace

ProtobufResult<PushRequest> decodePushRequest(ByteView bytes) {
  // Slots are indexed from 0 and protobuf fields from 1, so f[0] holds field 1 and f[1] holds
  // field 2. The same shift applies in the decoders below.
  FieldSlot f[] = {FieldSlot::ofLength(1), FieldSlot::ofLength(2)};
  if (auto r = scanFields(bytes, f); r.isErr()) return err(toProtobufError(r.error()));
  if (!f[0].found) return err(missingRequiredField("pubsub_topic"));
  if (!f[1].found) return err(missingRequiredField("message"));
  auto message = RavoMessage::decode(f[1].bytes);
  if (message.isErr()) return err(message.error());
  return ok(PushRequest{textOf(f[0]), std::move(message.value())});
}

ProtobufResult<PushResponse> decodePushResponse(ByteView bytes) {
  FieldSlot f[] = {FieldSlot::ofVarint(1), FieldSlot::ofLength(2)};
  if (auto r = scanFields(bytes, f); r.isErr()) return err(toProtobufError(r.error()));
  if (!f[0].found) return err(missingRequiredField("is_success"));
  PushResponse rpc;
  // Any nonzero number counts as success, so 2 reads as true just as 1 does.
  rpc.isSuccess = f[0].varint != 0;
  if (f[1].found) rpc.info = ok(textOf(f[1]));
  return ok(std::move(rpc));
}

ProtobufResult<PushRPC> decodePushRPC(ByteView bytes) {
  FieldSlot f[] = {FieldSlot::ofLength(1), FieldSlot::ofLength(2), FieldSlot::ofLength(3)};
  if (auto r = scanFields(bytes, f); r.isErr()) return err(toProtobufError(r.error()));
  if (!f[0].found) return err(missingRequiredField("request_id"));
  PushRPC rpc;
  rpc.requestId = textOf(f[0]);
  // Request and response are checked independently, and neither is required. An envelope with only
  // an id decodes well with both unset, so callers must test for the part they need. A part that
  // is present but does not decode fails the envelope, even if the other part is good.
  if (f[1].found) {
    auto request = decodePushRequest(f[1].bytes);
    if (request.isErr()) return err(request.error());
    rpc.request = ok(std::move(request.value()));
  }
  if (f[2].found) {
    auto response = decodePushResponse(f[2].bytes);
    if (response.isErr()) return err(response.error());
    rpc.response = ok(std::move(response.value()));
  }
  return ok(std::move(rpc));
}

}  // namespace ravo
