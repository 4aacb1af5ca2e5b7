/*
 * Decodes chunked transfer coding from a lower reader into the reader's buffer. chunkedReadLoop
 * alternates between a size line, parsed by getChunkSize through hexValue, and that many data
 * bytes, until a zero size leads to skipTrailers and the end. Failures of the lower reader are
 * turned into chunk errors in the loop's handlers, and the shared state field decides whether
 * another round starts.
 */
#include "dravent/streams/chunkstream.h"

#include <array>

namespace ravo {

namespace {

using SS = AsyncStreamState;

// All ones when x < y (unsigned), 0 otherwise.
uint32_t lessMask(uint32_t x, uint32_t y) {
  // Derives the borrow of x - y from the top bits, without a comparison: for 5 and 10 the bit is 1
  // and the mask all ones, for 10 and 10 it is 0.
  uint32_t d = x - y;
  uint32_t bit = ((y & d) | (~x & (y | d))) >> 31;
  return 0u - bit;
}

// Keeps the first failure: a reader that is closing or has failed already
// keeps its state and its error.
void stopWith(AsyncStreamReader& r, std::exception_ptr e) {
  if (r.state != SS::Running) return;
  r.state = SS::Error;
  r.error = std::move(e);
}

template <class E>
void stopWith(AsyncStreamReader& r, const char* text) {
  stopWith(r, std::make_exception_ptr(E(text)));
}

const std::vector<uint8_t>& crlf() {
  static const std::vector<uint8_t> sep{'\r', '\n'};
  return sep;
}

// Reads and drops the trailer section up to its empty line.
Future<void, StreamErrors> skipTrailers(Rc<AsyncStreamReader> source, uint8_t* line) {
  for (;;) {
    // The count includes the separator, so 2 means a bare CR LF, the empty line. A longer line is
    // overwritten by the next one.
    int64_t n = co_await readUntil(source, line, ChunkHeaderMaxSize, crlf());
    if (n == 2) co_return;
  }
}

Future<void, Raises<>> chunkedReadLoop(Rc<AsyncStreamReader> rs) {
  AsyncStreamReader& r = *rs;
  Rc<AsyncStreamReader> source = r.rsource;
  BipBuffer& buffer = r.buffer->backend;
  std::array<uint8_t, ChunkHeaderMaxSize> line;
  r.state = SS::Running;
  while (r.state == SS::Running) {
    try {
      int64_t n = co_await readUntil(source, line.data(), ChunkHeaderMaxSize, crlf());
      auto size = getChunkSize(ByteView(line.data(), static_cast<size_t>(n - 2)));
      if (size.isErr()) {
        stopWith<ChunkedStreamProtocolError>(r, size.error().c_str());
      } else if (size.value() > 0) {
        uint64_t remaining = size.value();
        while (remaining > 0) {
          size_t room = buffer.availSpace();
          // A full buffer is handed to the consumer and the room measured again, since reserving
          // needs a piece of at least one byte. A 10000-byte chunk through an emptied 4096-byte
          // buffer goes as 4096, 4096 and 1808.
          if (room == 0) {
            co_await handOver(r.buffer);
            continue;
          }
          size_t piece = static_cast<size_t>(std::min<uint64_t>(remaining, room));
          // Straight into the buffer; committed only once the whole piece is in.
          std::span<uint8_t> dst = buffer.reserve(piece);
          co_await readExactly(source, dst.data(), static_cast<int64_t>(piece));
          buffer.commit(piece);
          co_await handOver(r.buffer);
          remaining -= piece;
        }
        // The waits above may have let the reader be closed, in which case the chunk's closing CR
        // LF is left unread.
        if (r.state == SS::Running) {
          co_await readExactly(source, line.data(), 2);
          if (line[0] != '\r' || line[1] != '\n')
            stopWith<ChunkedStreamProtocolError>(r, "Unexpected trailing bytes");
        }
      } else {
        co_await skipTrailers(source, line.data());
        if (r.state == SS::Running) {
          // Finished is set before the hand-over so that a consumer woken by it already sees the
          // end.
          r.state = SS::Finished;
          co_await handOver(r.buffer);
        }
      }
    } catch (const CancelledError&) {
      if (r.state == SS::Running) r.state = SS::Stopped;
    } catch (const AsyncStreamLimitError&) {
      // Handlers are tried in order, so the two specific translations must stay ahead of the
      // general AsyncStreamError one.
      stopWith<ChunkedStreamProtocolError>(r, "Chunk header exceeds maximum size");
    } catch (const AsyncStreamIncompleteError&) {
      stopWith<ChunkedStreamIncompleteError>(r, "Incomplete chunk received");
    } catch (const AsyncStreamError&) {
      stopWith(r, std::current_exception());
    }
  }
  if (buffer.r.len() > 0) buffer.commit(0);  // a piece the lower reader never completed
  r.buffer->forget();
}

}  // namespace

int64_t hexValue(uint8_t c) {
  uint32_t x = c;
  uint32_t m1 = lessMask(x - 48, 10), m2 = lessMask(x - 65, 6), m3 = lessMask(x - 97, 6);
  // Each offset is one more than the digit's value, which leaves 0 for no match: 'a' is 97 - 86 =
  // 11, then 10 after the final subtraction, while 'g' gives 0 and then -1.
  uint32_t v = (m1 & (x - 47)) | (m2 & (x - 54)) | (m3 & (x - 86));
  return static_cast<int64_t>(v) - 1;
}

Result<uint64_t, std::string> getChunkSize(ByteView line) {
  uint64_t size = 0;
  // Nine bytes are enough to tell a ninth digit from a ';' after eight. "1A;x" gives 1, then 26,
  // and stops at the ';'; eight digits reach at most 0xFFFFFFFF, so size cannot overflow.
  size_t n = std::min<size_t>(line.size(), 9);
  for (size_t i = 0; i < n; ++i) {
    int64_t digit = hexValue(line[i]);
    if (digit >= 0) {
      if (i == 8) return err(std::string("The chunk size exceeds the limit"));
      size = size * 16 + static_cast<uint64_t>(digit);
    } else if (line[i] == ';') {
      return ok(size);
    } else {
      return err(std::string("Incorrect chunk size encoding"));
    }
  }
  return ok(size);
}

void init(const Rc<ChunkedStreamReader>& child, Rc<AsyncStreamReader> rsource, int64_t bufferSize) {
  init(Rc<AsyncStreamReader>(child), std::move(rsource), &chunkedReadLoop, bufferSize);
}

Rc<ChunkedStreamReader> newChunkedStreamReader(Rc<AsyncStreamReader> rsource, int64_t bufferSize) {
  auto r = makeRc<ChunkedStreamReader>();
  init(r, std::move(rsource), bufferSize);
  return r;
}

}  // namespace ravo
