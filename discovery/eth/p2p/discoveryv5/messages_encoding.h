// The byte form of discovery messages: the type byte, then one RLP list whose
// first item is the request id and whose further items are the body's fields.
//
// The decoder reads network input: every failure is one of the fixed texts
// "No message data", "Invalid message type", "Invalid message encoding: no rlp
// list", "Invalid request-id" and "Invalid message encoding", never a composed
// one, and nothing is raised. It reads the fields one after another bounded by
// the end of the input, not of the list, and ignores what follows the last
// field it needs. Pure functions.
#pragma once

#include <string>

#include "discovery/eth/p2p/discoveryv5/messages.h"
#include "discovery/eth/rlp.h"
#include "foundation/bytes.h"
#include "foundation/results.h"

namespace ravo {

// For the kinds the node sends. An IP is written as 4 or 16 bytes by its family,
// records as their stored encodings.
Bytes encodeMessage(const PingMessage& body, const RequestId& reqId);
Bytes encodeMessage(const PongMessage& body, const RequestId& reqId);
Bytes encodeMessage(const FindNodeMessage& body, const RequestId& reqId);
Bytes encodeMessage(const NodesMessage& body, const RequestId& reqId);
Bytes encodeMessage(const TalkRespMessage& body, const RequestId& reqId);

Result<discv5::Message, std::string> decodeMessage(ByteView bytes);

// The record reader: the element at the reader's position parsed as a node record,
// then skipped. An `RlpError`, "Empty RLP data" when nothing is left, or the
// record parser's text when it refuses the bytes.
Record readRecord(Rlp& r);

}  // namespace ravo
