/*
 * Copies bytes from a lower reader into a reader's own buffer until a byte bound is used up or the
 * source ends, then settles whether that is a finish or an error. The init here stores the bound
 * and hands boundedReadLoop to the base init; the loop pulls with readUntilBoundary and pushes
 * with upload. Loop and helpers share the reader's state field, and leaving Running ends the loop.
 */
#include "dravent/streams/boundstream.h"

#include <algorithm>
#include <cstring>

namespace ravo {

namespace {

using SS = AsyncStreamState;

void stopWith(AsyncStreamReader& r, std::exception_ptr e) {
  if (r.state != SS::Running) return;
  r.state = SS::Error;
  r.error = std::move(e);
}

// With Equal, a source that ends after 4 of 10 bytes gives BoundedStreamIncompleteError; with
// LessOrEqual the same 4 bytes end as Finished.
void endShort(BoundedStreamReader& r) {
  if (r.cmpop == BoundCmp::Equal)
    stopWith(r, std::make_exception_ptr(
                    BoundedStreamIncompleteError("Stream boundary is not reached yet")));
  else if (r.state == SS::Running)
    r.state = SS::Finished;
}

// Waits until the source has a byte beyond the bound or has ended; true for a
// byte. Nothing is consumed.
Future<bool, StreamErrors> hasMore(Rc<AsyncStreamReader> source) {
  bool more = false;
  co_await readMessage(source, [&more](std::span<const uint8_t> view) {
    more = !view.empty();
    return std::pair<int64_t, bool>{0, true};
  });
  co_return more;
}

Future<void, Raises<>> boundedReadLoop(Rc<AsyncStreamReader> rs) {
  auto& r = static_cast<BoundedStreamReader&>(*rs);
  Rc<AsyncStreamReader> source = r.rsource;
  r.state = SS::Running;
  std::vector<uint8_t> chunk(r.buffer->backend.availSpace());
  while (r.state == SS::Running) {
    uint64_t window = chunk.size();
    // A read returns at most window bytes, so offset cannot pass the bound and the subtraction
    // cannot wrap. With a bound of 10 and 4 bytes delivered, window is 6.
    if (r.boundSize) window = std::min(*r.boundSize - r.offset, window);
    try {
      if (window == 0) {
        bool overflow = false;
        // Equal finishes here without touching the source again; LessOrEqual has to wait until the
        // source shows another byte or ends.
        if (r.cmpop == BoundCmp::LessOrEqual) {
          bool more = co_await hasMore(source);
          overflow = more;
        }
        if (overflow)
          stopWith(r,
                   std::make_exception_ptr(BoundedStreamOverflowError("Stream boundary exceeded")));
        else if (r.state == SS::Running)
          r.state = SS::Finished;
        break;
      }
      int64_t res = co_await readUntilBoundary(source, chunk.data(), static_cast<int64_t>(window));
      if (res == 0) {
        endShort(r);
      } else {
        r.offset += static_cast<uint64_t>(res);
        co_await upload(r.buffer, chunk.data(), res);
        // A source that failed raises its error on the next read; only a clean
        // end is a short body.
        bool failed = source->readerLoop && source->state == SS::Error;
        // A short read alone is normal, since readUntilBoundary returns whatever is ready; it
        // counts as the end only if the source is at its end too.
        if (static_cast<uint64_t>(res) < window && atEof(*source) && !failed) endShort(r);
      }
    } catch (const CancelledError&) {
      stopWith(r, std::make_exception_ptr(AsyncStreamUseClosedError()));
    } catch (const AsyncStreamError&) {
      stopWith(r, std::current_exception());
    }
  }
  if (r.state == SS::Finished) {
    auto wake = handOver(r.buffer);
    // Waiting through awaitFinished keeps a cancelled wake from throwing out of a loop declared to
    // raise nothing.
    co_await awaitFinished(wake);
  } else {
    r.buffer->forget();
  }
}

}  // namespace

Future<int64_t, StreamErrors> readUntilBoundary(Rc<AsyncStreamReader> rstream, void* pbytes,
                                                int64_t nbytes) {
  RAVO_ASSERT(pbytes != nullptr, "pbytes must not be nil");
  RAVO_ASSERT(nbytes >= 0, "nbytes must be non-negative value");
  if (closed(*rstream)) raiseAsyncStreamUseClosedError();
  if (nbytes == 0) co_return 0;
  size_t k = 0, cap = static_cast<size_t>(nbytes);
  auto* dst = static_cast<uint8_t*>(pbytes);
  // Returning true ends the read after one view, and n is what gets consumed: with 10 bytes ready
  // and nbytes 6, 6 are copied and 4 stay in the source.
  co_await readMessage(rstream, [&](std::span<const uint8_t> view) {
    size_t n = std::min(view.size(), cap - k);
    if (n > 0) std::memcpy(dst + k, view.data(), n);
    k += n;
    return std::pair<int64_t, bool>{static_cast<int64_t>(n), true};
  });
  co_return static_cast<int64_t>(k);
}

void init(const Rc<BoundedStreamReader>& child, Rc<AsyncStreamReader> rsource, uint64_t bound,
          BoundCmp comparison, int64_t bufferSize) {
  // Both fields must be set before the base init, which is given the loop that reads them.
  child->boundSize = bound;
  child->cmpop = comparison;
  init(Rc<AsyncStreamReader>(child), std::move(rsource), &boundedReadLoop, bufferSize);
}

Rc<BoundedStreamReader> newBoundedStreamReader(Rc<AsyncStreamReader> rsource, uint64_t bound,
                                               BoundCmp comparison, int64_t bufferSize) {
  auto r = makeRc<BoundedStreamReader>();
  init(r, std::move(rsource), bound, comparison, bufferSize);
  return r;
}

}  // namespace ravo
