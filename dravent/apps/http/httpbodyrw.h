// Body readers and writers: one stream that stands for the stack of layers a
// message body is read (or written) through, so that the code consuming a body
// reads it like any stream and closing it closes every layer in a fixed order.
//
// `streams[0]` is the layer the body reader reads from; each later entry is the
// layer the one before it reads from. The connection's own stream underneath is
// never in the list and is left open: the connection owns it.
//
// The body-specific `closeWait` overloads are chosen by the static type: a body
// reader closed through a plain `AsyncStreamReader` reference closes as a plain
// reader and leaves its layers open, so owners close it through its own type.
//
// Belongs to the loop of the thread that made it, like every stream. Open and
// closed body streams are counted in the tracker counters "http.body.reader"
// and "http.body.writer" (and, as streams, in "async.stream.reader/writer").
#pragma once

#include <vector>

#include "dravent/apps/http/httpcommon.h"
#include "dravent/streams/asyncstream.h"

namespace ravo {

inline constexpr const char* HttpBodyReaderTrackerName = "http.body.reader";
inline constexpr const char* HttpBodyWriterTrackerName = "http.body.writer";

class HttpBodyReader : public AsyncStreamReader {
 public:
  HttpState bstate = HttpState::Alive;
  std::vector<Rc<AsyncStreamReader>> streams;
};

class HttpBodyWriter : public AsyncStreamWriter {
 public:
  HttpState bstate = HttpState::Alive;
  std::vector<Rc<AsyncStreamWriter>> streams;
};

// A pass-through reader over `streams[0]`; no stream at all is a defect.
Rc<HttpBodyReader> newHttpBodyReader(std::vector<Rc<AsyncStreamReader>> streams);
// The writing counterpart; nothing in the HTTP client or server makes one.
Rc<HttpBodyWriter> newHttpBodyWriter(std::vector<Rc<AsyncStreamWriter>> streams);

// Closes the layers, innermost first, and the body reader last, and waits,
// shielded from cancellation, until all are closed. Completes at once when
// closing had already started.
Future<void, Raises<>> closeWait(Rc<HttpBodyReader> reader);
// Closes the layers and waits for them, then closes the writer itself.
Future<void, Raises<>> closeWait(Rc<HttpBodyWriter> writer);

// True when the body goes on past what the bounded reader at `streams[0]` may
// deliver: entry 0 is at its end while a later entry is not.
bool hasOverflow(const HttpBodyReader& reader);

}  // namespace ravo
