// `RavoMessage`: the one message record of the node, and its protobuf form.
// Relay, store, filter, lightpush, the archive, store synchronisation, the C
// interface and the REST API all hold and pass messages in this record and put
// it on the wire in this form (without a length prefix: framing belongs to the
// protocol). Its deterministic hash is in `digest`.
//
// Fields 1 payload, 2 content topic, 3 version, 10 timestamp (zigzag), 11 meta,
// 21 proof, 31 ephemeral, all written always, in that order. The decoder needs
// fields 1 and 2, reads the last occurrence of each field, ignores unknown
// fields, refuses a meta longer than 64 bytes, and checks the framing of the
// whole buffer before anything else, so a malformed buffer is always its
// reader error, whatever fields it holds.
//
// A plain value; copies are independent. Nothing here validates the content
// topic; the services bound their payloads.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/bytes.h"
#include "foundation/fields.h"
#include "ravo/common/protobuf.h"
#include "ravo/ravo_core/time.h"

namespace ravo {

using ContentTopic = std::string;
using PubsubTopic = std::string;

struct RavoMessage {
  Bytes payload;
  ContentTopic contentTopic;
  Bytes meta;  // at most 64 bytes on the wire
  uint32_t version = 0;
  node::Timestamp timestamp = 0;
  bool ephemeral = false;
  Bytes proof;  // the RLN proof, opaque here

  friend bool operator==(const RavoMessage&, const RavoMessage&) = default;

  // The record, or the first failing rule: the reader's code, "MissingRequiredField
  // payload", "MissingRequiredField content_topic", the version's `VarintDecode`,
  // "InvalidLengthField meta". Never a partial record.
  static ProtobufResult<RavoMessage> decode(ByteView bytes);
  // The same into `msg`, for a holder that keeps its records in place (the
  // entries of a store page): what `msg` held is replaced, and on an error it
  // is unspecified.
  static ProtobufResult<void> decodeInto(ByteView bytes, RavoMessage& msg);
};
RAVO_FIELDS(RavoMessage, payload, contentTopic, meta, version, timestamp, ephemeral, proof)

// The generic object form, also the text-sink log form:
// (payload: @[104, 105], contentTopic: "/a/1/b/proto", meta: @[], version: 0,
//  timestamp: 0, ephemeral: false, proof: @[])
std::string toString(const RavoMessage& msg);
// Appends `text` in double quotes, with quotes and backslashes escaped and
// bytes outside printable ASCII as "\xNN": the quoted form of texts in the
// records' text forms.
void addQuoted(std::string& out, std::string_view text);

inline constexpr size_t MaxMetaAttrLength = 64;

// The finished protobuf form; never fails.
ProtoBuffer encode(const RavoMessage& msg);

}  // namespace ravo
