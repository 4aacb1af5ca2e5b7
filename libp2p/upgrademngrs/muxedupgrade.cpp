/*
 * Turns a raw connection into a running muxer in two negotiations: the inherited `secure` first,
 * then `mux` over the connection it returned. `mux` offers the registered codecs, looks the agreed
 * one up with `getMuxerByCodec` and starts the new muxer with the shared `streamHandler`. Streams
 * opened by the remote then go through `serveStream`, independently of the upgrader.
 */
#include "libp2p/upgrademngrs/muxedupgrade.h"

#include "foundation/quillspire/log.h"

namespace ravo {

RAVO_LOG_TOPICS("libp2p muxedupgrade");

namespace {

// The stream handler's work on one inbound stream; `ms` closes the stream
// whatever happens, and the remote's end is awaited afterwards.
Future<void, Raises<>> serveStream(Rc<MultistreamSelect> ms, Rc<Connection> conn) {
  {
    RAVO_LOG_TOPICS("");
    RAVO_TRACE("Starting stream handler", (conn, shortLog(conn)));
  }
  auto served = ms->handle(conn, false);
  // Waits without raising, so a protocol handler that failed still has its stream closed by the
  // next line.
  co_await awaitFinished(served);
  co_await conn->closeWithEOF();
  if (!served.cancelled()) {
    RAVO_LOG_TOPICS("");
    RAVO_TRACE("Stream handler done", (conn, shortLog(conn)));
  }
}

}  // namespace

// The handler captures `this->ms` because the parameter of the same name has already been moved
// into the base.
MuxedUpgrade::MuxedUpgrade(std::vector<MuxerProvider> muxers,
                           std::vector<Rc<Secure>> secureManagers, Rc<MultistreamSelect> ms)
    : Upgrade(std::move(ms), std::move(secureManagers)), muxers(std::move(muxers)) {
  // The handler keeps the negotiator, not the upgrader: muxers hold it, and the
  // upgrader does not need to outlive them.
  streamHandler = [ms = this->ms](Rc<Connection> conn) { return serveStream(ms, std::move(conn)); };
}

Future<Rc<Muxer>, UpgradeErrors> MuxedUpgrade::upgrade(Rc<Connection> conn, Opt<PeerId> peerId) {
  Rc<MuxedUpgrade> self(this);
  RAVO_TRACE("Upgrading connection", (conn, shortLog(conn)), (direction, conn->dir));
  auto sconn = co_await secure(conn, std::move(peerId));
  if (!sconn) throw UpgradeFailedError("unable to secure connection, stopping upgrade");
  auto muxer = co_await mux(sconn);
  // Checked before the closed state: when no muxer was agreed, this error is thrown and the
  // secured connection is left for the caller to close.
  if (!muxer) throw UpgradeFailedError("a muxer is required for outgoing connections");
  if (sconn->closed()) {
    co_await sconn->close();
    throw UpgradeFailedError("Connection closed or missing peer info, stopping upgrade");
  }
  RAVO_TRACE("Upgraded connection", (conn, shortLog(conn)), (sconn, shortLog(sconn)),
             (direction, conn->dir));
  co_return muxer;
}

Future<Rc<Muxer>, MultistreamErrors> MuxedUpgrade::mux(Rc<Connection> conn) {
  Rc<MuxedUpgrade> self(this);
  RAVO_TRACE("Muxing connection", (conn, shortLog(conn)));
  // Returns before anything is written to the connection; `upgrade` turns the null into its error.
  if (muxers.empty()) {
    RAVO_WARN("no muxers registered, skipping upgrade flow", (conn, shortLog(conn)));
    co_return nullptr;
  }
  std::vector<std::string> codecs;
  for (const auto& m : muxers) codecs.push_back(m.codec);
  std::string muxerName;
  // The direction is read from the connection passed in, here the secured one, so it has to carry
  // the same direction as the raw one for the two sides to take opposite roles.
  if (conn->dir == Direction::Out)
    muxerName = co_await MultistreamSelect::select(conn, codecs);
  else
    muxerName = co_await MultistreamSelect::handle(conn, codecs);

  auto provider = getMuxerByCodec(muxerName);
  if (provider.isErr()) {
    RAVO_DEBUG("no muxer available, early exit", (conn, shortLog(conn)), (muxerName, muxerName));
    co_return nullptr;
  }
  RAVO_TRACE("Found a muxer", (conn, shortLog(conn)), (muxerName, muxerName));
  auto muxer = provider.value().newMuxer(conn);
  // Set before `handle()` starts the read loop, so that the first stream the remote opens already
  // finds its handler.
  muxer->streamHandler = streamHandler;
  muxer->handler = muxer->handle();
  co_return muxer;
}

Opt<MuxerProvider> MuxedUpgrade::getMuxerByCodec(std::string_view muxerName) const {
  // Stops a negotiation without a result from matching a provider that was registered under such a
  // codec.
  if (muxerName.empty() || muxerName == "na") return none();
  // With duplicate codecs the earliest registered provider wins.
  for (const auto& m : muxers)
    if (m.codec == muxerName) return some(m);
  return none();
}

}  // namespace ravo
