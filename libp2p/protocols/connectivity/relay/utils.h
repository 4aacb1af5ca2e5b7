// What the relay's circuit paths share: the bare status answers of the hop
// protocol and of the older one, the byte pump that carries a circuit between its two ends, and
// `beforeDeadline`, which bounds one step of a circuit's set-up by a deadline
// the whole set-up shares (`DeadlineGuard` holds that deadline's timer).
//
// The pump runs one loop per direction, so a receiver that stops reading holds
// back only the bytes sent towards it, never the other direction. Each loop
// reads at most `BridgeChunk` bytes at a time and keeps at most `BridgeWrites`
// writes of them in flight, so a slow receiver slows its sender and the pump
// holds at most that many chunks and one more being read.
//
// Runs on the loop of the connections it is given; the caller keeps nothing
// alive for it.
#pragma once

#include <cstdint>

#include "dravent/asyncfutures.h"
#include "libp2p/protocols/connectivity/relay/messages.h"
#include "libp2p/stream/connection.h"

namespace ravo::relay {

inline constexpr int64_t BridgeChunk = 4096;
// 64 KiB, a secured connection's largest message.
inline constexpr size_t BridgeWrites = 16;

// Writes one length-prefixed `HopMessage` of type `Status` with `status` and
// nothing else.
Future<void, LPStreamErrors> sendHopStatus(Rc<Connection> conn, StatusV2 status);

// Writes one `RelayMessage` of type `Status` with `code`; a stream error is
// traced and swallowed.
Future<void, CancelOnly> sendStatus(Rc<Connection> conn, StatusV1 code);

// The first message of a stream of the older protocol, read with `limit`; for
// one that does not decode or names no type it answers `MalformedMessage` and
// gives none. A failed read is the caller's.
Future<Opt<RelayMessage>, Raises<CancelledError, LPError>> readV1Request(Rc<Connection> conn,
                                                                        int64_t limit);

// The bytes one `bridge` forwarded each way.
struct BridgeTotals {
  int64_t srcToDst = 0;
  int64_t dstToSrc = 0;
};

// Forwards bytes both ways until a read or a write on either side fails or
// either side ends, then stops the other direction; closing the connections
// is the caller's. Fails only by cancellation.
Future<BridgeTotals, CancelOnly> bridge(Rc<Connection> connSrc, Rc<Connection> connDst);

// Cancels a deadline's timer when its holder ends, whichever way.
struct DeadlineGuard {
  Future<void, CancelOnly> deadline;
  ~DeadlineGuard() {
    if (!deadline.finished()) cancelSoon(baseOf(deadline));
  }
};

// `fut`'s outcome, unless `deadline` completes first: `fut` is then cancelled
// and awaited, and the wait fails with `AsyncTimeoutError`. `deadline` is
// only watched, never cancelled.
template <class T, class E>
Future<T, WaitErrors<E>> beforeDeadline(Future<void, CancelOnly> deadline, Future<T, E> fut) {
  auto first = race(FutureBaseRef(fut), FutureBaseRef(deadline));
  co_await awaitFinished(first);
  if (!fut.finished()) {
    co_await cancelAndWait(fut);
    if (first.cancelled()) throw CancelledError();
    throw AsyncTimeoutError();
  }
  co_return co_await fut;
}

}  // namespace ravo::relay
