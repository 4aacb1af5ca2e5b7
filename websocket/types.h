// The vocabulary every part of the WebSocket library shares: opcodes, the
// frame record, masking keys, close status codes, the extension interface and
// the library's error family.
//
// A `Frame` is a reference object: a session holds the frame it is receiving,
// and extensions take frames and hand them on. Everything belongs to the loop
// of the thread that owns the session the frame or extension works for.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "dravent/futures.h"
#include "foundation/enums.h"
#include "foundation/errors.h"
#include "foundation/rc.h"

namespace ravo {

// A frame's 4-bit opcode. Decoded frames keep the value as it arrived, so
// 0x3 to 0x7 (no names) reach the control handling, which refuses them.
enum class Opcode : uint8_t {
  Cont = 0x0,
  Text = 0x1,
  Binary = 0x2,
  Close = 0x8,
  Ping = 0x9,
  Pong = 0xA,
  Reserved = 0xF,
};
RAVO_ENUM_NAMES(Opcode, Cont, Text, Binary, Close, Ping, Pong, Reserved)

// Everything above `Binary` takes the control path, the unnamed values too.
inline bool isControl(Opcode op) {
  return static_cast<uint8_t>(op) > static_cast<uint8_t>(Opcode::Binary);
}

using MaskKey = std::array<uint8_t, 4>;

// The largest payload a frame header may announce; a longer one is refused
// before anything is read or allocated for it.
inline constexpr uint64_t MaxFramePayload = 20971520;
// The largest payload of a control frame.
inline constexpr uint64_t MaxControlPayload = 125;

class Frame : public RcObject {
 public:
  bool fin = false;
  bool rsv1 = false;
  bool rsv2 = false;
  bool rsv3 = false;
  Opcode opcode = Opcode::Cont;
  bool mask = false;
  // The payload when encoding; after decoding empty unless an extension put
  // the decoded payload here.
  std::vector<uint8_t> data;
  MaskKey maskKey{};
  uint64_t length = 0;    // announced by the header, or set by an extension
  uint64_t consumed = 0;  // payload bytes handed to readers so far
  int64_t offset = 0;     // next byte of `data` to hand out

  int64_t remainder() const { return static_cast<int64_t>(length - consumed); }
};
using FrameRef = Rc<Frame>;

// A close status code (16 bits, compared unsigned).
struct StatusCode {
  uint16_t value = 0;

  constexpr StatusCode() = default;
  constexpr StatusCode(uint16_t v) : value(v) {}  // NOLINT: codes are written as numbers
  friend constexpr bool operator==(StatusCode a, StatusCode b) = default;
  friend constexpr auto operator<=>(StatusCode a, StatusCode b) = default;
};
std::string toString(StatusCode code);

// An inclusive range of status codes.
struct StatusRange {
  StatusCode low, high;
  constexpr bool contains(StatusCode c) const { return low <= c && c <= high; }
};
inline constexpr StatusRange StatusNotUsed{0, 999};
inline constexpr StatusRange StatusReservedProtocol{1016, 2999};

class WSSession;

// A negotiated extension of one session. It is made by the handshake for that
// session alone and keeps a plain pointer back to it; the session owns it.
class Ext : public RcObject {
 public:
  std::string name;
  WSSession* session = nullptr;

  // A received frame turned into its decoded form; an extension that claims a
  // reserved bit clears it here.
  virtual Future<FrameRef> decode(FrameRef frame) = 0;
  // An outgoing frame turned into its form on the wire.
  virtual Future<FrameRef> encode(FrameRef frame) = 0;
  // The extension's parameters as the handshake header writes them.
  virtual std::string toHttpOptions() = 0;
};
using ExtRef = Rc<Ext>;

// ---- errors ----

RAVO_ERROR_CLASS(WebSocketError, CatchableError);
RAVO_ERROR_CLASS(WSMalformedHeaderError, WebSocketError);
RAVO_ERROR_CLASS(WSFailedUpgradeError, WebSocketError);
RAVO_ERROR_CLASS(WSVersionError, WebSocketError);
RAVO_ERROR_CLASS(WSProtoMismatchError, WebSocketError);
RAVO_ERROR_CLASS(WSMaskMismatchError, WebSocketError);
RAVO_ERROR_CLASS(WSHandshakeError, WebSocketError);
RAVO_ERROR_CLASS(WSOpcodeMismatchError, WebSocketError);
RAVO_ERROR_CLASS(WSRsvMismatchError, WebSocketError);
RAVO_ERROR_CLASS(WSWrongUriSchemeError, WebSocketError);
RAVO_ERROR_CLASS(WSMaxMessageSizeError, WebSocketError);
RAVO_ERROR_CLASS(WSClosedError, WebSocketError);
RAVO_ERROR_CLASS(WSPayloadTooLarge, WebSocketError);
RAVO_ERROR_CLASS(WSFragmentedControlFrameError, WebSocketError);
RAVO_ERROR_CLASS(WSInvalidCloseCodeError, WebSocketError);
RAVO_ERROR_CLASS(WSPayloadLengthError, WebSocketError);
RAVO_ERROR_CLASS(WSInvalidOpcodeError, WebSocketError);
RAVO_ERROR_CLASS(WSInvalidUTF8, WebSocketError);
RAVO_ERROR_CLASS(WSExtError, WebSocketError);
RAVO_ERROR_CLASS(WSHookError, WebSocketError);

}  // namespace ravo
