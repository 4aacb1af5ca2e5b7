// Yamux ("/yamux/1.0.0"): the 12-byte frame header with its types, flags and
// go-away codes, the header codec, and `YamuxError`, the error of every yamux
// protocol violation.
//
// The header values are plain values; the codec is stateless and usable from
// any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "dravent/transports/common.h"
#include "foundation/bytes.h"
#include "foundation/enums.h"
#include "libp2p/muxers/muxer.h"

namespace ravo {

RAVO_ERROR_CLASS(YamuxError, MuxerError);

enum class MsgType : uint8_t { Data = 0, WindowUpdate = 1, Ping = 2, GoAway = 3 };
RAVO_ENUM_NAMES(MsgType, Data, WindowUpdate, Ping, GoAway)

// The bit of a flag in the set is its wire bit: Syn 0x1, Ack 0x2, Fin 0x4, Rst 0x8.
enum class MsgFlags : uint8_t { Syn = 0, Ack = 1, Fin = 2, Rst = 3 };
RAVO_ENUM_NAMES(MsgFlags, Syn, Ack, Fin, Rst)

// Carried in the length field of a GoAway frame.
enum class GoAwayStatus : uint32_t { NormalTermination = 0, ProtocolError = 1, InternalError = 2 };
RAVO_ENUM_NAMES(GoAwayStatus, NormalTermination, ProtocolError, InternalError)

inline constexpr size_t YamuxHeaderSize = 12;

struct YamuxHeader {
  uint8_t version = 0;
  MsgType msgType = MsgType::Data;
  EnumSet<MsgFlags> flags;
  uint32_t streamId = 0;
  // Data: payload bytes; WindowUpdate: the window increment; Ping: the opaque
  // value; GoAway: the `GoAwayStatus`.
  uint32_t length = 0;

  // The headers this side sends, all of version 0.
  static YamuxHeader data(uint32_t streamId, uint32_t length, EnumSet<MsgFlags> flags = {});
  static YamuxHeader windowUpdate(uint32_t streamId, uint32_t delta, EnumSet<MsgFlags> flags = {});
  static YamuxHeader ping(MsgFlags flag, uint32_t value);
  static YamuxHeader goAway(GoAwayStatus status);

  friend bool operator==(const YamuxHeader&, const YamuxHeader&) = default;
};

// The wire form, big-endian fields.
std::array<uint8_t, YamuxHeaderSize> encode(const YamuxHeader& header);
// Decodes a received header (12 bytes); any version byte is accepted. A type above
// 3 or a flag bit above 0x8 is `YamuxError` "Wrong header".
YamuxHeader decodeHeader(ByteView bytes);

// "{Data, {Syn, Fin}, streamId: 3, length: 10}".
std::string toString(const YamuxHeader& header);

}  // namespace ravo
