/*
 * Moves bytes through stacked streams: a read or write uses the stream's own buffer or queue if it
 * has a loop, else the stream below, else the transport at the bottom. Reads with a loop run small
 * passes over the buffer and trade two events with the loop's uploads; writes with a loop queue an
 * item and wait on its future. Transport errors become stream errors at the bottom layer only, so
 * upper layers pass them on unchanged. Starting a stream is the last step of construction, and
 * closing ends in one callback that completes the teardown.
 */
#include "dravent/streams/asyncstream.h"

#include <algorithm>
#include <cstring>
#include <type_traits>
#include <utility>

#include "dravent/readexactly.h"
#include "foundation/bytes.h"

namespace ravo {

using SS = AsyncStreamState;

// ---- errors ----

std::string originatedText(const char* prefix, const std::exception_ptr& cause) {
  return std::string(prefix) + ", originated from [" + errorName(cause) + "] " + errorMsg(cause);
}

AsyncStreamReadError newAsyncStreamReadError(std::exception_ptr cause) {
  // The text is built before the cause is moved into the error, since it needs the cause's name
  // and message.
  std::string text = originatedText("Read stream failed", cause);
  return AsyncStreamReadError(std::move(text), std::move(cause));
}

AsyncStreamWriteError newAsyncStreamWriteError(std::exception_ptr cause) {
  std::string text = originatedText("Write stream failed", cause);
  return AsyncStreamWriteError(std::move(text), std::move(cause));
}

void raiseAsyncStreamUseClosedError() {
  throw AsyncStreamUseClosedError();
}

void raiseAsyncStreamWriteEOFError() {
  throw AsyncStreamWriteEOFError();
}

void raiseEmptyMessageDefect() {
  raiseDefect("AsyncStreamIncorrectDefect", "Could not write empty message");
}

// ---- the buffer ----

AsyncBuffer::AsyncBuffer(int64_t size)
    : backend(BipBuffer::init(static_cast<size_t>(size))),
      events{newAsyncEvent(), newAsyncEvent()} {}

void AsyncBuffer::forget() {
  // The drained event is cleared first, so a request that consumers made before this signal does
  // not count as a new one. The same clear, fire and wait order serves both sides below: clearing
  // after firing could erase the other side's answer and leave the waiter asleep.
  events[1]->clear();
  events[0]->fire();
}

Future<void, CancelOnly> handOver(AsyncBufferRef buffer) {
  buffer->events[1]->clear();
  buffer->events[0]->fire();
  return buffer->events[1]->wait();
}

Future<void, CancelOnly> awaitData(AsyncBufferRef buffer) {
  buffer->events[0]->clear();
  buffer->events[1]->fire();
  return buffer->events[0]->wait();
}

Future<void, CancelOnly> upload(AsyncBufferRef buffer, const uint8_t* pbytes, int64_t nbytes) {
  // A negative length counts as zero: nothing is copied, but the consumers are still woken at the
  // end.
  size_t offset = 0, remaining = nbytes > 0 ? static_cast<size_t>(nbytes) : 0;
  while (remaining > 0) {
    // Each round copies no more than the buffer has room for. With a 16384-byte buffer, 40000
    // bytes need at least three rounds, with a hand-over whenever no room is left.
    size_t n = std::min(remaining, buffer->backend.availSpace());
    if (n == 0) {
      co_await handOver(buffer);
      continue;
    }
    std::span<uint8_t> room = buffer->backend.reserve(n);
    std::memcpy(room.data(), pbytes + offset, n);
    buffer->backend.commit(n);
    offset += n;
    remaining -= n;
  }
  // The last bytes are announced without waiting for them to be read, so the producer can go on to
  // its next piece.
  buffer->forget();
}

// ---- the write queue ----

const uint8_t* WriteItem::data() const {
  switch (kind) {
    case WriteType::Pointer:
      return dataPtr + offset;
    case WriteType::Sequence:
      return dataSeq.data() + offset;
    case WriteType::String:
      return reinterpret_cast<const uint8_t*>(dataStr.data()) + offset;
  }
  return nullptr;
}

void WriteQueue::push(Rc<WriteItem> item) {
  items_.push_back(std::move(item));
  // The waiter is taken out of the slot before it is completed, so a later waitItem makes a fresh
  // one. A waiter that has already finished, for example by cancellation, is left for waitItem to
  // replace.
  if (getter_ && !getter_.finished()) std::exchange(getter_, {}).complete();
}

void WriteQueue::finishFront(const std::exception_ptr& error) {
  // The item leaves the queue before its future finishes, and the local reference keeps it alive
  // until then. The queue must not be empty.
  Rc<WriteItem> item = std::move(items_.front());
  items_.pop_front();
  // The write may have been cancelled after the loop took part of its bytes; its future is
  // finished already and must not be finished twice.
  if (item->future.finished()) return;
  if (error)
    item->future.fail(error);
  else
    item->future.complete();
}

Future<void, CancelOnly> WriteQueue::waitItem() {
  if (!items_.empty()) return Waiter::completedVoid();
  // Repeated calls on an empty queue share one pending waiter, so a single push wakes whoever
  // holds it.
  if (!getter_ || getter_.finished()) getter_ = Waiter::init("async.stream.write.queue");
  return getter_;
}

bool WriteQueue::withdraw(const Rc<WriteItem>& item) {
  auto it = std::find(items_.begin(), items_.end(), item);
  // A nonzero offset means the loop has passed some of the bytes on, and removing the item now
  // would cut the byte stream in the middle of a message. An item no longer in the queue also
  // gives false.
  if (it == items_.end() || (*it)->offset != 0) return false;
  items_.erase(it);
  return true;
}

void WriteQueue::failAll(const std::exception_ptr& error) {
  while (!items_.empty()) finishFront(error);
}

// ---- construction ----

namespace {

// The state is set before the loop is called because the loop runs at once and may already move it
// to another state. A stream without a loop gets a pending future instead, which the closing step
// completes, so that join works alike for both.
void startReader(const Rc<AsyncStreamReader>& r) {
  r->state = SS::Running;
  if (r->readerLoop)
    r->future = r->readerLoop(r);
  else
    r->future = Future<void, Raises<>>::init("async.stream.empty.reader", OwnCancelSchedule);
}

void startWriter(const Rc<AsyncStreamWriter>& w) {
  w->state = SS::Running;
  if (w->writerLoop)
    w->future = w->writerLoop(w);
  else
    w->future = Future<void, Raises<>>::init("async.stream.empty.writer", OwnCancelSchedule);
}

}  // namespace

void init(const Rc<AsyncStreamReader>& child, Rc<StreamTransport> tsource) {
  child->readerLoop = nullptr;
  child->rsource = nullptr;
  child->tsource = std::move(tsource);
  trackCounter(AsyncStreamReaderTrackerName);
  startReader(child);
}

void init(const Rc<AsyncStreamReader>& child, Rc<AsyncStreamReader> rsource) {
  child->readerLoop = nullptr;
  // The transport is copied from the source before the source is moved away; the next line leaves
  // `rsource` empty.
  child->tsource = rsource->tsource;
  child->rsource = std::move(rsource);
  trackCounter(AsyncStreamReaderTrackerName);
  startReader(child);
}

void init(const Rc<AsyncStreamReader>& child, Rc<AsyncStreamReader> rsource, StreamReaderLoop loop,
          int64_t bufferSize) {
  child->readerLoop = std::move(loop);
  if (rsource) child->tsource = rsource->tsource;
  child->rsource = std::move(rsource);
  // The buffer must exist before startReader, as the loop may upload during its first run. A size
  // of 4096 is raised to 16384, while 65536 is kept.
  child->buffer = makeRc<AsyncBuffer>(std::max(bufferSize, AsyncStreamDefaultBufferSize));
  trackCounter(AsyncStreamReaderTrackerName);
  startReader(child);
}

void init(const Rc<AsyncStreamWriter>& child, Rc<StreamTransport> tsource) {
  child->writerLoop = nullptr;
  child->wsource = nullptr;
  child->tsource = std::move(tsource);
  trackCounter(AsyncStreamWriterTrackerName);
  startWriter(child);
}

void init(const Rc<AsyncStreamWriter>& child, Rc<AsyncStreamWriter> wsource, StreamWriterLoop loop,
          int64_t queueSize) {
  child->writerLoop = std::move(loop);
  child->tsource = wsource->tsource;
  child->wsource = std::move(wsource);
  // The queue is made before the loop starts, because the loop may ask it for an item straight
  // away.
  child->queue = makeRc<WriteQueue>(queueSize);
  trackCounter(AsyncStreamWriterTrackerName);
  startWriter(child);
}

Rc<AsyncStreamReader> newAsyncStreamReader(Rc<StreamTransport> tsource) {
  auto r = makeRc<AsyncStreamReader>();
  init(r, std::move(tsource));
  return r;
}

Rc<AsyncStreamReader> newAsyncStreamReader(Rc<AsyncStreamReader> rsource) {
  auto r = makeRc<AsyncStreamReader>();
  init(r, std::move(rsource));
  return r;
}

Rc<AsyncStreamWriter> newAsyncStreamWriter(Rc<StreamTransport> tsource) {
  auto w = makeRc<AsyncStreamWriter>();
  init(w, std::move(tsource));
  return w;
}

// ---- queries and closing ----

bool closed(const AsyncStreamReader& r) {
  return r.state == SS::Closing || r.state == SS::Closed;
}

bool closed(const AsyncStreamWriter& w) {
  return w.state == SS::Closing || w.state == SS::Closed;
}

bool atEof(const AsyncStreamReader& r) {
  // Bytes left in the buffer keep the reader short of its end even after the loop has stopped, so
  // they are still delivered.
  if (r.readerLoop) return r.state != SS::Running && r.buffer->backend.len() == 0;
  if (r.rsource) return atEof(*r.rsource);
  return atEof(*r.tsource);
}

bool atEof(const AsyncStreamWriter& w) {
  // A missing future counts as the end too: there is no loop to take the item, so a queued write
  // could wait forever.
  if (w.writerLoop) return !w.future || w.future.finished() || w.state != SS::Running;
  if (w.wsource) return atEof(*w.wsource);
  return atEof(*w.tsource);
}

namespace {

// Final teardown, run as a callback once the loop has ended, or from the event loop when there is
// none to wait for. The first check makes a repeated run harmless, so the tracker counter drops
// once per stream.
template <class S>
RAVO_ENV_CALLBACK void closingStep(RcObject* env, void*) {
  auto& s = *static_cast<S*>(env);
  if (s.state == SS::Closed) return;
  s.udata.reset();
  if constexpr (std::is_same_v<S, AsyncStreamReader>) {
    // A read still waiting for the loop wakes and finds the stream closed.
    if (s.buffer) s.buffer->forget();
  }
  // Still pending only for a stream without a loop; completing it releases those waiting in join.
  if (!s.future.finished()) s.future.complete();
  untrackCounter(std::is_same_v<S, AsyncStreamReader> ? AsyncStreamReaderTrackerName
                                                      : AsyncStreamWriterTrackerName);
  s.state = SS::Closed;
}

template <class S>
void closeImpl(const Rc<S>& s, bool hasLoop) {
  if (closed(*s)) return;
  // Closing is set before anything else happens, so new operations are refused while the loop is
  // still winding down, and a nested close returns at once.
  s->state = SS::Closing;
  // The callback holds a strong reference, so the stream outlives its last user until the teardown
  // has run.
  CallbackFunc step(&closingStep<S>, Rc<RcObject>(s));
  if (hasLoop && s->future && !s->future.finished()) {
    // The callback is attached before the cancellation is requested, so the end of the loop cannot
    // be missed.
    s->future.addCallback(std::move(step), nullptr);
    cancelSoon(baseOf(s->future));
  } else {
    callSoon(std::move(step));
  }
}

}  // namespace

void close(const Rc<AsyncStreamReader>& r) {
  closeImpl(r, bool(r->readerLoop));
}

void close(const Rc<AsyncStreamWriter>& w) {
  if (closed(*w)) return;
  // A queued write waits on its item's future and not on the loop, so cancelling the loop alone
  // would not wake it. Failing the items here does.
  if (w->queue) w->queue->failAll(std::make_exception_ptr(AsyncStreamUseClosedError()));
  closeImpl(w, bool(w->writerLoop));
}

Future<void, Raises<>> closeWait(Rc<AsyncStreamReader> r) {
  if (closed(*r)) co_return;
  // Closing has to come before the join: without a loop, the stream's future is completed by
  // nothing but the closing step.
  close(r);
  co_await noCancel(join(r));
}

Future<void, Raises<>> closeWait(Rc<AsyncStreamWriter> w) {
  if (closed(*w)) co_return;
  close(w);
  co_await noCancel(join(w));
}

Future<void, CancelOnly> join(const Rc<AsyncStreamReader>& r) {
  return join(FutureBaseRef(r->future));
}

Future<void, CancelOnly> join(const Rc<AsyncStreamWriter>& w) {
  return join(FutureBaseRef(w->future));
}

// ---- reading ----

namespace {

// Which transport errors keep their own stream type. The rest become a general read error that
// carries the cause, so a limit error stays a limit error under `Limit` but is wrapped under
// `None`.
enum class Convert : uint8_t { None, Incomplete, Limit, Both };

// Replaces the transport error being handled by its stream form.
[[noreturn]] void rethrowFromTransport(Convert how) {
  // Must be called from inside a catch block, since both this line and the bare throw below need
  // an exception in flight. A type that `how` does not select falls through to the wrapped error
  // at the end.
  std::exception_ptr cause = std::current_exception();
  try {
    throw;
  } catch (const TransportIncompleteError&) {
    if (how == Convert::Incomplete || how == Convert::Both) throw AsyncStreamIncompleteError();
  } catch (const TransportLimitError&) {
    if (how == Convert::Limit || how == Convert::Both) throw AsyncStreamLimitError();
  } catch (...) {
  }
  throw newAsyncStreamReadError(cause);
}

void checkOpen(const AsyncStreamReader& r) {
  if (closed(r)) raiseAsyncStreamUseClosedError();
}

// What one pass over the buffered bytes did.
struct PassResult {
  size_t consumed;
  bool done;
};

// Runs passes of `pass` over the reader's buffer until one is done, waiting for
// the loop whenever the buffer is drained and more may come.
template <class Pass>
Future<void, StreamErrors> bufferPasses(Rc<AsyncStreamReader> rs, Pass pass) {
  // The parameter `rs` keeps the reader alive across the waits. A pass may refer to its caller's
  // locals because the callers in this file await this procedure before those go away.
  AsyncStreamReader& r = *rs;
  for (;;) {
    BipBuffer& b = r.buffer->backend;
    // A loop's error is raised only once the buffer is empty, so the bytes that arrived before the
    // failure are read first.
    if (b.len() == 0 && r.state == SS::Error) std::rethrow_exception(r.error);
    PassResult res = pass(r);
    // Bytes are consumed after the pass returns, so a pass that throws leaves what it looked at in
    // the buffer.
    b.consume(res.consumed);
    r.bytesCount += res.consumed;
    if (res.done) co_return;
    // No wait follows if bytes remain or the end is reached; the pass simply runs again. Every
    // pass must therefore finish or throw at the end of the stream, or this loop would spin
    // without yielding.
    if (b.len() == 0 && !atEof(r)) co_await awaitData(r.buffer);
  }
}

// `readOnce` of a reader with a loop, once the reader is known to be open.
Future<int64_t, StreamErrors> bufferedReadOnce(Rc<AsyncStreamReader> rstream, uint8_t* dst,
                                               int64_t nbytes) {
  size_t index = 0;
  co_await bufferPasses(rstream, [&](AsyncStreamReader& r) {
    BipBuffer& b = r.buffer->backend;
    // An empty buffer finishes the read only at the end of the stream, with a result of 0;
    // otherwise the pass asks for another round.
    if (b.len() == 0) return PassResult{0, atEof(r)};
    index = b.copyOut(dst, static_cast<size_t>(nbytes));
    return PassResult{index, true};
  });
  co_return static_cast<int64_t>(index);
}

// A reader with a loop as `readExactlyWith` reads it. Only the first read
// checks that the reader is open: one closed meanwhile serves what it still
// holds, then ends.
struct BufferedBytes {
  Rc<AsyncStreamReader> rstream;
  Future<int64_t, StreamErrors> readOnce(uint8_t* dst, int64_t n) const {
    return bufferedReadOnce(rstream, dst, n);
  }
  [[noreturn]] static void ended(uint8_t*, int64_t, int64_t) { throw AsyncStreamIncompleteError(); }
};

}  // namespace

Future<int64_t, StreamErrors> readOnce(Rc<AsyncStreamReader> rstream, void* pbytes,
                                       int64_t nbytes) {
  RAVO_ASSERT(pbytes != nullptr, "pbytes must not be nil");
  RAVO_ASSERT(nbytes > 0, "nbytes must be positive value");
  // Only this layer is checked here; the streams below check themselves when the call reaches
  // them. The byte counter of a reader without a loop stays unchanged, as it is updated only by
  // the buffer passes.
  checkOpen(*rstream);
  if (rstream->readerLoop) {
    int64_t n = co_await bufferedReadOnce(rstream, static_cast<uint8_t*>(pbytes), nbytes);
    co_return n;
  }
  if (rstream->rsource) {
    int64_t n = co_await readOnce(rstream->rsource, pbytes, nbytes);
    co_return n;
  }
  try {
    int64_t n = co_await readOnce(rstream->tsource, pbytes, nbytes);
    co_return n;
  } catch (const TransportError&) {
    rethrowFromTransport(Convert::None);
  }
}

Future<void, StreamErrors> readExactly(Rc<AsyncStreamReader> rstream, void* pbytes,
                                       int64_t nbytes) {
  RAVO_ASSERT(pbytes != nullptr, "pbytes must not be nil");
  RAVO_ASSERT(nbytes >= 0, "nbytes must be non-negative integer");
  checkOpen(*rstream);
  // A zero-length read succeeds without waiting, even at the end of the stream, but still fails on
  // a closed reader.
  if (nbytes == 0) co_return;
  if (rstream->readerLoop) {
    // Made outside the co_await: g++ 12 mishandles temporaries inside one.
    auto whole = readExactlyWith(BufferedBytes{rstream}, static_cast<uint8_t*>(pbytes), nbytes);
    co_await whole;
    co_return;
  }
  if (rstream->rsource) {
    co_await readExactly(rstream->rsource, pbytes, nbytes);
    co_return;
  }
  try {
    co_await readExactly(rstream->tsource, pbytes, nbytes);
  } catch (const TransportError&) {
    rethrowFromTransport(Convert::Incomplete);
  }
}

Future<int64_t, StreamErrors> readUntil(Rc<AsyncStreamReader> rstream, void* pbytes, int64_t nbytes,
                                        std::vector<uint8_t> sep) {
  RAVO_ASSERT(pbytes != nullptr, "pbytes must not be nil");
  RAVO_ASSERT(!sep.empty(), "separator must not be empty");
  RAVO_ASSERT(nbytes >= 0, "nbytes must be non-negative value");
  checkOpen(*rstream);
  if (nbytes == 0) throw AsyncStreamLimitError();
  if (rstream->readerLoop) {
    // For each matched length, the table tells how much of the separator still matches after a
    // wrong byte, so no byte is read twice. With separator aab and input aaab, the third a drops
    // the match from 2 to 1 and lifts it back to 2, then b completes it at 4 bytes.
    const std::vector<size_t> fallback = partialMatchTable(sep);
    // These counters live outside the pass, so a separator split between two regions or two
    // uploads is still found.
    size_t k = 0, matched = 0, limit = static_cast<size_t>(nbytes);
    auto* dst = static_cast<uint8_t*>(pbytes);
    co_await bufferPasses(rstream, [&](AsyncStreamReader& r) {
      if (atEof(r)) throw AsyncStreamIncompleteError();
      size_t walked = 0;
      for (std::span<uint8_t> region : r.buffer->backend.regions()) {
        for (uint8_t byte : region) {
          // The limit is tested before a byte is stored. With limit 4 and separator CR LF, ab CR
          // LF fits exactly, while abc CR LF throws at LF. The bytes of the throwing pass stay in
          // the buffer although they were copied out; those of earlier passes are gone.
          if (k >= limit) throw AsyncStreamLimitError();
          ++walked;
          dst[k++] = byte;
          while (matched > 0 && byte != sep[matched]) matched = fallback[matched - 1];
          if (byte == sep[matched]) ++matched;
          // Only the bytes up to the end of the separator are reported as consumed, so what
          // follows it stays for the next read.
          if (matched == sep.size()) return PassResult{walked, true};
        }
      }
      return PassResult{walked, false};
    });
    co_return static_cast<int64_t>(k);
  }
  if (rstream->rsource) {
    int64_t n = co_await readUntil(rstream->rsource, pbytes, nbytes, std::move(sep));
    co_return n;
  }
  try {
    int64_t n = co_await readUntil(rstream->tsource, pbytes, nbytes, std::move(sep));
    co_return n;
  } catch (const TransportError&) {
    rethrowFromTransport(Convert::Both);
  }
}

Future<void, StreamErrors> readMessage(Rc<AsyncStreamReader> rstream,
                                       ReadMessagePredicate predicate) {
  RAVO_ASSERT(bool(predicate), "`predicate` callback should not be `nil`");
  checkOpen(*rstream);
  if (rstream->readerLoop) {
    co_await bufferPasses(rstream, [&](AsyncStreamReader& r) {
      BipBuffer& b = r.buffer->backend;
      if (b.len() > 0) {
        // Just the first contiguous region is shown, so the view can be shorter than the buffered
        // data; the remainder comes in a later pass.
        std::span<uint8_t> view = *b.regions().begin();
        auto [consumed, done] = predicate(view);
        RAVO_ASSERT(consumed >= 0 && static_cast<size_t>(consumed) <= view.size(),
                    "readMessage predicate consumed outside the view");
        // With bytes still buffered there is no wait between passes, so a predicate that neither
        // takes any nor finishes would be called with the same view forever.
        RAVO_ASSERT(done || consumed > 0, "readMessage predicate neither consumed nor finished");
        return PassResult{static_cast<size_t>(consumed), done};
      }
      if (atEof(r)) {
        auto [consumed, done] = predicate({});
        RAVO_ASSERT(consumed == 0 && done, "readMessage predicate must finish at end of stream");
        return PassResult{0, true};
      }
      return PassResult{0, false};
    });
    co_return;
  }
  if (rstream->rsource) {
    co_await readMessage(rstream->rsource, std::move(predicate));
    co_return;
  }
  // The transport's steps, run here: the read loop's wake-up resumes this
  // procedure directly rather than one of the transport's first.
  try {
    StreamTransport& t = *rstream->tsource;
    // One round per pass: `Done` ends the read, `Wait` suspends until the transport wakes it, and
    // any other result tries again at once. Each begun wait is ended before the next pass.
    beginReadOnce(t);
    for (;;) {
      ReadPass pass = readMessagePass(t, predicate);
      if (pass == ReadPass::Done) break;
      if (pass == ReadPass::Wait) {
        auto w = beginReadWait(t, ReadMessageWaitName);
        co_await awaitFinished(w);
        endReadWait(t, w);
      }
    }
  } catch (const TransportError&) {
    rethrowFromTransport(Convert::None);
  }
}

Future<std::vector<uint8_t>, StreamErrors> read(Rc<AsyncStreamReader> rstream, int64_t n) {
  checkOpen(*rstream);
  if (rstream->readerLoop) {
    std::vector<uint8_t> out;
    // A count of zero or less becomes SIZE_MAX, a size the result does not reach, so such a read
    // stops only at the end of the stream.
    size_t want = n > 0 ? static_cast<size_t>(n) : SIZE_MAX;
    co_await bufferPasses(rstream, [&](AsyncStreamReader& r) {
      BipBuffer& b = r.buffer->backend;
      if (atEof(r)) return PassResult{0, true};
      size_t have = out.size();
      // The result grows by what is available now, not by the full count. For `n` = 10 with 6
      // bytes buffered it takes 6 and waits; if 8 more arrive it takes 4 and leaves 4.
      out.resize(have + std::min(want - have, b.len()));
      size_t k = b.copyOut(out.data() + have, out.size() - have);
      return PassResult{k, out.size() == want};
    });
    co_return out;
  }
  if (rstream->rsource) {
    auto out = co_await read(rstream->rsource, n);
    co_return out;
  }
  try {
    auto out = co_await read(rstream->tsource, n);
    co_return out;
  } catch (const TransportError&) {
    // The limit error keeps its type only for a read to the end; a read with a count reports it
    // wrapped.
    rethrowFromTransport(n <= 0 ? Convert::Limit : Convert::None);
  }
}

Future<std::vector<uint8_t>, StreamErrors> read(Rc<AsyncStreamReader> rstream) {
  return read(std::move(rstream), 0);
}

// ---- writing ----

namespace {

// The payload of one write on its way down. `kind` tells which of the three holders is in use, and
// `len` may be smaller than the container it belongs to.
struct WriteData {
  WriteType kind;
  const uint8_t* ptr = nullptr;
  std::vector<uint8_t> seq;
  std::string str;
  int64_t len = 0;
};

const char* writeLocation(WriteType kind) {
  switch (kind) {
    case WriteType::Pointer:
      return "async.stream.write(pointer)";
    case WriteType::Sequence:
      return "async.stream.write(seq)";
    case WriteType::String:
      return "async.stream.write(string)";
  }
  return "async.stream.write";
}

// Moves the payload out of `d`, so it can be sent once only; `len` stays valid for the caller's
// check and byte count. The same holds for lowerWrite.
Future<int64_t, TransportErrors> transportWrite(const Rc<StreamTransport>& t, WriteData& d) {
  switch (d.kind) {
    case WriteType::Sequence:
      return write(t, std::move(d.seq), d.len);
    case WriteType::String:
      return write(t, std::move(d.str), d.len);
    default:
      return write(t, d.ptr, d.len);
  }
}

Future<void, StreamErrors> lowerWrite(const Rc<AsyncStreamWriter>& w, WriteData& d) {
  switch (d.kind) {
    case WriteType::Sequence:
      return write(w, std::move(d.seq), d.len);
    case WriteType::String:
      return write(w, std::move(d.str), d.len);
    default:
      return write(w, d.ptr, d.len);
  }
}

Future<void, StreamErrors> writeImpl(Rc<AsyncStreamWriter> wstream, WriteData d) {
  AsyncStreamWriter& w = *wstream;
  // The order decides which error a caller sees: a closed writer reports that it is closed, even
  // though a closed writer with a loop is also at its end. An empty write is a defect only on a
  // writer that could still accept bytes.
  if (closed(w)) raiseAsyncStreamUseClosedError();
  if (atEof(w)) raiseAsyncStreamWriteEOFError();
  if (d.len <= 0) raiseEmptyMessageDefect();
  if (w.writerLoop) {
    auto item = makeRc<WriteItem>();
    item->kind = d.kind;
    item->dataPtr = d.ptr;
    item->dataSeq = std::move(d.seq);
    item->dataStr = std::move(d.str);
    item->size = d.len;
    item->future = Future<void, StreamErrors>::init(writeLocation(d.kind));
    // The queue and this procedure share the item, so it stays valid for both whichever finishes
    // with it first.
    w.queue->push(item);
    co_await awaitFinished(item->future);
    if (item->future.cancelled()) {
      // Nobody started it: it never happened. Half taken: the loop finishes it
      // from a copy, so the byte stream stays whole and the caller's memory free.
      if (!w.queue->withdraw(item) && item->kind == WriteType::Pointer && item->size > 0) {
        // The rest is copied while kind and offset still describe the caller's memory, and only
        // then are they switched. If 4 of 10 bytes were taken, offset is 4 and size 6: six bytes
        // are copied, offset returns to 0 and size stays 6.
        item->dataSeq.assign(item->data(), item->data() + item->size);
        item->kind = WriteType::Sequence;
        item->offset = 0;
      }
      throw CancelledError();
    }
    if (item->future.failed()) std::rethrow_exception(item->future.error());
  } else if (w.wsource) {
    co_await lowerWrite(w.wsource, d);
  } else {
    int64_t n = 0;
    try {
      int64_t sent = co_await transportWrite(w.tsource, d);
      n = sent;
    } catch (const TransportError&) {
      throw newAsyncStreamWriteError(std::current_exception());
    }
    // A transport that accepted fewer bytes than asked counts as a failure, so a completed write
    // means the whole message was accepted.
    if (n != d.len) throw AsyncStreamIncompleteError();
  }
  // Reached only on success. A write handed to a lower stream is counted there as well, so each
  // layer keeps its own total.
  w.bytesCount += static_cast<uint64_t>(d.len);
}

// Cuts a requested length to what the container holds: for 10 bytes, 4 gives 4, 20 gives 10 and -1
// gives 10. An empty container gives 0, which writeImpl rejects.
int64_t lengthOf(size_t size, int64_t msglen) {
  auto n = static_cast<int64_t>(size);
  return msglen <= 0 ? n : std::min(msglen, n);
}

}  // namespace

Future<void, StreamErrors> write(Rc<AsyncStreamWriter> wstream, const void* pbytes,
                                 int64_t nbytes) {
  // The length is taken as given, since a bare address offers no size to check it against.
  WriteData d{WriteType::Pointer, static_cast<const uint8_t*>(pbytes), {}, {}, nbytes};
  return writeImpl(std::move(wstream), std::move(d));
}

Future<void, StreamErrors> write(Rc<AsyncStreamWriter> wstream, std::vector<uint8_t> sbytes,
                                 int64_t msglen) {
  // The length is worked out before the vector is moved into the record; afterwards its size would
  // no longer be that of the message.
  int64_t len = lengthOf(sbytes.size(), msglen);
  WriteData d{WriteType::Sequence, nullptr, std::move(sbytes), {}, len};
  return writeImpl(std::move(wstream), std::move(d));
}

Future<void, StreamErrors> write(Rc<AsyncStreamWriter> wstream, std::string sbytes,
                                 int64_t msglen) {
  int64_t len = lengthOf(sbytes.size(), msglen);
  WriteData d{WriteType::String, nullptr, {}, std::move(sbytes), len};
  return writeImpl(std::move(wstream), std::move(d));
}

}  // namespace ravo
