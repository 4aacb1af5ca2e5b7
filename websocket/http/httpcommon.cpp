/*
 * Shuts down layered streams and holds small helpers for writing HTTP heads. Both ways of closing
 * walk from the top reader and writer through their sources to the transport; one waits for the
 * result, the other does not.
 */
#include "websocket/http/httpcommon.h"

#include "dravent/asyncfutures.h"

namespace ravo {
namespace {

// A layer already on its way down counts as closed, so it is not closed a second time.
bool closing(AsyncStreamState s) {
  return s == AsyncStreamState::Closing || s == AsyncStreamState::Closed;
}

Future<void, Raises<>> closeReader(Rc<AsyncStreamReader> r) {
  if (r && !closing(r->state)) co_await closeWait(r);
}

Future<void, Raises<>> closeWriter(Rc<AsyncStreamWriter> w) {
  if (w && !closing(w->state)) co_await closeWait(w);
}

Future<void, Raises<>> closeTransp(Rc<StreamTransport> t) {
  if (t && !closed(*t)) co_await closeWait(t);
}

}  // namespace

Future<void, CancelOnly> closeWait(Rc<AsyncStream> stream) {
  // Every layer of the pair (the TLS streams and the plain ones below them),
  // then the transport.
  std::vector<FutureBaseRef> closes;
  // Over TLS each chain has two layers, which with the transport makes five closes, awaited
  // together.
  for (auto r = stream->reader; r; r = r->rsource) closes.push_back(closeReader(r));
  for (auto w = stream->writer; w; w = w->wsource) closes.push_back(closeWriter(w));
  closes.push_back(closeTransp(stream->reader ? stream->reader->tsource : nullptr));
  co_await allFutures(closes);
}

void close(const Rc<AsyncStream>& stream) {
  for (auto r = stream->reader; r; r = r->rsource) close(r);
  for (auto w = stream->writer; w; w = w->wsource) close(w);
  if (stream->reader && stream->reader->tsource) close(stream->reader->tsource);
}

bool breaksHeaderLine(std::string_view text) {
  // The explicit length 3 keeps the NUL in the set; without it the literal would end after "\r\n".
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

Future<void> sendError(Rc<AsyncStreamWriter> stream, HttpCode code, HttpVersion version) {
  const std::string content = toString(code);
  co_await write(stream, toString(version) + " " + content + "\r\n\r\n" + content);
}

}  // namespace ravo
