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
// RPC. Earlier occurrences of a single field are only framed, not decoded. Sizes
// and counts are not bounded here: the reader bounds the frame, the routers the
// contents.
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

ProtoResult<RPCMsg> decodeRpcMsg(ByteView data);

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
