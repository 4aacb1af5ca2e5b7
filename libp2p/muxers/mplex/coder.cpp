#include "libp2p/muxers/mplex/coder.h"

#include "libp2p/varint.h"

namespace ravo {

Bytes encodeMsg(uint64_t id, MessageType msgType, ByteView data) {
  auto header = Leb128<uint64_t>::toBytes((id << 3) | static_cast<uint64_t>(msgType));
  size_t frames = data.size() <= static_cast<size_t>(MaxPayloadSize)
                      ? 1
                      : (data.size() + WriteChunkSize - 1) / WriteChunkSize;
  Bytes out;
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

}  // namespace ravo
