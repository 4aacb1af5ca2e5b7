// The pub/sub RPC wire format: the libp2p pub/sub RPC schema (subscriptions 1,
// messages 2, control 3 with the gossipsub 1.2 IDONTWANT list as its field 5),
// plus ping and pong as fields 60 and 61. No length prefix, except in the frame
// that `encodeRpcFrame` makes for the peers' streams.
//
// Encoding writes fields in schema order and never fails; every record is sized
// first and written once, so a payload is copied once into the frame. With
// `anonymize` a message keeps only its data and topic.
//
// Decoding checks the framing of each record level in one pass, then decodes its
// nested records in a fixed order (messages, subscriptions, the last control
// field), so the first failure it reports is the one a field-by-field reader of
// the same bytes would meet: a framing error of a record beats the semantic
// checks of that record and of everything after it, an invalid author beats a
// missing topic. A malformed frame yields its `ProtoError` and never a partial
// RPC. Earlier occurrences of a single field are only framed, not decoded. The
// reader bounds the frame and the routers its contents; what a frame may
// decode into is bounded here (`decodeBudget`), since the wire takes two bytes
// for a record that decodes into a hundred or more.
//
// Pure functions; they run on the caller's thread.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "foundation/bytes.h"
#include "libp2p/protobuf/minprotobuf.h"
#include "libp2p/protocols/pubsub/rpc/messages.h"
#include "libp2p/stream/lpstream.h"

namespace ravo {

Bytes encodeRpcMsg(const RPCMsg& msg, bool anonymize);
// The length of `encodeRpcMsg(msg, anonymize)`, without encoding.
size_t encodedSize(const RPCMsg& msg, bool anonymize);
// `encodeRpcMsg` after its length, in one buffer: a frame ready for any number
// of streams.
Rc<LpFrame> encodeRpcFrame(const RPCMsg& msg, bool anonymize);
Bytes encodeMessage(const Message& msg, bool anonymize);

// One record appended under `field` of an outer buffer as a nested message. An
// IWANT without ids, and a control part that writes nothing, append nothing.
void write(ProtoBuffer& pb, uint64_t field, const SubOpts& subs);
void write(ProtoBuffer& pb, uint64_t field, const Message& msg, bool anonymize);
void write(ProtoBuffer& pb, uint64_t field, const ControlIHave& ihave);
void write(ProtoBuffer& pb, uint64_t field, const ControlIWant& iwant);
void write(ProtoBuffer& pb, uint64_t field, const ControlGraft& graft);
void write(ProtoBuffer& pb, uint64_t field, const ControlPrune& prune);
void write(ProtoBuffer& pb, uint64_t field, const PeerInfoMsg& info);
void write(ProtoBuffer& pb, uint64_t field, const ControlMessage& control);

// What the decoded records of a frame of `frameBytes` may take, counting each
// record at its fixed size and each copy it keeps at its bytes and
// `DecodedPieceOverhead` (a text as short as a string keeps in place costs no
// copy). Unbounded, a message that carries only a one-byte topic (5 bytes on
// the wire) decodes into 150 bytes, and a frame of 150 KiB of them into 4.6 MB,
// which the routers hold while they wait for room to deliver its messages; an
// empty subscription, id or graft costs 2 bytes and decodes into 24 to 56. The
// densest frames of honest traffic, relayed messages of a few bytes of payload
// each with its topic, decode into about 4 times their size, the records of
// control traffic into 2 to 3: 8 times, with room for the records every RPC
// has, leaves them whole.
inline constexpr int64_t DecodedBytesPerFrameByte = 8;
inline constexpr int64_t DecodedBytesSlack = 4096;
inline constexpr int64_t DecodedPieceOverhead = 16;
inline constexpr int64_t decodeBudget(int64_t frameBytes) {
  return DecodedBytesPerFrameByte * frameBytes + DecodedBytesSlack;
}

// A frame whose decoded records would take more than `maxDecodedBytes` is
// refused with `BufferOverflow` before they are made; without the bound, at
// any size. A decoded frame tells `decoded`, when given, what its records
// take as that bound counts them.
ProtoResult<RPCMsg> decodeRpcMsg(ByteView data, int64_t maxDecodedBytes,
                                 int64_t* decoded = nullptr);
ProtoResult<RPCMsg> decodeRpcMsg(ByteView data);
ProtoResult<int64_t> measureRpcMsg(ByteView data, int64_t maxDecodedBytes);

// The decoders of the nested records, each over the bytes of one record.
ProtoResult<Message> decodeMessage(ByteView data);
ProtoResult<SubOpts> decodeSubscription(ByteView data);
ProtoResult<ControlMessage> decodeControl(ByteView data);
ProtoResult<ControlIHave> decodeIHave(ByteView data);
ProtoResult<ControlIWant> decodeIWant(ByteView data);
ProtoResult<ControlGraft> decodeGraft(ByteView data);
ProtoResult<ControlPrune> decodePrune(ByteView data);
ProtoResult<PeerInfoMsg> decodePeerInfoMsg(ByteView data);

}  // namespace ravo
