/*
 * Negotiates a protocol id over length-prefixed lines, as dialer or listener, and on the listening
 * side also serves the stream afterwards. The static `select` and `handle` share the two message
 * helpers and keep no state beyond `conn->protocol`. The member `handle` flattens the
 * registrations into lists, lets the static one agree on an id, then searches `handlers` again for
 * the registration that takes it. The per-peer counts in each holder are the state that concurrent
 * streams share. `start` and `stop` run the mounted protocols as a group.
 */
#include "libp2p/multistream.h"

#include <algorithm>

#include "foundation/quillspire/log.h"

namespace ravo {

RAVO_LOG_TOPICS("libp2p multistream");

namespace {

constexpr std::string_view kNa = "na";
constexpr std::string_view kLs = "ls";

std::string connText(const Rc<Connection>& conn) {
  return shortLog(static_cast<const Connection*>(conn.get()));
}

// Not a coroutine: the text is copied into its own buffer before the call returns, so the caller's
// view need not outlive the write. "na" leaves as a payload of 3 bytes.
Future<void, LPStreamErrors> writeMessage(const Rc<Connection>& conn, std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  return conn->writeLp(Bytes(line.begin(), line.end()));
}

// One negotiation message, its line feed removed.
Future<std::string, MultistreamErrors> readMessage(Rc<Connection> conn) {
  // The limit counts the line feed, so the longest id that fits is 1023 bytes.
  Bytes data = co_await conn->readLp(MsMaxMessageSize);
  // Emptiness is tested first because `back()` on an empty buffer is undefined. A lone line feed
  // passes and yields "".
  if (data.empty() || data.back() != '\n')
    throw MultiStreamError("MultistreamSelect failed, malformed message");
  co_return std::string(data.begin(), data.end() - 1);
}

bool accepts(const std::vector<std::string>& protos, const std::vector<Matcher>& matchers,
             const std::string& ms) {
  // Exact ids are tried first; matchers are asked only about an id that no list contains.
  if (std::find(protos.begin(), protos.end(), ms) != protos.end()) return true;
  return std::any_of(matchers.begin(), matchers.end(), [&](const Matcher& m) { return m(ms); });
}

}  // namespace

void MultistreamSelect::addHandler(std::vector<std::string> codecs, Rc<LPProtocol> protocol,
                                   Matcher matcher) {
  // Traced before the moves below take the contents of `codecs`.
  RAVO_TRACE("registering protocols", (protos, codecs));
  auto holder = makeRc<HandlerHolder>();
  holder->protos = std::move(codecs);
  holder->protocol = std::move(protocol);
  holder->match = std::move(matcher);
  handlers.push_back(std::move(holder));
}

Future<std::string, MultistreamErrors> MultistreamSelect::select(Rc<Connection> conn,
                                                                 std::vector<std::string> protos) {
  RAVO_TRACE("initiating handshake", (conn, connText(conn)), (codec, MSCodec));
  co_await writeMessage(conn, MSCodec);
  if (!protos.empty()) {
    RAVO_TRACE("selecting proto", (conn, connText(conn)), (proto, protos[0]));
    co_await writeMessage(conn, protos[0]);
  }
  std::string header = co_await readMessage(conn);
  // Failure leaves the connection open; closing it is up to the caller.
  if (header != MSCodec) {
    RAVO_NOTICE("handshake failed", (conn, connText(conn)), (codec, header));
    throw MultiStreamError("MultistreamSelect handshake failed");
  }
  RAVO_TRACE("multistream handshake success", (conn, connText(conn)));
  // Must come before the reads below, which index `protos[0]` and wait for a reply to a proposal
  // that was not sent.
  if (protos.empty()) co_return std::string(MSCodec);

  std::string reply = co_await readMessage(conn);
  RAVO_TRACE("reading first requested proto", (conn, connText(conn)));
  // Any reply other than the id itself counts as a refusal; "na" is not looked for.
  if (reply == protos[0]) {
    RAVO_TRACE("successfully selected ", (conn, connText(conn)), (proto, protos[0]));
    conn->protocol = protos[0];
    co_return protos[0];
  }
  if (protos.size() > 1) {
    // The first id already went out with the header. For {a, b, c} this leaves {b, c}, each sent
    // only once the previous one was refused.
    std::vector<std::string> rest(protos.begin() + 1, protos.end());
    RAVO_TRACE("selecting one of several protos", (conn, connText(conn)), (protos, rest));
    for (const std::string& p : rest) {
      RAVO_TRACE("selecting proto", (conn, connText(conn)), (proto, p));
      co_await writeMessage(conn, p);
      std::string answer = co_await readMessage(conn);
      if (answer == p) {
        RAVO_TRACE("selected protocol", (conn, connText(conn)), (protocol, p));
        conn->protocol = p;
        co_return p;
      }
    }
  }
  co_return std::string();
}

Future<bool, MultistreamErrors> MultistreamSelect::select(Rc<Connection> conn, std::string proto) {
  std::vector<std::string> protos;
  if (!proto.empty()) protos.push_back(proto);
  std::string agreed = co_await select(conn, std::move(protos));
  // An empty `proto` gives an empty list, for which the other overload returns the header id. A
  // refusal returns "", which can't equal a non-empty `proto`.
  co_return proto.empty() ? agreed == MSCodec : agreed == proto;
}

Future<std::string, MultistreamErrors> MultistreamSelect::handle(Rc<Connection> conn,
                                                                 std::vector<std::string> protos,
                                                                 std::vector<Matcher> matchers,
                                                                 bool active) {
  RAVO_TRACE("Starting multistream negotiation", (conn, connText(conn)), (handshaked, active));
  bool handshaked = active;
  while (!conn->atEof()) {
    std::string ms = co_await readMessage(conn);
    // Before the header has been seen nothing else is answered, not even "ls".
    if (!handshaked && ms != MSCodec) {
      RAVO_DEBUG("expected handshake message", (conn, connText(conn)), (instead, ms));
      throw MultiStreamError("MultistreamSelect handling failed, invalid first message");
    }
    RAVO_TRACE("handle: got request", (conn, connText(conn)), (ms, ms));
    // Refused before the matchers can see it, so a returned "" can only mean that the stream
    // ended.
    if (ms.empty()) {
      RAVO_TRACE("handle: invalid proto", (conn, connText(conn)));
      co_await writeMessage(conn, kNa);
    } else if (ms == kLs) {
      RAVO_TRACE("handle: listing protos", (conn, connText(conn)));
      std::string listing;
      // For "/a" and "/b" the text becomes "/a\n/b" once the last line feed is dropped; with no
      // ids the message is a lone line feed.
      for (const auto& p : protos) listing += p + "\n";
      if (!listing.empty()) listing.pop_back();  // the message's own line feed ends the last id
      co_await writeMessage(conn, listing);
    } else if (ms == MSCodec) {
      // The header is echoed once. With `active` set, even the first one received here is answered
      // "na".
      if (!handshaked) {
        co_await writeMessage(conn, MSCodec);
        handshaked = true;
      } else {
        RAVO_TRACE("handle: sending `na` for duplicate handshake while handshaked",
                   (conn, connText(conn)));
        co_await writeMessage(conn, kNa);
      }
    } else if (accepts(protos, matchers, ms)) {
      RAVO_TRACE("found handler", (conn, connText(conn)), (protocol, ms));
      co_await writeMessage(conn, ms);
      // Set only after the echo was written, so a failed write leaves the field as it was.
      conn->protocol = ms;
      co_return ms;
    } else {
      RAVO_TRACE("no handlers", (conn, connText(conn)), (protocol, ms));
      co_await writeMessage(conn, kNa);
    }
  }
  co_return std::string();
}

Future<void, CancelOnly> MultistreamSelect::handle(Rc<Connection> conn, bool active) {
  // Keeps this object alive across the waits below.
  Rc<MultistreamSelect> self(this);
  RAVO_TRACE("Starting multistream handler", (conn, connText(conn)), (handshaked, active));
  std::vector<std::string> protos;
  std::vector<Matcher> matchers;
  for (const auto& h : handlers) {
    protos.insert(protos.end(), h->protos.begin(), h->protos.end());
    if (h->match) matchers.push_back(h->match);
  }
  std::exception_ptr error;
  bool cancelled = false;
  bool stopped = false;  // ended without serving: an error or no handler

  auto negotiation = handle(conn, protos, matchers, active);
  // The outcome is inspected instead of rethrown, so that a failed negotiation still reaches the
  // close below.
  co_await awaitFinished(negotiation);
  if (negotiation.cancelled()) {
    cancelled = true;
  } else if (negotiation.failed()) {
    error = negotiation.error();
  } else {
    const std::string ms = negotiation.value();
    Rc<HandlerHolder> holder;
    for (const auto& h : handlers) {
      // Matcher and list are tested together per registration, so an earlier registration's
      // matcher wins over a later one's exact id.
      if ((h->match && h->match(ms)) ||
          std::find(h->protos.begin(), h->protos.end(), ms) != h->protos.end()) {
        holder = h;
        break;
      }
    }
    if (!holder) {
      RAVO_DEBUG("no handlers", (conn, connText(conn)), (ms, ms));
      stopped = true;
    } else {
      RAVO_TRACE("found handler", (conn, connText(conn)), (protocol, ms));
      const int64_t limit = holder->protocol->maxIncomingStreams();
      const PeerId peer = conn->peerId;
      auto it = holder->openedStreams.find(peer);
      // Looked up with `find` so that a refused peer leaves no zero entry behind. With a limit of
      // 2, a peer with 2 open streams is refused and its stream just closed.
      if ((it == holder->openedStreams.end() ? 0 : it->second) >= limit) {
        RAVO_DEBUG("Max streams for protocol reached, blocking new stream", (conn, connText(conn)),
                   (protocol, ms), (maxIncomingStreams, limit));
      } else {
        // Nothing suspends between the test and this increment, so two streams on the same loop
        // can't both take the last place.
        ++holder->openedStreams[peer];
        RAVO_ASSERT(holder->protocol->handlerImpl,
                    "multistream: a registered protocol has no handler");
        auto served = holder->protocol->handlerImpl(conn, ms);
        co_await awaitFinished(served);
        // Runs however the handler ended, or the place would be lost for good. The key is looked
        // up afresh because other streams may have changed the map during the wait, making `it`
        // stale.
        if (--holder->openedStreams[peer] <= 0) holder->openedStreams.erase(peer);
        if (served.cancelled())
          cancelled = true;
        else if (served.failed())
          error = served.error();
      }
    }
  }
  if (error) {
    RAVO_TRACE("Exception in multistream", (conn, connText(conn)), (description, errorMsg(error)));
    stopped = true;
  }
  co_await conn->close();
  if (cancelled) throw CancelledError();
  if (stopped) RAVO_TRACE("Stopped multistream handler", (conn, connText(conn)));
}

Future<void, CancelOnly> MultistreamSelect::start() {
  Rc<MultistreamSelect> self(this);
  std::vector<Future<void, CancelOnly>> starts;
  std::vector<FutureBaseRef> all;
  for (const auto& h : handlers) {
    // `starts[i]` belongs to `handlers[i]`; the rollback relies on this pairing.
    starts.push_back(h->protocol->start());
    all.push_back(starts.back());
  }
  auto finished = allFutures(all);
  co_await awaitFinished(finished);
  bool cancelled = finished.cancelled() ||
                   std::any_of(starts.begin(), starts.end(),
                               [](const Future<void, CancelOnly>& f) { return f.cancelled(); });
  if (!cancelled) co_return;

  RAVO_ASSERT(handlers.size() == starts.size(), "Handlers modified while starting");
  std::vector<FutureBaseRef> rollback;
  for (size_t i = 0; i < starts.size(); ++i) {
    // A start that itself ended cancelled needs neither step. With one completed, one running and
    // one cancelled, the rollback holds two futures: a stop and a cancel.
    if (!starts[i].finished())
      rollback.push_back(cancelAndWait(starts[i]));
    else if (starts[i].completed())
      rollback.push_back(handlers[i]->protocol->stop());
  }
  // Shielded so that a further cancellation can't leave the protocols half rolled back.
  auto rolledBack = noCancel(allFutures(rollback));
  co_await rolledBack;
  throw CancelledError();
}

Future<void, Raises<>> MultistreamSelect::stop() {
  Rc<MultistreamSelect> self(this);
  std::vector<FutureBaseRef> stops;
  for (const auto& h : handlers) stops.push_back(h->protocol->stop());
  auto stopped = noCancel(allFutures(stops));
  co_await stopped;
}

}  // namespace ravo
