// The mplex ("/mplex/6.7.0") frame codec. A frame is a varint header (stream id
// shifted left by 3, OR the message type), a varint payload length and the
// payload. A message longer than one frame may carry is split into several
// frames of the same id and type, all handed to the connection in one write so
// that no other frame can come between them.
//
// Stateless; the async operations run on the loop that owns the connection.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/bytes.h"
#include "foundation/enums.h"
#include "libp2p/muxers/muxer.h"
#include "libp2p/stream/connection.h"

namespace ravo {

// Odd types are sent by the side that accepted the stream, even ones by the side
// that opened it (`New` included).
enum class MessageType : uint8_t {
  New = 0,
  MsgIn = 1,
  MsgOut = 2,
  CloseIn = 3,
  CloseOut = 4,
  ResetIn = 5,
  ResetOut = 6
};
RAVO_ENUM_NAMES(MessageType, New, MsgIn, MsgOut, CloseIn, CloseOut, ResetIn, ResetOut)

// A decoded frame.
struct Msg {
  uint64_t id = 0;
  MessageType msgType = MessageType::New;
  Bytes data;
};

// The largest payload one received frame may announce, and the largest one the
// encoder sends unsplit.
inline constexpr int64_t MaxPayloadSize = 1048576;
// The payload of every frame but the last of a split message.
inline constexpr int64_t WriteChunkSize = MaxPayloadSize - 64;

class InvalidMplexMsgType : public MuxerError {
 public:
  InvalidMplexMsgType() : MuxerError("invalid message type") {}
  using MuxerError::MuxerError;
  const char* name() const noexcept override { return "InvalidMplexMsgType"; }
};
inline InvalidMplexMsgType newInvalidMplexMsgType() {
  return InvalidMplexMsgType();
}

// The frames of one message, in one buffer; an empty payload is one frame of
// length 0.
Bytes encodeMsg(uint64_t id, MessageType msgType, ByteView data = {});

// Sends one message (all its frames) with one write on the connection; the
// future is that write's.
Future<void, LPStreamErrors> writeMsg(Rc<Connection> conn, uint64_t id, MessageType msgType,
                                      ByteView data = {});
Future<void, LPStreamErrors> writeMsg(Rc<Connection> conn, uint64_t id, MessageType msgType,
                                      std::string_view data);

// Reads exactly one frame. A length above `MaxPayloadSize` fails with
// `MaxSizeError` before any payload byte is read; type 7 fails with
// `InvalidMplexMsgType` after its payload was consumed. One reader per
// connection.
Future<Msg, Raises<CancelledError, LPStreamError, MuxerError>> readMsg(Rc<Connection> conn);

}  // namespace ravo
