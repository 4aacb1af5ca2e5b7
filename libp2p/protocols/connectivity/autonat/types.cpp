/*
 * Converts AutoNAT v1 messages to protobuf bytes and back. A whole message carries its type in
 * field 1 and its content as a nested message, in field 2 for a Dial and in field 3 for a
 * response, and the decoder reads the same layout. Optional parts that are missing stay absent,
 * while malformed ones make the entire decode fail. No state is kept between calls.
 */
#include "libp2p/protocols/connectivity/autonat/types.h"

#include <utility>

namespace ravo::autonat {

std::string_view toString(ResponseStatus status) {
  switch (status) {
    case ResponseStatus::Ok:
      return "Ok";
    case ResponseStatus::DialError:
      return "DialError";
    case ResponseStatus::DialRefused:
      return "DialRefused";
    case ResponseStatus::BadRequest:
      return "BadRequest";
    case ResponseStatus::InternalError:
      return "InternalError";
  }
  // Reached only by a value outside the enumerators. Without a `default` label, compilers can
  // still warn when a new enumerator has no case.
  return "Unknown";
}

namespace {

// Takes the number as wide as it was read, so the test comes before the cast to the 16-bit enum.
// Cast first, 65536 would become 0 and pass as Ok.
bool validStatus(uint64_t n) {
  return n == 0 || n == 100 || n == 101 || n == 200 || n == 300;
}

// Field 1 of the PeerInfo sub-message; a Dial's content is nothing else.
Opt<AutonatPeerInfo> decodePeerInfo(const ProtoBuffer& pb, bool& failed) {
  ProtoBuffer inner;
  auto has = getField(pb, 1, inner);
  if (has.isErr()) {
    failed = true;
    return none();
  }
  // A missing PeerInfo is legal: the result is empty but `failed` stays false, which is how the
  // caller tells it from malformed input.
  if (!has.value()) return none();
  AutonatPeerInfo info;
  PeerId id;
  auto hasId = getField(inner, 1, id);
  auto hasAddrs = getRepeatedField(inner, 2, info.addrs);
  if (hasId.isErr() || hasAddrs.isErr()) {
    failed = true;
    return none();
  }
  // A PeerInfo without an id, or with no addresses, is still returned; judging whether it is
  // usable is left to the receiver.
  if (hasId.value()) info.id = some(std::move(id));
  return some(std::move(info));
}

}  // namespace

ProtoBuffer encode(const AutonatPeerInfo& info) {
  ProtoBuffer pb = initProtoBuffer();
  if (info.id.isOk()) write(pb, 1, info.id.value());
  for (const auto& a : info.addrs) write(pb, 2, ByteView(a.data.buffer));
  return pb;
}

ProtoBuffer encode(const AutonatDial& dial) {
  ProtoBuffer pb = initProtoBuffer();
  write(pb, 1, static_cast<uint64_t>(MsgType::Dial));
  ProtoBuffer inner = initProtoBuffer();
  // The PeerInfo sits two levels deep, as field 1 inside field 2 of the message, which is where
  // `decodePeerInfo` looks for it.
  if (dial.peerInfo.isOk()) write(inner, 1, encode(dial.peerInfo.value()));
  write(pb, 2, inner);
  return pb;
}

ProtoBuffer encode(const AutonatDialResponse& response) {
  ProtoBuffer pb = initProtoBuffer();
  write(pb, 1, static_cast<uint64_t>(MsgType::DialResponse));
  ProtoBuffer inner = initProtoBuffer();
  write(inner, 1, static_cast<uint64_t>(response.status));
  if (response.text.isOk()) write(inner, 2, std::string_view(response.text.value()));
  if (response.ma.isOk()) write(inner, 3, ByteView(response.ma.value().data.buffer));
  write(pb, 3, inner);
  return pb;
}

Opt<AutonatMsg> decode(ByteView bytes) {
  ProtoBuffer pb = initProtoBuffer(bytes);
  AutonatMsg msg;

  uint32_t type = 0;
  auto hasType = getField(pb, 1, type);
  if (hasType.isErr()) return none();
  if (hasType.value()) {
    // Checked before narrowing to the 8-bit enum, where 256 would turn into 0 and read as a Dial.
    // A message without a type keeps the default, Dial.
    if (type > 1) return none();
    msg.msgType = static_cast<MsgType>(type);
  }

  ProtoBuffer dialPb;
  auto hasDial = getField(pb, 2, dialPb);
  if (hasDial.isErr()) return none();
  if (hasDial.value()) {
    bool failed = false;
    AutonatDial dial;
    dial.peerInfo = decodePeerInfo(dialPb, failed);
    if (failed) return none();
    msg.dial = some(std::move(dial));
  }

  ProtoBuffer responsePb;
  auto hasResponse = getField(pb, 3, responsePb);
  if (hasResponse.isErr()) return none();
  if (hasResponse.value()) {
    AutonatDialResponse response;
    uint64_t status = 0;
    auto hasStatus = getField(responsePb, 1, status);
    if (hasStatus.isErr()) return none();
    // A response that leaves the status out keeps the default Ok; a status that is present must be
    // one of the five known numbers.
    if (hasStatus.value()) {
      if (!validStatus(status)) return none();
      response.status = static_cast<ResponseStatus>(status);
    }
    std::string text;
    auto hasText = getField(responsePb, 2, text);
    if (hasText.isErr()) return none();
    if (hasText.value()) response.text = some(std::move(text));
    MultiAddress ma;
    auto hasMa = getField(responsePb, 3, ma);
    if (hasMa.isErr()) return none();
    if (hasMa.value()) response.ma = some(std::move(ma));
    msg.response = some(std::move(response));
  }
  return some(std::move(msg));
}

}  // namespace ravo::autonat
