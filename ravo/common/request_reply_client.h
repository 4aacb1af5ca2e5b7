// The requesting side of the request–reply exchange the light clients run on
// a stream they opened (store queries of both versions, lightpush of both
// versions, filter subscriptions): one length-prefixed request, one reply of
// at most the client's bound, the close.
//
// A service that takes the request and then sends its reply a byte now and
// then, or never, or grants no window for the request, would hold the stream
// and the caller for good: the connection's idle timeout would not end such a
// stream, since each byte restarts it. So the whole exchange (the write, the
// read and the close after them) runs by one deadline. Past it the stream is
// reset, which frees it on both sides at once (a half-close would leave its
// end to the peer, and the muxer would keep it until then), and the exchange
// ends with `AsyncTimeoutError` ("Timeout exceeded!"). A caller that gives up
// first (its own time limit) gets its cancellation, our end sent and the
// peer's not awaited. A reply read in time stands, even when the peer then
// does not end its side by the deadline.
//
// Each client counts a time-out in its own failure metric and logs it once per
// peer; `ReplyTimeouts` does both the same way for all of them.
//
// Runs on the loop of the stream it is given; the caller keeps nothing alive
// for it.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <utility>

#include "dravent/futures.h"
#include "dravent/timer.h"
#include "foundation/bytes.h"
#include "foundation/metrics.h"
#include "foundation/once_per_peer.h"
#include "foundation/results.h"
#include "libp2p/peerid.h"
#include "libp2p/stream/connection.h"

namespace ravo {

// A service answers one request from what it holds (a page of its archive, a
// validated message, a subscription): half a minute is ample for it, and is as
// long as a service that answers nothing holds a client's stream.
inline constexpr Duration DefaultClientReplyTimeout = seconds(30);

// Where an exchange stopped short.
enum class ExchangeStep : uint8_t { Write, Read };

struct ExchangeFailure {
  // The step that failed, or was running at the deadline.
  ExchangeStep step = ExchangeStep::Write;
  // The step's own error, or `AsyncTimeoutError` at the deadline.
  std::exception_ptr error;
  bool timedOut() const;
};

using ExchangeResult = Result<Bytes, ExchangeFailure>;

// Writes `request` length-prefixed on `conn`, reads one reply frame of at most
// `maxReply` bytes, and closes the stream, all within `limit` from the call:
// the reply, or where and why the exchange stopped. Fails only when cancelled.
// The stream is ended on every path before the future ends.
Future<ExchangeResult, Raises<CancelledError>> exchangeRequest(Rc<Connection> conn, Bytes request,
                                                               int64_t maxReply, Duration limit);

// What a client does with an exchange past its deadline: one more in its
// failure counter (the light protocols' counters are all labelled "type"),
// and a line at Info the first time a peer does it, never once per request.
class ReplyTimeouts {
 public:
  // `type` is the counter's label for a time-out; `codec` names the protocol
  // in the log line.
  ReplyTimeouts(Counter& counter, std::string type, std::string codec)
      : counter_(counter), type_(std::move(type)), codec_(std::move(codec)) {}

  void note(const PeerId& peer, Duration limit);

 private:
  Counter& counter_;
  std::string type_;
  std::string codec_;
  OncePerPeer logged_;
};

}  // namespace ravo
