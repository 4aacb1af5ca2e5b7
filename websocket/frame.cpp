#include "websocket/frame.h"

#include <algorithm>
#include <cstring>

#include "foundation/quillspire/log.h"

namespace ravo {

RAVO_LOG_TOPICS("websock ws-session");

void mask(uint8_t* data, size_t n, const MaskKey& key, int64_t offset) {
  uint8_t pattern[8];
  for (int i = 0; i < 8; ++i) pattern[i] = key[static_cast<size_t>(offset + i) & 3];
  uint64_t word;
  std::memcpy(&word, pattern, 8);
  size_t i = 0;
  // Four words per round keep the loads and stores in flight.
  for (; i + 32 <= n; i += 32) {
    uint64_t c[4];
    std::memcpy(c, data + i, 32);
    c[0] ^= word;
    c[1] ^= word;
    c[2] ^= word;
    c[3] ^= word;
    std::memcpy(data + i, c, 32);
  }
  for (; i + 8 <= n; i += 8) {
    uint64_t chunk;
    std::memcpy(&chunk, data + i, 8);
    chunk ^= word;
    std::memcpy(data + i, &chunk, 8);
  }
  for (size_t j = 0; i < n; ++i, ++j) data[i] ^= pattern[j];
}

Future<std::vector<uint8_t>> encode(FrameRef frame, std::vector<ExtRef> extensions) {
  FrameRef f = std::move(frame);
  for (const auto& ext : extensions) f = co_await ext->encode(f);

  const size_t n = f->data.size();
  std::vector<uint8_t> out;
  out.reserve(n + 14);
  out.push_back(static_cast<uint8_t>((static_cast<uint8_t>(f->opcode) & 0x0F) | (f->fin ? 0x80 : 0) |
                                     (f->rsv1 ? 0x40 : 0) | (f->rsv2 ? 0x20 : 0) |
                                     (f->rsv3 ? 0x10 : 0)));
  const uint8_t maskBit = f->mask ? 0x80 : 0;
  if (n < 126) {
    out.push_back(static_cast<uint8_t>(n) | maskBit);
  } else if (n <= 0xFFFF) {
    out.push_back(126 | maskBit);
    out.push_back(static_cast<uint8_t>(n >> 8));
    out.push_back(static_cast<uint8_t>(n));
  } else {
    out.push_back(127 | maskBit);
    for (int shift = 56; shift >= 0; shift -= 8)
      out.push_back(static_cast<uint8_t>(static_cast<uint64_t>(n) >> shift));
  }
  if (f->mask) out.insert(out.end(), f->maskKey.begin(), f->maskKey.end());
  const size_t start = out.size();
  out.insert(out.end(), f->data.begin(), f->data.end());
  if (f->mask) mask(out.data() + start, n, f->maskKey, 0);
  co_return out;
}

Future<FrameRef> decode(Rc<AsyncStreamReader> reader, bool masked, std::vector<ExtRef> extensions) {
  RAVO_TRACE("Reading new frame");
  uint8_t header[8];
  co_await readExactly(reader, header, 2);

  auto frame = makeRc<Frame>();
  frame->fin = header[0] & 0x80;
  frame->rsv1 = header[0] & 0x40;
  frame->rsv2 = header[0] & 0x20;
  frame->rsv3 = header[0] & 0x10;
  const uint8_t op = header[0] & 0x0F;
  if (op > 0x0A) throw WSOpcodeMismatchError("Wrong opcode!");
  frame->opcode = static_cast<Opcode>(op);

  const bool maskBit = header[1] & 0x80;
  const uint8_t code = header[1] & 0x7F;
  if (code == 126) {
    co_await readExactly(reader, header + 2, 2);
    frame->length = (uint64_t{header[2]} << 8) | header[3];
  } else if (code == 127) {
    co_await readExactly(reader, header, 8);
    uint64_t len = 0;
    for (int i = 0; i < 8; ++i) len = (len << 8) | header[i];
    frame->length = len;
  } else {
    frame->length = code;
  }
  if (frame->length > MaxFramePayload)
    throw WSPayloadLengthError("Frame too big: " + std::to_string(frame->length));

  frame->mask = maskBit;
  if (frame->mask == masked) throw WSMaskMismatchError("Socket mask mismatch");
  if (frame->mask) co_await readExactly(reader, frame->maskKey.data(), 4);

  for (auto it = extensions.rbegin(); it != extensions.rend(); ++it)
    frame = co_await (*it)->decode(frame);
  if (frame->rsv1 || frame->rsv2 || frame->rsv3) throw WSRsvMismatchError("WebSocket rsv mismatch");
  co_return frame;
}

Future<int64_t> read(FrameRef frame, Rc<AsyncStreamReader> reader, uint8_t* p, int64_t nbytes) {
  int64_t nread = 0;
  const auto held = static_cast<int64_t>(frame->data.size());
  if (frame->offset < held) {
    const int64_t k = std::min(held - frame->offset, nbytes);
    std::memcpy(p, frame->data.data() + frame->offset, static_cast<size_t>(k));
    frame->offset += k;
    nread = k;
  }
  const uint64_t before = frame->consumed;
  if (nread < nbytes) {
    const int64_t want = std::min(nbytes - nread, frame->remainder() - nread);
    if (want > 0) nread += co_await readOnce(reader, p + nread, want);
  }
  if (frame->mask && nread > 0)
    mask(p, static_cast<size_t>(nread), frame->maskKey, static_cast<int64_t>(before));
  frame->consumed += static_cast<uint64_t>(nread);
  co_return nread;
}

}  // namespace ravo
