/*
 * Turns the legacy store records into protobuf bytes and back. Encoding runs from the outside in:
 * a record encodes each nested record into a buffer of its own and writes that as a
 * length-delimited field, except in encodeFrame, which writes the response straight into the final
 * frame. Decoding first records where the fields lie, then decodes the nested ones and passes the
 * first failure up unchanged. The byte views kept between those two steps point into the caller's
 * buffer, which must outlive the call; the finished records own their strings.
 */
#include "ravo/ravo_store_legacy/rpc_codec.h"

#include <algorithm>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "libp2p/varint.h"

namespace ravo::legacy_store {

namespace {

using enum ProtoFieldKind;

std::string textOf(ByteView bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

ProtobufError incorrect() {
  return toProtobufError(ProtoError::IncorrectBlob);
}

// The nested record of an optional field, decoded when the field came.
template <class T, class Decode>
ProtobufResult<void> decodeNested(const std::optional<ByteView>& bytes, Opt<T>& out,
                                  Decode&& decode) {
  // An absent field is a success that leaves out as it was, so the caller's default of "not set"
  // stands.
  if (!bytes) return ok();
  auto nested = decode(*bytes);
  if (nested.isErr()) return err(nested.error());
  out = ok(std::move(nested.value()));
  return ok();
}

}  // namespace

// Casts only the listed numbers, so the result is one of the named enumerators: 429 stays
// TOO_MANY_REQUESTS, while 2 or 500 becomes INVALID_CURSOR and so still reads as an error, not as
// NONE.
HistoryResponseErrorRPC parse(uint32_t code) {
  switch (code) {
    case 0:
    case 1:
    case 429:
    case 503:
      return static_cast<HistoryResponseErrorRPC>(code);
    default:
      return HistoryResponseErrorRPC::INVALID_CURSOR;
  }
}

// ---- encoding ----

ProtoBuffer encode(const HistoryContentFilterRPC& rpc) {
  ProtoBuffer pb = initProtoBuffer();
  write3(pb, 1, std::string_view(rpc.contentTopic));
  finish3(pb);
  return pb;
}

ProtoBuffer encode(const PagingIndexRPC& rpc) {
  ProtoBuffer pb = initProtoBuffer();
  write3(pb, 1, rpc.digest);
  write3(pb, 2, rpc.receiverTime);
  write3(pb, 3, rpc.senderTime);
  write3(pb, 4, std::string_view(rpc.pubsubTopic));
  finish3(pb);
  return pb;
}

ProtoBuffer encode(const PagingInfoRPC& rpc) {
  ProtoBuffer pb = initProtoBuffer();
  // Presence decides, not value: a page size set to 0 is still handed to the writer, since "0" and
  // "not set" are different states for the reader.
  if (rpc.pageSize.isOk()) write(pb, 1, rpc.pageSize.value());
  if (rpc.cursor.isOk()) write3(pb, 2, encode(rpc.cursor.value()));
  if (rpc.direction.isOk()) write3(pb, 3, static_cast<uint32_t>(rpc.direction.value()));
  finish3(pb);
  return pb;
}

ProtoBuffer encode(const HistoryQueryRPC& rpc) {
  ProtoBuffer pb = initProtoBuffer();
  if (rpc.pubsubTopic.isOk()) write3(pb, 2, std::string_view(rpc.pubsubTopic.value()));
  for (const auto& filter : rpc.contentFilters) write3(pb, 3, encode(filter));
  if (rpc.pagingInfo.isOk()) write3(pb, 4, encode(rpc.pagingInfo.value()));
  if (rpc.startTime.isOk()) write3(pb, 5, rpc.startTime.value());
  if (rpc.endTime.isOk()) write3(pb, 6, rpc.endTime.value());
  finish3(pb);
  return pb;
}

namespace {

// The response's fields; of a response given to be consumed, each message is
// let go of once written.
template <class Response>
void writeResponse(ProtoBuffer& pb, Response& rpc) {
  // Response deduces as const when called from encode and as non-const from encodeFrame, so one
  // loop serves both the copying and the consuming caller.
  for (auto& msg : rpc.messages) {
    const ProtoBuffer encoded = ravo::encode(msg);
    // The encoded copy already holds the message, so the source can go before the bytes are
    // appended; at that point the message exists once here and not yet in pb.
    if constexpr (!std::is_const_v<Response>) msg = RavoMessage{};
    write3(pb, 2, encoded);
  }
  if (rpc.pagingInfo.isOk()) write3(pb, 3, encode(rpc.pagingInfo.value()));
  // Written for NONE as well, because decodeHistoryResponseRPC refuses a response without field 4.
  write3(pb, 4, static_cast<uint32_t>(rpc.error));
}

// Room for the key and the length of a field, and for an integer field.
constexpr size_t FieldFraming = 11;

}  // namespace

ProtoBuffer encode(const HistoryResponseRPC& rpc) {
  ProtoBuffer pb = initProtoBuffer();
  writeResponse(pb, rpc);
  finish3(pb);
  return pb;
}

// Adds up an upper estimate without encoding the messages: 66 bytes of fixed framing, then 88 per
// message plus its variable-length fields. A 10-byte id and one message with a 100-byte payload
// and a 20-byte topic, without paging, meta or proof, give 66 + 10 + 88 + 120 = 284. A new
// variable-length message field has to be added here too, or the reservation may fall short.
size_t frameBound(const std::string& requestId, const HistoryResponseRPC& rpc) {
  // The prefix, the id, the response's key and length, its error and paging.
  size_t n = 6 * FieldFraming + requestId.size();
  if (rpc.pagingInfo.isOk()) n += encode(rpc.pagingInfo.value()).buffer.size();
  for (const auto& m : rpc.messages)
    n += 8 * FieldFraming + m.payload.size() + m.contentTopic.size() + m.meta.size() +
         m.proof.size();
  return n;
}

// Takes the response by value so that writeResponse may empty it; a caller that moves its response
// in avoids a second copy of the page.
Bytes encodeFrame(const std::string& requestId, HistoryResponseRPC rpc) {
  // The `HistoryRPC` around the response: its id, then the response's key and
  // length, which go right before the response once it is written.
  ProtoBuffer id = initProtoBuffer();
  write3(id, 1, std::string_view(requestId));
  // Space for the largest possible head: 10 bytes for the outer length prefix, the encoded id, 1
  // for the response's key and 10 for its length, 10 being the longest LEB128 form of 64 bits. A
  // 3-byte id encodes to 5 bytes, which makes 26.
  const size_t headroom = 10 + id.buffer.size() + 1 + 10;
  // The bound must be taken before writeResponse runs, since that empties the messages being
  // measured.
  ProtoBuffer pb = framedBuffer(headroom, frameBound(requestId, rpc));
  writeResponse(pb, rpc);
  Bytes head = std::move(id.buffer);
  head.push_back(0x1a);  // field 3, length-delimited
  // The buffer's size includes the headroom, so it is subtracted: 326 bytes with a headroom of 26
  // give a response of 300, written as 0xac 0x02.
  const auto length = Leb128<uint64_t>::toBytes(pb.buffer.size() - headroom);
  head.insert(head.end(), length.data.begin(), length.data.begin() + length.len);
  return takeFrame(std::move(pb), headroom, head);
}

ProtoBuffer encode(const HistoryRPC& rpc) {
  ProtoBuffer pb = initProtoBuffer();
  write3(pb, 1, std::string_view(rpc.requestId));
  if (rpc.query.isOk()) write3(pb, 2, encode(rpc.query.value()));
  if (rpc.response.isOk()) write3(pb, 3, encode(rpc.response.value()));
  finish3(pb);
  return pb;
}

// ---- decoding ----

ProtobufResult<HistoryContentFilterRPC> decodeHistoryContentFilterRPC(ByteView bytes) {
  FieldSlot f[] = {FieldSlot::ofLength(1)};
  if (auto r = scanFields(bytes, f); r.isErr()) return err(toProtobufError(r.error()));
  // Tests presence, not content: it is the missing field that fails here, not an empty topic.
  if (!f[0].found) return err(missingRequiredField("content_topic"));
  return ok(HistoryContentFilterRPC{textOf(f[0].bytes)});
}

ProtobufResult<PagingIndexRPC> decodePagingIndexRPC(ByteView bytes) {
  FieldSlot f[] = {FieldSlot::ofLength(1), FieldSlot::ofVarint(2), FieldSlot::ofVarint(3),
                   FieldSlot::ofLength(4)};
  if (auto r = scanFields(bytes, f); r.isErr()) return err(toProtobufError(r.error()));
  if (!f[0].found) return err(missingRequiredField("digest"));
  // Must come before the copy below, which writes into a fixed array of 32 bytes. A shorter digest
  // is accepted: one of 20 bytes leaves the last 12 at zero.
  if (f[0].bytes.size() > 32) return err(incorrect());
  if (!f[1].found) return err(missingRequiredField("receiver_time"));
  if (!f[2].found) return err(missingRequiredField("sender_time"));
  if (!f[3].found) return err(missingRequiredField("pubsub_topic"));
  PagingIndexRPC rpc;
  std::copy(f[0].bytes.begin(), f[0].bytes.end(), rpc.digest.begin());
  // The slot holds the raw unsigned varint; fromUleb turns it back into the signed time.
  rpc.receiverTime = fromUleb(f[1].varint);
  rpc.senderTime = fromUleb(f[2].varint);
  rpc.pubsubTopic = textOf(f[3].bytes);
  return ok(std::move(rpc));
}

ProtobufResult<PagingInfoRPC> decodePagingInfoRPC(ByteView bytes) {
  FieldSlot f[] = {FieldSlot::ofVarint(1), FieldSlot::ofLength(2), FieldSlot::ofVarint(3)};
  if (auto r = scanFields(bytes, f); r.isErr()) return err(toProtobufError(r.error()));
  PagingInfoRPC rpc;
  if (f[0].found) rpc.pageSize = ok(f[0].varint);
  if (f[1].found) {
    auto cursor = decodePagingIndexRPC(f[1].bytes);
    if (cursor.isErr()) return err(cursor.error());
    rpc.cursor = ok(std::move(cursor.value()));
  }
  if (f[2].found) {
    // Checked on the full 64-bit value before it is mapped, so 2 fails and does not pass for
    // BACKWARD.
    if (f[2].varint > 1) return err(incorrect());
    rpc.direction = ok(f[2].varint == 1 ? PagingDirection::FORWARD : PagingDirection::BACKWARD);
  }
  return ok(std::move(rpc));
}

// Uses forEachField and not fixed slots because content filters repeat and each occurrence has to
// be kept. Nothing nested is decoded until the whole record has been scanned, so a framing error
// near the end is reported ahead of a bad filter near the start.
ProtobufResult<HistoryQueryRPC> decodeHistoryQueryRPC(ByteView bytes) {
  HistoryQueryRPC rpc;
  std::optional<ByteView> pubsub, paging;
  std::optional<uint64_t> start, end;
  std::vector<ByteView> filters;
  auto scanned = forEachField(bytes, [&](uint64_t key, uint64_t varint, ByteView value) {
    switch (key) {
      case fieldKey(2, Length):
        pubsub = value;
        break;
      case fieldKey(3, Length):
        filters.push_back(value);
        break;
      case fieldKey(4, Length):
        paging = value;
        break;
      case fieldKey(5, Varint):
        start = varint;
        break;
      case fieldKey(6, Varint):
        end = varint;
        break;
      // The key joins field number and wire type, so an unknown field and a known number with
      // another wire type both land here and are skipped; a start time sent as length-delimited
      // bytes leaves startTime unset.
      default:
        break;
    }
  });
  if (scanned.isErr()) return err(toProtobufError(scanned.error()));
  for (const auto& filter : filters) {
    auto decoded = decodeHistoryContentFilterRPC(filter);
    // One bad filter fails the whole query; dropping it would change which messages the query
    // selects.
    if (decoded.isErr()) return err(decoded.error());
    rpc.contentFilters.push_back(std::move(decoded.value()));
  }
  if (pubsub) rpc.pubsubTopic = ok(textOf(*pubsub));
  if (auto r = decodeNested(paging, rpc.pagingInfo, decodePagingInfoRPC); r.isErr())
    return err(r.error());
  if (start) rpc.startTime = ok(fromUleb(*start));
  if (end) rpc.endTime = ok(fromUleb(*end));
  return ok(std::move(rpc));
}

ProtobufResult<HistoryResponseRPC> decodeHistoryResponseRPC(ByteView bytes) {
  HistoryResponseRPC rpc;
  std::optional<ByteView> paging;
  std::optional<uint64_t> error;
  std::vector<ByteView> messages;
  auto scanned = forEachField(bytes, [&](uint64_t key, uint64_t varint, ByteView value) {
    switch (key) {
      case fieldKey(2, Length):
        messages.push_back(value);
        break;
      case fieldKey(3, Length):
        paging = value;
        break;
      case fieldKey(4, Varint):
        error = varint;
        break;
      default:
        break;
    }
  });
  if (scanned.isErr()) return err(toProtobufError(scanned.error()));
  for (const auto& bytesOfMessage : messages) {
    RavoMessage msg;
    if (auto r = RavoMessage::decodeInto(bytesOfMessage, msg); r.isErr()) return err(r.error());
    rpc.messages.push_back(std::move(msg));
  }
  if (auto r = decodeNested(paging, rpc.pagingInfo, decodePagingInfoRPC); r.isErr())
    return err(r.error());
  // Checked after the messages and paging, so their errors take precedence over a missing code.
  if (!error) return err(missingRequiredField("error"));
  rpc.error = parse(static_cast<uint32_t>(*error));
  return ok(std::move(rpc));
}

// Query and response are decoded independently: an envelope with both, or with neither, is
// accepted here, and the caller has to check which one it received.
ProtobufResult<HistoryRPC> decodeHistoryRPC(ByteView bytes) {
  FieldSlot f[] = {FieldSlot::ofLength(1), FieldSlot::ofLength(2), FieldSlot::ofLength(3)};
  if (auto r = scanFields(bytes, f); r.isErr()) return err(toProtobufError(r.error()));
  if (!f[0].found) return err(missingRequiredField("request_id"));
  HistoryRPC rpc;
  rpc.requestId = textOf(f[0].bytes);
  if (f[1].found) {
    auto query = decodeHistoryQueryRPC(f[1].bytes);
    if (query.isErr()) return err(query.error());
    rpc.query = ok(std::move(query.value()));
  }
  if (f[2].found) {
    auto response = decodeHistoryResponseRPC(f[2].bytes);
    if (response.isErr()) return err(response.error());
    rpc.response = ok(std::move(response.value()));
  }
  return ok(std::move(rpc));
}

}  // namespace ravo::legacy_store
