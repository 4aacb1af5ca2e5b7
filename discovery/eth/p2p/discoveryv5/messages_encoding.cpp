/*
 * Turns discovery message bodies into their wire bytes and parses received bytes back into a
 * `discv5::Message`. Each `encodeMessage` overload passes its fields as a lambda to `encodeWith`,
 * which frames them. In the other direction `decodeMessage` checks the type byte, opens the list,
 * takes the request id and lets `readBody` choose the field readers by kind. The readers share one
 * `Rlp` cursor, so they must run in wire order. They report bad input by throwing, and
 * `decodeMessage` turns those exceptions into error results.
 */
#include "discovery/eth/p2p/discoveryv5/messages_encoding.h"

#include "discovery/eth/rlp.h"
#include "discovery/eth/rlp/default_writer.h"

namespace ravo {

namespace {

// `items` counts the request id plus the top-level fields, and `writeFields` must write exactly
// `items - 1` of them. A nested list counts as one item however long it is: NODES passes 3 for the
// id, the total and the list of records.
template <class F>
Bytes encodeWith(MessageKind kind, size_t items, const RequestId& reqId, F&& writeFields) {
  RlpWriter w;
  w.startList(items);
  w.writeBlob(ByteView(reqId.id));
  writeFields(w);
  const Bytes& list = w.finish();
  Bytes out;
  out.reserve(1 + list.size());
  out.push_back(static_cast<uint8_t>(kind));
  out.insert(out.end(), list.begin(), list.end());
  return out;
}

ByteView ipBytes(const IpAddress& ip) {
  if (ip.family == AddressFamily::IPv4) return ByteView(ip.address_v4);
  return ByteView(ip.address_v6);
}

// The field readers; each consumes one item at the reader's position.

RequestId readRequestId(Rlp& r) {
  // The length check raises a `ValueError`, not an `RlpError`, which is why `decodeMessage`
  // catches both around this call.
  RequestId id{r.read<Bytes>()};
  if (id.id.size() > 8) throw ValueError("RequestId is > 8 bytes");
  return id;
}

IpAddress readIp(Rlp& r) {
  Bytes b = r.read<Bytes>();
  if (b.size() == 4) return ipv4({b[0], b[1], b[2], b[3]});
  if (b.size() == 16) {
    std::array<uint8_t, 16> a;
    std::copy(b.begin(), b.end(), a.begin());
    return ipv6(a);
  }
  throw RlpTypeMismatch("Amount of bytes for IP address is different from 4 or 16");
}

std::vector<Record> readRecords(Rlp& r) {
  if (!r.isList()) throw RlpTypeMismatch("expected list");
  // The extent of the list is taken before entering it, since afterwards the cursor stands on the
  // first record. The loop runs until that end, so an empty list gives an empty vector, and
  // `positionAfter` then puts the cursor behind the whole list.
  RlpItem list = r.item();
  std::vector<Record> out;
  r.enterList();
  while (r.position() < list.end) out.push_back(readRecord(r));
  r.positionAfter(list);
  return out;
}

discv5::Message readBody(MessageKind kind, RequestId reqId, Rlp& r) {
  switch (kind) {
    case MessageKind::ping:
      return discv5::Message(std::move(reqId), PingMessage{r.read<uint64_t>()});
    case MessageKind::pong: {
      PongMessage m;
      m.enrSeq = r.read<uint64_t>();
      m.ip = readIp(r);
      m.port = r.read<uint16_t>();
      return discv5::Message(std::move(reqId), std::move(m));
    }
    case MessageKind::findNode:
      return discv5::Message(std::move(reqId), FindNodeMessage{r.read<std::vector<uint16_t>>()});
    case MessageKind::nodes: {
      NodesMessage m;
      m.total = r.read<uint32_t>();
      m.enrs = readRecords(r);
      return discv5::Message(std::move(reqId), std::move(m));
    }
    case MessageKind::talkReq: {
      TalkReqMessage m;
      m.protocol = r.read<Bytes>();
      m.request = r.read<Bytes>();
      return discv5::Message(std::move(reqId), std::move(m));
    }
    case MessageKind::talkResp:
      return discv5::Message(std::move(reqId), TalkRespMessage{r.read<Bytes>()});
    // For the topic kinds no field is read: whatever follows the request id is ignored and an
    // empty body is returned.
    case MessageKind::regTopic:
      return discv5::Message(std::move(reqId), RegTopicMessage{});
    case MessageKind::ticket:
      return discv5::Message(std::move(reqId), TicketMessage{});
    case MessageKind::regConfirmation:
      return discv5::Message(std::move(reqId), RegConfirmationMessage{});
    case MessageKind::topicQuery:
    default:
      return discv5::Message(std::move(reqId), TopicQueryMessage{});
  }
}

}  // namespace

Record readRecord(Rlp& r) {
  if (!r.hasData()) throw MalformedRlpError("Empty RLP data");
  // The record is parsed from the raw element while the cursor still stands on it. `skipElem`
  // comes after the error check, so a refused record leaves the cursor where it was.
  auto rec = Record::fromBytes(r.rawElement());
  if (rec.isErr()) throw MalformedRlpError(rec.error());
  r.skipElem();
  return std::move(rec.value());
}

Bytes encodeMessage(const PingMessage& body, const RequestId& reqId) {
  return encodeWith(body.kind, 2, reqId, [&](RlpWriter& w) { w.writeInt(body.enrSeq); });
}

Bytes encodeMessage(const PongMessage& body, const RequestId& reqId) {
  return encodeWith(body.kind, 4, reqId, [&](RlpWriter& w) {
    w.writeInt(body.enrSeq);
    w.writeBlob(ipBytes(body.ip));
    w.writeInt(body.port);
  });
}

Bytes encodeMessage(const FindNodeMessage& body, const RequestId& reqId) {
  return encodeWith(body.kind, 2, reqId, [&](RlpWriter& w) {
    w.startList(body.distances.size());
    for (uint16_t d : body.distances) w.writeInt(d);
  });
}

Bytes encodeMessage(const NodesMessage& body, const RequestId& reqId) {
  return encodeWith(body.kind, 3, reqId, [&](RlpWriter& w) {
    w.writeInt(body.total);
    w.startList(body.enrs.size());
    // The stored encoding is already a complete RLP element, so it is appended as it is.
    // `writeBlob` would wrap it in a byte string, and `readRecords` expects the records themselves
    // as items.
    for (const Record& r : body.enrs) w.appendRawBytes(r.raw);
  });
}

Bytes encodeMessage(const TalkRespMessage& body, const RequestId& reqId) {
  return encodeWith(body.kind, 2, reqId,
                    [&](RlpWriter& w) { w.writeBlob(ByteView(body.response)); });
}

Result<discv5::Message, std::string> decodeMessage(ByteView bytes) {
  if (bytes.empty()) return err(std::string("No message data"));
  uint8_t type = bytes[0];
  // This bound must hold before the cast, because `readBody` sends every kind without a case of
  // its own to the topic query branch.
  if (type > static_cast<uint8_t>(MessageKind::topicQuery))
    return err(std::string("Invalid message type"));
  auto kind = static_cast<MessageKind>(type);
  Rlp r(bytes.subspan(1));
  if (!r.enterList()) return err(std::string("Invalid message encoding: no rlp list"));
  RequestId reqId;
  try {
    reqId = readRequestId(r);
  } catch (const RlpError&) {
    return err(std::string("Invalid request-id"));
  } catch (const ValueError&) {
    return err(std::string("Invalid request-id"));
  }
  // Tested after the request id, so a message of this kind with a bad id is reported as "Invalid
  // request-id" and not as an invalid type.
  if (kind == MessageKind::unused) return err(std::string("Invalid message type"));
  try {
    return ok(readBody(kind, std::move(reqId), r));
  } catch (const RlpError&) {
    return err(std::string("Invalid message encoding"));
  } catch (const ValueError&) {
    return err(std::string("Invalid message encoding"));
  }
}

}  // namespace ravo
