#include "libp2p/muxers/yamux/yamux.h"

namespace ravo {

namespace {

void putBE32(uint8_t* out, uint32_t v) {
  out[0] = static_cast<uint8_t>(v >> 24);
  out[1] = static_cast<uint8_t>(v >> 16);
  out[2] = static_cast<uint8_t>(v >> 8);
  out[3] = static_cast<uint8_t>(v);
}

uint32_t getBE32(const uint8_t* in) {
  return (uint32_t{in[0]} << 24) | (uint32_t{in[1]} << 16) | (uint32_t{in[2]} << 8) | in[3];
}

}  // namespace

YamuxHeader YamuxHeader::data(uint32_t streamId, uint32_t length, EnumSet<MsgFlags> flags) {
  return YamuxHeader{0, MsgType::Data, flags, streamId, length};
}

YamuxHeader YamuxHeader::windowUpdate(uint32_t streamId, uint32_t delta,
                                      EnumSet<MsgFlags> flags) {
  return YamuxHeader{0, MsgType::WindowUpdate, flags, streamId, delta};
}

YamuxHeader YamuxHeader::ping(MsgFlags flag, uint32_t value) {
  return YamuxHeader{0, MsgType::Ping, {flag}, 0, value};
}

YamuxHeader YamuxHeader::goAway(GoAwayStatus status) {
  return YamuxHeader{0, MsgType::GoAway, {}, 0, static_cast<uint32_t>(status)};
}

std::array<uint8_t, YamuxHeaderSize> encode(const YamuxHeader& header) {
  std::array<uint8_t, YamuxHeaderSize> out{};
  out[0] = header.version;
  out[1] = static_cast<uint8_t>(header.msgType);
  out[2] = 0;
  out[3] = static_cast<uint8_t>(header.flags.bits);
  putBE32(&out[4], header.streamId);
  putBE32(&out[8], header.length);
  return out;
}

YamuxHeader decodeHeader(ByteView bytes) {
  RAVO_ASSERT(bytes.size() == YamuxHeaderSize, "a yamux header is 12 bytes");
  uint16_t flags = static_cast<uint16_t>((bytes[2] << 8) | bytes[3]);
  if (bytes[1] > static_cast<uint8_t>(MsgType::GoAway) || flags > 0xf)
    throw YamuxError("Wrong header");
  YamuxHeader h;
  h.version = bytes[0];
  h.msgType = static_cast<MsgType>(bytes[1]);
  h.flags.bits = flags;
  h.streamId = getBE32(&bytes[4]);
  h.length = getBE32(&bytes[8]);
  return h;
}

std::string toString(const YamuxHeader& header) {
  std::string out = "{" + toString(header.msgType) + ", {";
  bool first = true;
  for (MsgFlags f : {MsgFlags::Syn, MsgFlags::Ack, MsgFlags::Fin, MsgFlags::Rst}) {
    if (!header.flags.contains(f)) continue;
    if (!first) out += ", ";
    out += toString(f);
    first = false;
  }
  out += "}, streamId: " + std::to_string(header.streamId) +
         ", length: " + std::to_string(header.length) + "}";
  return out;
}

}  // namespace ravo
