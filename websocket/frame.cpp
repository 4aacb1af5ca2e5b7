/*
 * Turns frames into wire bytes and back. Going out, `encode` runs the payload through the
 * extensions and `wireImage` lays header and masked payload in one buffer. Coming in, `decode`
 * collects just the header through the `FrameHeader` state machine and leaves the payload in the
 * reader, unless an extension takes it. `read`, `readFull` and `readAppend` then draw the payload,
 * first from bytes held in the frame, then from the reader. They share the frame's `offset`
 * (position in the held bytes) and `consumed` (position in the payload, which selects the mask
 * byte), so calls on one frame must follow one another.
 */
#include "websocket/frame.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <utility>

#include "foundation/quillspire/log.h"

namespace ravo {

RAVO_LOG_TOPICS("websock ws-session");

// Masking in place works because `maskCopy` loads each block before it stores to the same
// position. XOR undoes itself, so the same call masks and unmasks.
void mask(uint8_t* data, size_t n, const MaskKey& key, int64_t offset) {
  maskCopy(data, data, n, key, offset);
}

namespace {

using MaskBlock = uint8_t __attribute__((vector_size(32)));

}  // namespace

// Cloned for AVX2, where a 32-byte XOR is one instruction; without it the
// blocks are done as two 16-byte halves. Either way the payload is read and
// written once, in blocks the loads and stores of which stay in flight.
__attribute__((target_clones("avx2", "default"))) void maskCopy(uint8_t* dst, const uint8_t* src,
                                                                size_t n, const MaskKey& key,
                                                                int64_t offset) {
  uint8_t pattern[32];
  // The key is rotated to start at `offset`: with offset 5, pattern[0] is key[1], as 5 & 3 is 1.
  // Since 32 is a multiple of the key's 4 bytes, the same pattern fits every following block.
  for (int i = 0; i < 32; ++i) pattern[i] = key[static_cast<size_t>(offset + i) & 3];
  MaskBlock word;
  std::memcpy(&word, pattern, 32);
  size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    MaskBlock a, b;
    std::memcpy(&a, src + i, 32);
    std::memcpy(&b, src + i + 32, 32);
    a ^= word;
    b ^= word;
    std::memcpy(dst + i, &a, 32);
    std::memcpy(dst + i + 32, &b, 32);
  }
  // `i` is a multiple of 8 here, hence of 4, so the key phase is again that of the pattern's
  // start.
  for (; i + 8 <= n; i += 8) {
    uint64_t chunk, w;
    std::memcpy(&chunk, src + i, 8);
    std::memcpy(&w, pattern, 8);
    chunk ^= w;
    std::memcpy(dst + i, &chunk, 8);
  }
  // Fewer than 8 bytes remain, and `j` restarts at 0 for the same reason.
  for (size_t j = 0; i < n; ++i, ++j) dst[i] = src[i] ^ pattern[j];
}

// Writes the header for a payload of `n` bytes to `h` and returns its size. The longest form takes
// 14 bytes: 2 fixed, 8 of length and 4 of key.
size_t frameHeader(const Frame& head, uint64_t n, uint8_t* h) {
  size_t k = 0;
  h[k++] = static_cast<uint8_t>((static_cast<uint8_t>(head.opcode) & 0x0F) | (head.fin ? 0x80 : 0) |
                                (head.rsv1 ? 0x40 : 0) | (head.rsv2 ? 0x20 : 0) |
                                (head.rsv3 ? 0x10 : 0));
  const uint8_t maskBit = head.mask ? 0x80 : 0;
  // The shortest length form is chosen, high byte first: 125 goes into the second byte itself, 300
  // becomes 126, 0x01, 0x2C, and 65536 becomes 127 with eight length bytes.
  if (n < 126) {
    h[k++] = static_cast<uint8_t>(n) | maskBit;
  } else if (n <= 0xFFFF) {
    h[k++] = 126 | maskBit;
    h[k++] = static_cast<uint8_t>(n >> 8);
    h[k++] = static_cast<uint8_t>(n);
  } else {
    h[k++] = 127 | maskBit;
    for (int shift = 56; shift >= 0; shift -= 8) h[k++] = static_cast<uint8_t>(n >> shift);
  }
  if (head.mask) {
    std::memcpy(h + k, head.maskKey.data(), 4);
    k += 4;
  }
  return k;
}

std::vector<uint8_t> wireImage(const Frame& head, const uint8_t* payload, size_t n) {
  uint8_t h[MaxFrameHeader];
  const size_t k = frameHeader(head, n, h);
  // Sized once and filled once: the payload is copied (and masked) in a single pass.
  std::vector<uint8_t> out(k + n);
  std::memcpy(out.data(), h, k);
  // An empty payload may come with a null pointer, which must not reach `memcpy`.
  if (n == 0) return out;
  if (head.mask)
    maskCopy(out.data() + k, payload, n, head.maskKey, 0);
  else
    std::memcpy(out.data() + k, payload, n);
  return out;
}

