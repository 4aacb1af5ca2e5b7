// `ChunkedStreamReader`: the body of an HTTP/1.1 message sent with the chunked
// transfer coding, decoded from a lower reader and offered as an ordinary
// reader. Its loop reads size lines and chunk data from the lower reader and
// puts only the data into the reader's buffer; the stream ends after the last
// chunk and the trailer section, so the lower reader is left at the start of
// whatever follows the message. Malformed coding stops the stream with a
// `ChunkedStreamError`, raised by the reads once the data decoded before it has
// been read.
//
// Belongs to the loop of the thread that made it, like every stream. Closing it
// does not close the lower reader.
#pragma once

#include <cstdint>
#include <string>

#include "dravent/streams/asyncstream.h"
#include "foundation/bytes.h"
#include "foundation/results.h"

namespace ravo {

RAVO_ERROR_CLASS(ChunkedStreamError, AsyncStreamError);
// "Incorrect chunk size encoding", "The chunk size exceeds the limit", "Chunk
// header exceeds maximum size", "Unexpected trailing bytes".
RAVO_ERROR_CLASS(ChunkedStreamProtocolError, ChunkedStreamError);
// "Incomplete chunk received": the lower reader ended inside the message.
RAVO_ERROR_CLASS(ChunkedStreamIncompleteError, ChunkedStreamError);

// A size line, a trailer line and their CR LF must fit in this many bytes.
inline constexpr int64_t ChunkHeaderMaxSize = 1024;

class ChunkedStreamReader : public AsyncStreamReader {};

Rc<ChunkedStreamReader> newChunkedStreamReader(Rc<AsyncStreamReader> rsource,
                                               int64_t bufferSize = AsyncStreamDefaultBufferSize);
void init(const Rc<ChunkedStreamReader>& child, Rc<AsyncStreamReader> rsource, int64_t bufferSize);

// The value 0..15 of a hexadecimal digit, -1 for any other byte; computed
// without branches on the byte.
int64_t hexValue(uint8_t c);
// The size of a size line without its CR LF: at most 8 hexadecimal digits,
// optionally followed by ";" and extensions (not examined).
Result<uint64_t, std::string> getChunkSize(ByteView line);

}  // namespace ravo
