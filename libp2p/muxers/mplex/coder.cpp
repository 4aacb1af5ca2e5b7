/*
 * Packs mplex messages into frames and reads frames back. Both `writeMsg` overloads end in
 * `encodeMsg`, which puts all the frames of a message into one buffer for a single write.
 * `readMsg` handles one frame per call and does not rejoin split messages.
 */
#include "libp2p/muxers/mplex/coder.h"

#include "foundation/quillspire/log.h"
#include "libp2p/utility.h"
#include "libp2p/varint.h"

namespace ravo {

RAVO_LOG_TOPICS("libp2p mplexcoder");

Bytes encodeMsg(uint64_t id, MessageType msgType, ByteView data) {
  auto header = Leb128<uint64_t>::toBytes((id << 3) | static_cast<uint64_t>(msgType));
  // Used only to reserve space, and may be one too high: 2097088 bytes count as 3 frames but leave
  // as 2, of 1048512 and 1048576 bytes.
  size_t frames = data.size() <= static_cast<size_t>(MaxPayloadSize)
                      ? 1
                      : (data.size() + WriteChunkSize - 1) / WriteChunkSize;
  Bytes out;
  // A chunk is at most 2^20 bytes, so its length varint fits in 3.
  out.reserve(data.size() + frames * (header.len + 3));
  size_t offset = 0;
  do {
    size_t left = data.size() - offset;
    size_t chunk =
        left <= static_cast<size_t>(MaxPayloadSize) ? left : static_cast<size_t>(WriteChunkSize);
    auto length = Leb128<uint64_t>::toBytes(chunk);
    out.insert(out.end(), header.data.begin(), header.data.begin() + header.len);
    out.insert(out.end(), length.data.begin(), length.data.begin() + length.len);
    out.insert(out.end(), data.begin() + offset, data.begin() + offset + chunk);
    offset += chunk;
  } while (offset < data.size());
  return out;
}

Future<void, LPStreamErrors> writeMsg(Rc<Connection> conn, uint64_t id, MessageType msgType,
                                      ByteView data) {
  Bytes buf = encodeMsg(id, msgType, data);
  RAVO_TRACE("writing mplex message", (conn, shortLog(conn)), (id, id), (msgType, msgType),
             (data, data.size()), (encoded, buf.size()));
  return conn->write(std::move(buf));
}

Future<void, LPStreamErrors> writeMsg(Rc<Connection> conn, uint64_t id, MessageType msgType,
                                      std::string_view data) {
  return writeMsg(std::move(conn), id, msgType, byteView(data));
}

Future<Msg, Raises<CancelledError, LPStreamError, MuxerError>> readMsg(Rc<Connection> conn) {
  uint64_t header = co_await conn->readVarint();
  RAVO_TRACE("read header varint", (varint, header), (conn, shortLog(conn)));
  Bytes data = co_await conn->readLp(MaxPayloadSize);
  RAVO_TRACE("read data", (dataLen, data.size()), (data, shortLog(ByteView(data))),
             (conn, shortLog(conn)));
  // 7 is the only 3-bit value without an enumerator, so the cast below is then valid. Header 42
  // gives id 5, type 2.
  if ((header & 7) == 7) throw newInvalidMplexMsgType();
  co_return Msg{header >> 3, static_cast<MessageType>(header & 7), std::move(data)};
}

}  // namespace ravo
