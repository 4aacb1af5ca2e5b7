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

void addQuoted(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char c : text) {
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
size_t lengthField(size_t keyBytes, size_t n) {
  return keyBytes + static_cast<size_t>(vsizeof(n)) + n;
}
}  // namespace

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

ProtobufResult<RavoMessage> RavoMessage::decode(ByteView bytes) {
  enum { Payload, Topic, Version, Stamp, Meta, Proof, Ephemeral };
  FieldSlot f[] = {FieldSlot::ofLength(1),  FieldSlot::ofLength(2),  FieldSlot::ofVarint(3, true),
                   FieldSlot::ofVarint(10), FieldSlot::ofLength(11), FieldSlot::ofLength(21),
                   FieldSlot::ofVarint(31)};
  if (auto r = scanFields(bytes, f); r.isErr()) return err(toProtobufError(r.error()));
  if (!f[Payload].found) return err(missingRequiredField("payload"));
  if (!f[Topic].found) return err(missingRequiredField("content_topic"));
  if (f[Version].overflow32) return err(toProtobufError(ProtoError::VarintDecode));
  if (f[Meta].bytes.size() > MaxMetaAttrLength) return err(invalidLengthField("meta"));

  RavoMessage msg;
  msg.payload.assign(f[Payload].bytes.begin(), f[Payload].bytes.end());
  msg.contentTopic.assign(f[Topic].bytes.begin(), f[Topic].bytes.end());
  msg.meta.assign(f[Meta].bytes.begin(), f[Meta].bytes.end());
  msg.version = static_cast<uint32_t>(f[Version].varint);
  msg.timestamp = fromUleb(f[Stamp].varint);
  msg.ephemeral = f[Ephemeral].varint != 0;
  msg.proof.assign(f[Proof].bytes.begin(), f[Proof].bytes.end());
  return ok(std::move(msg));
}

}  // namespace ravo