// The header length is taken from the data the extensions leave behind, not from the frame's
// `length` field.
Future<std::vector<uint8_t>> encode(FrameRef frame, std::vector<ExtRef> extensions) {
  FrameRef f = std::move(frame);
  for (const auto& ext : extensions) f = co_await ext->encode(f);
  co_return wireImage(*f, f->data.data(), f->data.size());
}

// Accepts the header in pieces of whatever size arrives and returns the bytes used and whether to
// stop. An empty view means the stream ended. No more than `need - have` bytes are used, so the
// payload behind the header stays in the reader.
std::pair<int64_t, bool> FrameHeader::take(std::span<const uint8_t> view) {
  if (view.empty()) {
    ended = true;
    return {0, true};
  }
  const size_t n = std::min(view.size(), need - have);
  std::memcpy(bytes + have, view.data(), n);
  have += n;
  if (have == need) advance();
  return {static_cast<int64_t>(n), part == Part::Done || bad != Bad::None};
}

// Runs when `have` reaches `need`, and falls through to the next part if that needs no further
// bytes. A masked frame with length code 126 raises `need` from 2 to 4 to 8; an unmasked one of 5
// bytes is done at 2.
void FrameHeader::advance() {
  if (part == Part::Start) {
    if ((bytes[0] & 0x0F) > 0x0A) {
      bad = Bad::Opcode;
      return;
    }
    const uint8_t code = bytes[1] & 0x7F;
    part = Part::Length;
    need = code == 126 ? 4 : code == 127 ? 10 : 2;
    if (have < need) return;
  }
  if (part == Part::Length) {
    const uint8_t code = bytes[1] & 0x7F;
    if (code == 126) {
      length = (uint64_t{bytes[2]} << 8) | bytes[3];
    } else if (code == 127) {
      for (int i = 2; i < 10; ++i) length = (length << 8) | bytes[i];
    } else {
      length = code;
    }
    // Checked before the key is awaited, so an oversized frame is refused without reading further.
    if (length > MaxFramePayload) {
      bad = Bad::Length;
      return;
    }
    const bool maskBit = bytes[1] & 0x80;
    // The mask bit must differ from `masked`: when that is true, a frame passes only if it is
    // unmasked, and the other way round.
    if (maskBit == masked) {
      bad = Bad::Mask;
      return;
    }
    part = Part::Key;
    if (maskBit) need += 4;
    if (have < need) return;
  }
  part = Part::Done;
}

// The callback holds `header` by reference, so it must outlive the returned future; `decode` keeps
// it in its own coroutine frame.
Future<void, StreamErrors> readHeader(const Rc<AsyncStreamReader>& reader, FrameHeader& header) {
  RAVO_TRACE("Reading new frame");
  return readMessage(reader, [&header](std::span<const uint8_t> view) { return header.take(view); });
}

// Reports what `take` and `advance` merely recorded. The ended stream comes first, since the
// header bytes are then incomplete.
FrameRef headerFrame(const FrameHeader& h) {
  if (h.ended) throw AsyncStreamIncompleteError();
  switch (h.bad) {
    case FrameHeader::Bad::Opcode:
      throw WSOpcodeMismatchError("Wrong opcode!");
    case FrameHeader::Bad::Length:
      throw WSPayloadLengthError("Frame too big: " + std::to_string(h.length));
    case FrameHeader::Bad::Mask:
      throw WSMaskMismatchError("Socket mask mismatch");
    case FrameHeader::Bad::None:
      break;
  }
  auto frame = makeRc<Frame>();
  frame->fin = h.bytes[0] & 0x80;
  frame->rsv1 = h.bytes[0] & 0x40;
  frame->rsv2 = h.bytes[0] & 0x20;
  frame->rsv3 = h.bytes[0] & 0x10;
  frame->opcode = static_cast<Opcode>(h.bytes[0] & 0x0F);
  frame->length = h.length;
  frame->mask = h.bytes[1] & 0x80;
  // The key is the last part of the header, so it ends at `need` whichever length form came before
  // it.
  if (frame->mask) std::memcpy(frame->maskKey.data(), h.bytes + h.need - 4, 4);
  return frame;
}

// Must run after the extensions, which clear the bits they understand, as `DeflateExt` does with
// `rsv1`. A bit still set belongs to no extension in use.
void checkReserved(const Frame& frame) {
  if (frame.rsv1 || frame.rsv2 || frame.rsv3) throw WSRsvMismatchError("WebSocket rsv mismatch");
}

Future<FrameRef> decode(Rc<AsyncStreamReader> reader, bool masked, std::vector<ExtRef> extensions) {
  FrameHeader h(masked);
  co_await readHeader(reader, h);
  FrameRef frame = headerFrame(h);
  // The reverse of the order in `encode`, so the transformation applied last is undone first.
  for (auto it = extensions.rbegin(); it != extensions.rend(); ++it)
    frame = co_await (*it)->decode(frame);
  checkReserved(*frame);
  co_return frame;
}

