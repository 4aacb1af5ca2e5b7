/*
 * Builds body readers and writers over a chain of streams and closes them together with that
 * chain. The front stream is the one the new object is initialised on, and the object keeps the
 * whole vector so that `closeWait` can close it all. `bstate` goes from Alive through Closing to
 * Closed, which pairs each tracker increment with one decrement.
 */
#include "dravent/apps/http/httpbodyrw.h"

#include "dravent/asyncfutures.h"

namespace ravo {

Rc<HttpBodyReader> newHttpBodyReader(std::vector<Rc<AsyncStreamReader>> streams) {
  RAVO_ASSERT(!streams.empty(), "At least one stream must be added");
  auto r = makeRc<HttpBodyReader>();
  r->streams = std::move(streams);
  init(Rc<AsyncStreamReader>(r), r->streams.front());
  trackCounter(HttpBodyReaderTrackerName);
  return r;
}

Rc<HttpBodyWriter> newHttpBodyWriter(std::vector<Rc<AsyncStreamWriter>> streams) {
  RAVO_ASSERT(!streams.empty(), "At least one stream must be added");
  auto w = makeRc<HttpBodyWriter>();
  w->streams = std::move(streams);
  init(Rc<AsyncStreamWriter>(w), w->streams.front(), StreamWriterLoop{});
  trackCounter(HttpBodyWriterTrackerName);
  return w;
}

Future<void, Raises<>> closeWait(Rc<HttpBodyReader> reader) {
  // Only the first call closes; a later one returns at once, even while the first is still
  // waiting.
  if (reader->bstate != HttpState::Alive) co_return;
  reader->bstate = HttpState::Closing;
  std::vector<FutureBaseRef> closing;
  for (auto it = reader->streams.rbegin(); it != reader->streams.rend(); ++it)
    closing.push_back(closeWait(*it));
  // The conversion selects the base stream's `closeWait`. Passing `reader` itself would call this
  // function again, which would find Closing and do nothing.
  closing.push_back(closeWait(Rc<AsyncStreamReader>(reader)));
  co_await noCancel(allFutures(closing));
  reader->bstate = HttpState::Closed;
  untrackCounter(HttpBodyReaderTrackerName);
}

Future<void, Raises<>> closeWait(Rc<HttpBodyWriter> writer) {
  if (writer->bstate != HttpState::Alive) co_return;
  writer->bstate = HttpState::Closing;
  std::vector<FutureBaseRef> closing;
  for (auto it = writer->streams.rbegin(); it != writer->streams.rend(); ++it)
    closing.push_back(closeWait(*it));
  co_await noCancel(allFutures(closing));
  // Unlike the reader, the writer closes its own stream only after the streams beneath it have
  // finished closing.
  co_await closeWait(Rc<AsyncStreamWriter>(writer));
  writer->bstate = HttpState::Closed;
  untrackCounter(HttpBodyWriterTrackerName);
}

// True when the front stream has reached its end but a later one has not. With a single stream, or
// a front stream not yet at its end, the answer is false.
bool hasOverflow(const HttpBodyReader& reader) {
  if (reader.streams.size() == 1 || !atEof(*reader.streams.front())) return false;
  for (size_t i = 1; i < reader.streams.size(); ++i)
    if (!atEof(*reader.streams[i])) return true;
  return false;
}

}  // namespace ravo
