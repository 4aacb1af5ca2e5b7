/*
 * Runs one mplex session over a shared connection. The read loop takes one frame at a time, finds
 * or creates the channel it names in one of two tables, and passes payload, half-close or reset on
 * to that channel. Local opens and the peer's New frames meet in `newStreamInternal`, which
 * registers the channel and starts the task that later removes it. Whether the session ends by
 * `close` or by the read loop stopping, one shared run of `closeWork`, kept in `closing_`, tears
 * it down.
 */
#include "libp2p/muxers/mplex/mplex.h"

#include <algorithm>
#include <utility>

#include "foundation/quillspire/log.h"
#include "libp2p/source_address.h"
#include "libp2p/utility.h"

namespace ravo {

RAVO_LOG_TOPICS("libp2p mplex");

Mplex::Mplex(Rc<Connection> conn, Duration inChannTimeout, Duration outChannTimeout,
             int64_t maxChannCount, Rc<MuxerRoom> room)
    : inChannTimeout(inChannTimeout),
      outChannTimeout(outChannTimeout),
      oid(genOid()),
      maxChannCount(maxChannCount) {
  connection = std::move(conn);
  // A private room keeps `account_` set in every session, so the code below uses it without a null
  // check.
  if (!room) room = makeRc<MuxerRoom>();
  account_ = room->open(sourceAddressOf(*connection), this);
}

Mplex::~Mplex() {
  account_->close();
}

// Compares `unread()` over both tables; on a tie the first channel met stays. With 300, 0 and 700
// bytes unread, the one with 700 is reset. False means that no channel holds unread bytes. The
// function cannot wait, so the reset goes on as a task in `tasks_`.
bool Mplex::shedLargest() {
  Rc<LPChannel> largest;
  for (bool table : {false, true})
    for (const auto& [id, ch] : channels[table])
      if (ch->unread() > 0 && (!largest || ch->unread() > largest->unread())) largest = ch;
  if (!largest) return false;
  RAVO_DEBUG("Resetting the channel holding the most unread bytes", (m, shortLog(this)),
             (channel, shortLog(largest.get())), (unread, largest->unread()));
  tasks_->add(largest->reset());
  return true;
}

Rc<LPChannel> Mplex::newStreamInternal(bool initiator, uint64_t chanId, std::string name,
                                       Duration timeout) {
  uint64_t id = chanId;
  // `chanId` is ignored for our own channels. The increment comes first, so the first id is 1.
  if (initiator) id = ++currentId;
  auto& table = channels[initiator];
  // Checked before anything is stored, so a taken id leaves the existing channel in place. For a
  // New frame the exception leaves `readMessages`, and `readLoop` then closes the session.
  if (table.contains(id)) throw newInvalidChannelIdError();
  auto ch = LPChannel::init(id, connection, initiator, std::move(name), timeout, tasks_);
  ch->peerId = connection->peerId;
  ch->observedAddr = connection->observedAddr;
  ch->viaRelay = connection->viaRelay;
  ch->localAddr = connection->localAddr;
  ch->transportDir = connection->transportDir;
  ch->closeWriteTimeout = closeWriteTimeout;
  ch->room = account_;
  RAVO_TRACE("Creating new channel", (m, shortLog(this)), (channel, shortLog(ch.get())), (id, id),
             (initiator, initiator), (name, ch->name));
  table[id] = ch;
  tasks_->add(cleanupChann(ch));
  return ch;
}

Future<void, Raises<>> Mplex::cleanupChann(Rc<LPChannel> chann) {
  Rc<Mplex> self(this);
  auto closed = chann->join();
  co_await awaitFinished(closed);
  // Cancelled while still waiting: the table needs no erase, since `closeWork` empties both tables
  // before it cancels these tasks.
  if (closed.cancelled()) {
    RAVO_WARN("Error cleaning up mplex channel", (m, shortLog(this)),
              (chann, shortLog(chann.get())), (description, errorMsg(closed.error())));
    co_return;
  }
  auto& table = channels[chann->initiator];
  auto it = table.find(chann->id);
  // Compares the channel as well as the id, so an entry that holds another channel under the same
  // id stays.
  if (it != table.end() && it->second == chann) table.erase(it);
  // The exchange leaves `admitted` at 0, so the room is given back once; our own channels have 0
  // here and give back nothing.
  if (chann->admitted > 0) account_->dropStream(std::exchange(chann->admitted, 0));
  RAVO_TRACE("cleaned up channel", (m, shortLog(this)), (chann, shortLog(chann.get())));
}

Future<void, Raises<>> Mplex::handleStream(Rc<LPChannel> chann) {
  Rc<Mplex> self(this);
  auto handled = streamHandler(chann);
  co_await awaitFinished(handled);
  // Cancelled by the muxer's close: the channel is reset by then.
  if (handled.cancelled()) co_return;
  RAVO_TRACE("finished handling stream", (m, shortLog(this)), (chann, shortLog(chann.get())));
  // A handler must close or reset the channel before its future finishes. `closed()` looks at this
  // side only, so the peer may still be sending.
  RAVO_ASSERT(chann->closed(), "connection not closed by handler!");
}

Future<Rc<Connection>, NewStreamErrors> Mplex::newStream(std::string, bool lazy) {
  Rc<Mplex> self(this);
  // The close ends the channels it finds; one made after it would stay open.
  if (isClosed) throw LPStreamClosedError();
  auto ch = newStreamInternal(true, 0, "", inChannTimeout);
  if (!lazy) co_await ch->open();
  co_return Rc<Connection>(ch);
}

// Returns a copy that holds references, so a caller can wait between elements while clean-ups
// erase from the tables.
std::vector<Rc<Connection>> Mplex::getStreams() {
  std::vector<Rc<Connection>> out;
  out.reserve(channels[false].size() + channels[true].size());
  for (bool table : {false, true})
    for (const auto& [id, ch] : channels[table]) out.emplace_back(ch);
  return out;
}

Future<void, Raises<CancelledError, LPStreamError, MuxerError>> Mplex::readMessages() {
  Rc<Mplex> self(this);
  while (!connection->atEof()) {
    RAVO_TRACE("waiting for data", (m, shortLog(this)));
    Msg msg = co_await readMsg(connection);
    // In mplex the odd frame types come from the side that did not open the channel, so an odd
    // type names a channel of ours. A data frame of type 1 is looked up in `channels[true]`, one
    // of type 2 in `channels[false]`.
    bool initiator = (static_cast<uint8_t>(msg.msgType) & 1) != 0;
    RAVO_TRACE("read message from connection", (m, shortLog(this)),
               (data, shortLog(ByteView(msg.data))), (id, msg.id), (initiator, initiator),
               (msgType, msg.msgType), (size, msg.data.size()));
    Rc<LPChannel> ch;
    if (msg.msgType != MessageType::New) {
      auto& table = channels[initiator];
      auto it = table.find(msg.id);
      // Frames for a channel already removed or refused can still be on their way, so an unknown
      // id is skipped and the session goes on.
      if (it == table.end()) {
        RAVO_TRACE("Channel not found, skipping", (m, shortLog(this)), (id, msg.id),
                   (initiator, initiator), (msgType, msg.msgType), (size, msg.data.size()));
        continue;
      }
      ch = it->second;
    } else {
      // The signed cast keeps a limit of 0 working: 0 > -1 refuses the first channel, where an
      // unsigned -1 would wrap to a huge limit. With a limit of 2, the third channel throws, which
      // ends the whole session.
      if (static_cast<int64_t>(channels[false].size()) > maxChannCount - 1) {
        RAVO_WARN("too many channels created by remote peer", (allowedMax, maxChannCount),
                  (m, shortLog(this)), (id, msg.id), (initiator, initiator), (msgType, msg.msgType),
                  (size, msg.data.size()));
        throw newTooManyChannels();
      }
      // The name is only logged: a short prefix of it is all that is kept.
      ByteView given(msg.data);
      std::string name = fromBytes(given.first(std::min(given.size(), MaxChannelNameBytes)));
      const int64_t admitted = MuxerStreamOverhead + static_cast<int64_t>(name.size());
      if (!account_->admitStream(admitted)) {
        RAVO_DEBUG("Refusing a channel of the peer: its address holds its share of streams",
                   (m, shortLog(this)), (id, msg.id));
        // Unlike the channel limit above, this refuses one stream and keeps the session. No
        // channel was registered, so later frames for this id are skipped as unknown.
        co_await writeMsg(connection, msg.id, MessageType::ResetIn);
        continue;
      }
      ch = newStreamInternal(false, msg.id, std::move(name), outChannTimeout);
      // Nothing suspends between the creation and this line, so the clean-up task cannot finish
      // before the amount is recorded.
      ch->admitted = admitted;
    }
    RAVO_TRACE("Processing channel message", (m, shortLog(this)), (channel, shortLog(ch.get())),
               (data, shortLog(ByteView(msg.data))), (id, msg.id), (initiator, initiator),
               (msgType, msg.msgType), (size, msg.data.size()));
    switch (msg.msgType) {
      case MessageType::New:
        RAVO_TRACE("created channel", (m, shortLog(this)), (channel, shortLog(ch.get())),
                   (id, msg.id), (initiator, initiator), (msgType, msg.msgType),
                   (size, msg.data.size()));
        if (streamHandler) handlers_.add(handleStream(ch));
        break;
      case MessageType::MsgIn:
      case MessageType::MsgOut: {
        size_t len = msg.data.size();
        // An oversized payload ends the session, not just its channel: the exception leaves the
        // loop. An empty payload passes.
        if (static_cast<int64_t>(len) > MaxPayloadSize) {
          RAVO_WARN("attempting to send a packet larger than allowed", (allowed, MaxPayloadSize),
                    (channel, shortLog(ch.get())), (id, msg.id), (initiator, initiator),
                    (msgType, msg.msgType), (size, len));
          throw LPStreamLimitError();
        }
        RAVO_TRACE("pushing data to channel", (m, shortLog(this)), (channel, shortLog(ch.get())),
                   (len, len), (id, msg.id), (initiator, initiator), (msgType, msg.msgType),
                   (size, len));
        auto pushed = ch->pushData(std::move(msg.data));
        co_await awaitFinished(pushed);
        if (pushed.cancelled()) throw CancelledError();
        if (pushed.failed()) {
          // Rethrown to sort by type: a closed channel costs only this payload, while any other
          // error leaves the loop and ends the session.
          try {
            std::rethrow_exception(pushed.error());
          } catch (const LPStreamClosedError& e) {
            RAVO_TRACE("pushing data to channel failed", (m, shortLog(this)),
                       (channel, shortLog(ch.get())), (len, len), (description, e.msg()),
                       (id, msg.id), (initiator, initiator), (msgType, msg.msgType), (size, len));
          }
          break;
        }
        RAVO_TRACE("pushed data to channel", (m, shortLog(this)), (channel, shortLog(ch.get())),
                   (len, len), (id, msg.id), (initiator, initiator), (msgType, msg.msgType),
                   (size, len));
        break;
      }
      case MessageType::CloseIn:
      case MessageType::CloseOut:
        co_await ch->pushEof();
        break;
      case MessageType::ResetIn:
      case MessageType::ResetOut:
        // Must be set before `reset()` runs, so that the channel can tell a reset by the peer from
        // a local one.
        ch->remoteReset = true;
        co_await ch->reset();
        break;
    }
  }
}

Future<void, Raises<>> Mplex::readLoop() {
  Rc<Mplex> self(this);
  RAVO_TRACE("Starting mplex handler", (m, shortLog(this)));
  auto frames = readMessages();
  // Waits without throwing, so that end of input, failure and cancellation all reach the close
  // below.
  co_await awaitFinished(frames);
  if (frames.cancelled()) {
    RAVO_DEBUG("Unexpected cancellation in mplex handler", (m, shortLog(this)));
  } else if (frames.failed()) {
    try {
      std::rethrow_exception(frames.error());
    } catch (const LPStreamEOFError& e) {
      RAVO_TRACE("Stream EOF", (m, shortLog(this)), (description, e.msg()));
    } catch (const LPStreamError& e) {
      RAVO_DEBUG("Unexpected stream exception in mplex read loop", (m, shortLog(this)),
                 (description, e.msg()));
    } catch (const MuxerError& e) {
      RAVO_DEBUG("Unexpected muxer exception in mplex read loop", (m, shortLog(this)),
                 (description, e.msg()));
    }
  }
  if (!closing_) closing_ = closeWork();
  // The close is shared with callers of `close`, so cancelling this loop must not cancel it.
  auto closed = noCancel(closing_);
  co_await closed;
  RAVO_TRACE("Stopped mplex handler", (m, shortLog(this)));
}

Future<void, Raises<>> Mplex::handle() {
  // A second loop would take frames from the same connection and split the stream between the two.
  RAVO_ASSERT(!loop_, "Mplex.handle started twice");
  loop_ = readLoop();
  return loop_;
}

Future<void, Raises<>> Mplex::closeWork() {
  Rc<Mplex> self(this);
  // Set before the first wait, so `newStream` refuses from here on.
  isClosed = true;
  RAVO_TRACE("Closing mplex", (m, shortLog(this)));
  // Channels close while the connection is still up, so that their Close frames can go out.
  for (const auto& ch : getStreams()) co_await static_cast<LPChannel&>(*ch).close();
  co_await connection->close();
  // The list is taken again because the read loop may have added channels of the peer during the
  // waits above. The reset also ends channels that the half-close left waiting for the peer.
  for (const auto& ch : getStreams()) co_await static_cast<LPChannel&>(*ch).reset();
  channels[false].clear();
  channels[true].clear();
  co_await tasks_->cancelAndWaitAll();
  handlers_.cancelAll();
  // Comes after the wait for `tasks_`, since a clean-up may still give room back through the
  // account.
  account_->close();
  RAVO_TRACE("Closed mplex", (m, shortLog(this)));
}

Future<void, Raises<>> Mplex::close() {
  Rc<Mplex> self(this);
  if (closing_) {
    RAVO_TRACE("Already closed", (m, shortLog(this)));
  } else {
    closing_ = closeWork();
  }
  auto closed = noCancel(closing_);
  co_await closed;
  // The loop is waited for here and not in `closeWork`: the loop itself waits for `closing_`, so
  // the two would block each other.
  if (loop_ && !loop_.finished()) co_await cancelAndWait(loop_);
}

}  // namespace ravo