// May return fewer than `nbytes`: it takes the held bytes and makes at most one read for the rest.
// It gives 0 once the frame has nothing left.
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
    // `consumed` has not moved yet, so the held bytes just copied are subtracted from the
    // remainder. Without that the read could run into the next frame.
    const int64_t want = std::min(nbytes - nread, frame->remainder() - nread);
    if (want > 0) nread += co_await readOnce(reader, p + nread, want);
  }
  if (frame->mask && nread > 0)
    mask(p, static_cast<size_t>(nread), frame->maskKey, static_cast<int64_t>(before));
  frame->consumed += static_cast<uint64_t>(nread);
  co_return nread;
}

// Fills all `nbytes` or throws. The count is not compared with the frame's remainder, so the
// caller must not ask for more than that, or bytes of the next frame would be taken as payload.
Future<void> readFull(FrameRef frame, Rc<AsyncStreamReader> reader, uint8_t* p, int64_t nbytes) {
  int64_t held = 0;
  const auto kept = static_cast<int64_t>(frame->data.size());
  if (frame->offset < kept) {
    held = std::min(kept - frame->offset, nbytes);
    std::memcpy(p, frame->data.data() + frame->offset, static_cast<size_t>(held));
    frame->offset += held;
  }
  const uint64_t before = frame->consumed;
  if (frame->mask && held > 0)
    mask(p, static_cast<size_t>(held), frame->maskKey, static_cast<int64_t>(before));
  // Skipped when the held bytes suffice, so the call does not wait for data it has no use for.
  if (held < nbytes) {
    // Straight out of the reader's buffer, unmasked on the way: one pass over
    // the payload, and no coming back up here for each buffer's worth.
    int64_t got = held;
    bool ended = false;
    const Frame& f = *frame;
    co_await readMessage(reader, [&](std::span<const uint8_t> view) -> std::pair<int64_t, bool> {
      if (view.empty()) {
        ended = true;
        return {0, true};
      }
      // The view may reach beyond this request; what is not taken stays in the reader.
      const auto take = std::min(static_cast<int64_t>(view.size()), nbytes - got);
      if (f.mask)
        maskCopy(p + got, view.data(), static_cast<size_t>(take), f.maskKey,
                 static_cast<int64_t>(before) + got);
      else
        std::memcpy(p + got, view.data(), static_cast<size_t>(take));
      got += take;
      return {take, got == nbytes};
    });
    if (ended) throw WSClosedError("WebSocket is closed!");
  }
  frame->consumed += static_cast<uint64_t>(nbytes);
}

// Adds exactly `nbytes` after what `out` already holds, or throws. As with `readFull`, the caller
// keeps the count within the frame's remainder.
Future<void> readAppend(FrameRef frame, Rc<AsyncStreamReader> reader, std::vector<uint8_t>& out,
                        int64_t nbytes) {
  // Exactly the room for one frame; doubling when frames keep coming, so that
  // a message of many small ones is not copied again for each.
  const size_t need = out.size() + static_cast<size_t>(nbytes);
  // With 1000 bytes in a buffer of capacity 1000, adding 100 reserves 2000 rather than 1100.
  if (need > out.capacity()) out.reserve(out.empty() ? need : std::max(need, 2 * out.capacity()));
  const uint64_t before = frame->consumed;
  const Frame& f = *frame;
  int64_t got = 0;
  // Each piece is unmasked where it now lies, while it is still in cache.
  auto append = [&](const uint8_t* from, int64_t n) {
    out.insert(out.end(), from, from + n);
    // The key phase counts from the start of the payload, not of the piece: with `before` at 0 and
    // pieces of 5 and 3 bytes, the second starts at key byte 1. `got` must therefore grow after
    // the masking.
    if (f.mask)
      mask(out.data() + out.size() - static_cast<size_t>(n), static_cast<size_t>(n), f.maskKey,
           static_cast<int64_t>(before) + got);
    got += n;
  };
  const auto kept = static_cast<int64_t>(frame->data.size());
  if (frame->offset < kept) {
    const int64_t n = std::min(kept - frame->offset, nbytes);
    append(frame->data.data() + frame->offset, n);
    frame->offset += n;
  }
  if (got < nbytes) {
    bool ended = false;
    co_await readMessage(reader, [&](std::span<const uint8_t> view) -> std::pair<int64_t, bool> {
      if (view.empty()) {
        ended = true;
        return {0, true};
      }
      const auto take = std::min(static_cast<int64_t>(view.size()), nbytes - got);
      append(view.data(), take);
      return {take, got == nbytes};
    });
    if (ended) throw WSClosedError("WebSocket is closed!");
  }
  // Reached only when the full count has arrived; a closed stream throws before `consumed` moves.
  frame->consumed += static_cast<uint64_t>(nbytes);
}

}  // namespace ravo
