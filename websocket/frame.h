// The frame codec: masking, the encoder that turns a frame into its wire
// image, the decoder that reads and checks one frame header from a byte
// stream, and the reader that hands out a frame's payload piece by piece.
//
// The codec knows nothing of session states; sessions call it for everything
// they send and receive. The decoder never reads or buffers a payload, so an
// announced length costs nothing until someone reads it. Everything runs on
// the loop that owns the stream; the caller keeps the reader and the
// extensions alive until the returned future has finished, and one reader at
// a time reads a given frame.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "dravent/streams/asyncstream.h"
#include "websocket/types.h"

namespace ravo {

// XORs `n` bytes in place with the key, the first byte taking key[offset % 4]:
// a payload masked in several pieces, each with its own position as the
// offset, ends up as if it had been masked at once. Masking and unmasking are
// the same operation.
void mask(uint8_t* data, size_t n, const MaskKey& key, int64_t offset);
// `mask` from `src` into `dst` in the same pass as the copy; the two ranges
// either are the same or do not overlap.
void maskCopy(uint8_t* dst, const uint8_t* src, size_t n, const MaskKey& key, int64_t offset);

// The longest frame header: 2 bytes, an 8-byte length and a mask key.
inline constexpr size_t MaxFrameHeader = 14;
// Writes into `out` the header of a frame with `head`'s bits and key whose
// payload is `n` bytes, its length in the shortest form; returns its size.
size_t frameHeader(const Frame& head, uint64_t n, uint8_t* out);

// The wire image of a frame with `head`'s bits and key around the `n` payload
// bytes at `payload` (masked when `head.mask` is set), with no extension
// involved: `encode` once the extensions have done their part. `head.data` is
// not read.
std::vector<uint8_t> wireImage(const Frame& head, const uint8_t* payload, size_t n);

// The frame's complete wire image, after each extension's `encode` in list
// order. The length takes its shortest form; a masked frame carries a masked
// copy of `data`, which itself stays as it was.
Future<std::vector<uint8_t>> encode(FrameRef frame, std::vector<ExtRef> extensions);

// A frame header as it arrives, checked as soon as each part is there: the
// opcode after the first two bytes, the length and the mask bit once the
// length is complete, so a bad header is refused before the rest is read.
// `readHeader` fills it; `headerFrame` turns it into a frame or its error.
class FrameHeader {
 public:
  explicit FrameHeader(bool masked) : masked(masked) {}

  enum class Part : uint8_t { Start, Length, Key, Done };
  enum class Bad : uint8_t { None, Opcode, Length, Mask };

  bool masked;  // the reading session's own flag
  uint8_t bytes[MaxFrameHeader] = {};
  size_t have = 0, need = 2;
  Part part = Part::Start;
  Bad bad = Bad::None;
  bool ended = false;  // the stream ended first
  uint64_t length = 0;

  // As a `readMessage` predicate: takes what the header still needs.
  std::pair<int64_t, bool> take(std::span<const uint8_t> view);

 private:
  // The part just completed is checked and the next one sized.
  void advance();
};

// Reads a header into `header` in one read of the stream, however many parts
// it has; `header` must outlive the future.
Future<void, StreamErrors> readHeader(const Rc<AsyncStreamReader>& reader, FrameHeader& header);
// The frame a complete header announces; its error otherwise ("Incomplete
// data sent or received" when the stream ended first).
FrameRef headerFrame(const FrameHeader& header);
// "WebSocket rsv mismatch" when a reserved bit is left after the extensions.
void checkReserved(const Frame& frame);

// Reads one frame header and checks it: the opcode, the announced length
// (at most `MaxFramePayload`), the mask bit (a session that masks what it
// sends accepts only unmasked frames, `masked` being its own flag), and, after
// the extensions' `decode` (last to first), that no reserved bit is left. The
// payload is not read.
Future<FrameRef> decode(Rc<AsyncStreamReader> reader, bool masked, std::vector<ExtRef> extensions);

// Hands out up to `nbytes` (1 to the frame's remainder) of the payload into
// `p`: first what an extension left in `data`, then at most one read from the
// stream, unmasked in place. Returns the count; 0 once the stream has ended.
Future<int64_t> read(FrameRef frame, Rc<AsyncStreamReader> reader, uint8_t* p, int64_t nbytes);
// Exactly `nbytes` (1 to the frame's remainder) of the payload into `p`, as
// `read` hands them out but waiting for all of them; "WebSocket is closed!"
// when the stream ends first.
Future<void> readFull(FrameRef frame, Rc<AsyncStreamReader> reader, uint8_t* p, int64_t nbytes);
// `readFull` onto the end of `out`, which grows by `nbytes`: its new bytes are
// copied in once, never zeroed first. `out` must outlive the future.
Future<void> readAppend(FrameRef frame, Rc<AsyncStreamReader> reader, std::vector<uint8_t>& out,
                        int64_t nbytes);

}  // namespace ravo
