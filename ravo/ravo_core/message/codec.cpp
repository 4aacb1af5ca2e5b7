/*
 * Converts a message record to protobuf bytes and back, and renders it as text. Encoding sizes the
 * buffer first, then writes the fields in a fixed order. Decoding goes through decodeInto, which
 * gathers views into the input during one scan, runs its checks, and copies into the record after
 * they pass; decode is a wrapper that supplies a fresh record.
 */
#include "ravo/ravo_core/message/codec.h"

#include "libp2p/varint.h"

namespace ravo {

namespace {
void addBytes(std::string& out, ByteView bytes) {
  out += "@[";
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(bytes[i]);
  }
  out += ']';
}
}  // namespace

// Escapes byte by byte, so a multi-byte UTF-8 character becomes several escapes: the bytes c3 a9
// print as \xc3\xa9.
void addQuoted(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char c : text) {
    // Plain char may be signed; without the cast a byte such as 0xc3 could be negative and index
    // outside kHex.
    auto b = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (b < 0x20 || b > 0x7e) {
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 15];
    } else {
      out += c;
    }
  }
  out += '"';
}

std::string toString(const RavoMessage& msg) {
  std::string out = "(payload: ";
  addBytes(out, msg.payload);
  out += ", contentTopic: ";
  addQuoted(out, msg.contentTopic);
  out += ", meta: ";
  addBytes(out, msg.meta);
  out += ", version: " + std::to_string(msg.version);
  out += ", timestamp: " + std::to_string(msg.timestamp);
  out += msg.ephemeral ? ", ephemeral: true" : ", ephemeral: false";
  out += ", proof: ";
  addBytes(out, msg.proof);
  out += ')';
  return out;
}

namespace {
// Key, length varint and content together: 300 bytes under a one-byte key take 1 + 2 + 300 = 303.
size_t lengthField(size_t keyBytes, size_t n) {
  return keyBytes + static_cast<size_t>(vsizeof(n)) + n;
}
}  // namespace

// The size terms must follow the writes below. Field numbers up to 15 have one-byte keys, 21 and
// 31 two-byte ones, so the closing 3 is the key of field 31 plus its one-byte bool.
ProtoBuffer encode(const RavoMessage& msg) {
  ProtoBuffer pb = initProtoBuffer();
  // One allocation: a large payload is copied once.
  pb.buffer.reserve(lengthField(1, msg.payload.size()) + lengthField(1, msg.contentTopic.size()) +
                    1 + static_cast<size_t>(vsizeof(msg.version)) + 1 +
                    static_cast<size_t>(vsizeofZigzag(msg.timestamp)) +
                    lengthField(1, msg.meta.size()) + lengthField(2, msg.proof.size()) + 3);
  write3(pb, 1, ByteView(msg.payload));
  write3(pb, 2, std::string_view(msg.contentTopic));
  write3(pb, 3, msg.version);
  write3(pb, 10, msg.timestamp);
  write3(pb, 11, ByteView(msg.meta));
  write3(pb, 21, ByteView(msg.proof));
  write3(pb, 31, msg.ephemeral);
  finish3(pb);
  return pb;
}

ProtobufResult<void> RavoMessage::decodeInto(ByteView bytes, RavoMessage& msg) {
  using enum ProtoFieldKind;
  // The last occurrence of each field, as views: nothing is copied before the
  // whole message has passed.
  bool hasPayload = false, hasTopic = false, versionTooWide = false;
  ByteView payload, topic, meta, proof;
  uint64_t version = 0, stamp = 0, ephemeral = 0;
  // The key combines field number and wire type, so a known number with another wire type lands in
  // the default case and is skipped.
  auto scanned = forEachField(bytes, [&](uint64_t key, uint64_t varint, ByteView value) {
    switch (key) {
      case fieldKey(1, Length):
        payload = value;
        hasPayload = true;
        break;
      case fieldKey(2, Length):
        topic = value;
        hasTopic = true;
        break;
      case fieldKey(3, Varint):
        version = varint;
        // Sticky on purpose of the |=: a version of 2^32 followed by a second one of 1 is still
        // refused, although the later value fits.
        versionTooWide |= varint > 0xffff'ffffu;
        break;
      case fieldKey(10, Varint):
        stamp = varint;
        break;
      case fieldKey(11, Length):
        meta = value;
        break;
      case fieldKey(21, Length):
        proof = value;
        break;
      case fieldKey(31, Varint):
        ephemeral = varint;
        break;
      default:
        break;
    }
  });
  if (scanned.isErr()) return err(toProtobufError(scanned.error()));
  if (!hasPayload) return err(missingRequiredField("payload"));
  if (!hasTopic) return err(missingRequiredField("content_topic"));
  if (versionTooWide) return err(toProtobufError(ProtoError::VarintDecode));
  if (meta.size() > MaxMetaAttrLength) return err(invalidLengthField("meta"));

  // No check can fail from here on. Each field is assigned, so a reused record keeps nothing old:
  // an absent meta is an empty view and clears the previous one. The views point into bytes, which
  // therefore must not be storage owned by msg.
  msg.payload.assign(payload.begin(), payload.end());
  msg.contentTopic.assign(reinterpret_cast<const char*>(topic.data()), topic.size());
  msg.meta.assign(meta.begin(), meta.end());
  msg.version = static_cast<uint32_t>(version);
  // The scan delivered the raw varint, still zigzag coded: -1 travels as 1, and 1 as 2.
  msg.timestamp = fromUleb(stamp);
  msg.ephemeral = ephemeral != 0;
  msg.proof.assign(proof.begin(), proof.end());
  return ok();
}

ProtobufResult<RavoMessage> RavoMessage::decode(ByteView bytes) {
  RavoMessage msg;
  if (auto r = decodeInto(bytes, msg); r.isErr()) return err(std::move(r.error()));
  return ok(std::move(msg));
}

}  // namespace ravo
