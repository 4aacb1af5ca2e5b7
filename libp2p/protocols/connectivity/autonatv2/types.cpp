#include "libp2p/protocols/connectivity/autonatv2/types.h"

#include <utility>

#include "libp2p/varint.h"

namespace ravo::autonatv2 {

namespace {

// An enumeration's number as it arrives, kept in its low 8 bits.
template <class E>
ProtoResult<bool> getEnum(const ProtoBuffer& pb, uint64_t field, E& out) {
  uint64_t n = 0;
  auto has = getField(pb, field, n);
  if (has.isOk() && has.value()) out = static_cast<E>(static_cast<uint8_t>(n & 0xff));
  return has;
}

template <class E>
uint64_t num(E e) {
  return static_cast<uint64_t>(e);
}

// Present and well formed, or the whole record is none.
template <class T>
bool required(const ProtoBuffer& pb, uint64_t field, T& out) {
  auto r = getField(pb, field, out);
  return r.isOk() && r.value();
}

Opt<DialRequest> decodeDialRequest(const ProtoBuffer& pb) {
  DialRequest r;
  auto addrs = getRepeatedField(pb, 1, r.addrs);
  if (addrs.isErr() || !addrs.value()) return none();
  if (!required(pb, 2, r.nonce)) return none();
  return some(std::move(r));
}

Opt<DialResponse> decodeDialResponse(const ProtoBuffer& pb) {
  DialResponse r;
  auto status = getEnum(pb, 1, r.status);
  if (status.isErr() || !status.value()) return none();
  AddrIdx idx = 0;
  auto hasIdx = getField(pb, 2, idx);
  if (hasIdx.isErr()) return none();
  if (hasIdx.value()) r.addrIdx = some(idx);
  DialStatus dialStatus = DialStatus::Unused;
  auto hasDialStatus = getEnum(pb, 3, dialStatus);
  if (hasDialStatus.isErr()) return none();
  if (hasDialStatus.value()) r.dialStatus = some(dialStatus);
  return some(r);
}

Opt<DialDataRequest> decodeDialDataRequest(const ProtoBuffer& pb) {
  DialDataRequest r;
  if (!required(pb, 1, r.addrIdx) || !required(pb, 2, r.numBytes)) return none();
  return some(r);
}

Opt<DialDataResponse> decodeDialDataResponse(const ProtoBuffer& pb) {
  DialDataResponse r;
  if (!required(pb, 1, r.data)) return none();
  return some(std::move(r));
}

template <class T>
Opt<AutonatV2Msg> wrap(Opt<T> payload) {
  if (payload.isErr()) return none();
  return some(AutonatV2Msg{std::move(payload.value())});
}

}  // namespace

ProtoBuffer encode(const DialRequest& r) {
  ProtoBuffer pb = initProtoBuffer();
  for (const auto& a : r.addrs) write(pb, 1, ByteView(a.data.buffer));
  write(pb, 2, r.nonce);
  return pb;
}

ProtoBuffer encode(const DialResponse& r) {
  ProtoBuffer pb = initProtoBuffer();
  write(pb, 1, num(r.status));
  if (r.addrIdx.isOk()) write(pb, 2, r.addrIdx.value());
  if (r.dialStatus.isOk()) write(pb, 3, num(r.dialStatus.value()));
  return pb;
}

ProtoBuffer encode(const DialDataRequest& r) {
  ProtoBuffer pb = initProtoBuffer();
  write(pb, 1, r.addrIdx);
  write(pb, 2, r.numBytes);
  return pb;
}

ProtoBuffer encode(const DialDataResponse& r) {
  ProtoBuffer pb = initProtoBuffer();
  write(pb, 1, ByteView(r.data));
  return pb;
}

ProtoBuffer encode(const AutonatV2Msg& msg) {
  ProtoBuffer pb = initProtoBuffer();
  std::visit([&](const auto& payload) { write(pb, protoField(msg.msgType()), encode(payload)); },
             msg.payload);
  return pb;
}

ProtoBuffer encode(const DialBack& d) {
  ProtoBuffer pb = initProtoBuffer();
  write(pb, 1, d.nonce);
  return pb;
}

ProtoBuffer encode(const DialBackResponse& r) {
  ProtoBuffer pb = initProtoBuffer();
  write(pb, 1, num(r.status));
  return pb;
}

Opt<AutonatV2Msg> decodeAutonatV2Msg(ByteView bytes) {
  ProtoBuffer pb = initProtoBuffer(bytes);
  for (auto t : {MsgType::DialRequest, MsgType::DialResponse, MsgType::DialDataRequest,
                 MsgType::DialDataResponse}) {
    ProtoBuffer inner;
    auto has = getField(pb, protoField(t), inner);
    if (has.isErr()) return none();
    if (!has.value()) continue;
    switch (t) {
      case MsgType::DialRequest:
        return wrap(decodeDialRequest(inner));
      case MsgType::DialResponse:
        return wrap(decodeDialResponse(inner));
      case MsgType::DialDataRequest:
        return wrap(decodeDialDataRequest(inner));
      case MsgType::DialDataResponse:
        return wrap(decodeDialDataResponse(inner));
    }
  }
  return none();
}

Opt<uint64_t> dialDataLength(ByteView frame) {
  const uint64_t field = protoField(MsgType::DialDataResponse);
  ByteView payload;
  auto has = getFieldView(frame, field, payload);
  if (has.isErr() || !has.value()) return none();
  // The form senders use, the payload alone in the frame, holds no other
  // payload for certain; any other form is searched for one.
  const bool alone = frame[0] == ((field << 3) | 2) &&
                     frame.size() == 1 + vsizeof(payload.size()) + payload.size();
  if (!alone) {
    ByteView other;
    for (auto t : {MsgType::DialRequest, MsgType::DialResponse, MsgType::DialDataRequest}) {
      auto found = getFieldView(frame, protoField(t), other);
      if (found.isErr() || found.value()) return none();
    }
  }
  ByteView data;
  auto hasData = getFieldView(payload, 1, data);
  if (hasData.isErr() || !hasData.value()) return none();
  return some(static_cast<uint64_t>(data.size()));
}

Opt<DialBack> decodeDialBack(ByteView bytes) {
  ProtoBuffer pb = initProtoBuffer(bytes);
  DialBack d;
  if (!required(pb, 1, d.nonce)) return none();
  return some(d);
}

Opt<DialBackResponse> decodeDialBackResponse(ByteView bytes) {
  ProtoBuffer pb = initProtoBuffer(bytes);
  DialBackResponse r;
  auto has = getEnum(pb, 1, r.status);
  if (has.isErr() || !has.value()) return none();
  return some(r);
}

}  // namespace ravo::autonatv2
