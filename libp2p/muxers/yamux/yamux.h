// Yamux ("/yamux/1.0.0"): many streams over one secured connection.
//
// - The frame header: 12 bytes (version, type, flags, stream id, length), its
//   codec, and `YamuxError`, the error of every yamux protocol violation.
// - `YamuxChannel`: one stream. It owns the per-stream half of the protocol:
//   the receive window and the window updates it sends, the send window and
//   the send queue that its send loop packs into Data frames, half-close with
//   Fin and reset with Rst.
// - `Yamux`: the session. Its read loop decodes every frame and dispatches it
//   (new streams, data, window updates, Fin, Rst, ping, go-away); it opens
//   outbound streams, enforces the stream limit and each stream's receive
//   window, and closes everything when the connection ends. It takes what the
//   connection has received a message at a time (`readInto`), parses headers
//   from it and hands a frame's payload to its stream piece by piece as it
//   arrives, so a reader can use the start of a large frame before its end
//   is in, and a secured connection's decrypted buffers move on uncopied.
//
// What the streams hold of the peer's bytes (received payload not yet read,
// and a fixed cost for each stream the peer opened) is counted in the
// switch's `MuxerRoom`, under the connection's source address: a window is
// the peer's to fill before anyone reads, and a connection has many streams.
// A Syn past the address's share of streams is refused with Rst, and the room
// resets the stream holding the most when the connection, its address or the
// whole hold too much.
//
// Every frame is handed to the connection in one write call (`writeParts`:
// the header and the pieces of the writes it carries, which a secured
// connection encrypts straight from the writers' bytes), so frames written by
// different tasks never interleave as long as the connection keeps calls whole
// (the secured connection does).
//
// Both sides start every stream assuming a window of 256000 bytes, whatever
// they configure; a larger configured window is announced by the opening
// window update. Peers that assume 262144 bytes instead may send up to that
// many bytes before their first update, which is accepted.
//
// Sessions and channels belong to the loop of the thread that made them (the
// node's thread) and are shared by reference count. Every task they start (the
// read loop, the send loops, the channel clean-ups, the inbound-stream
// handlers) holds a reference to its object; the session's `close` cancels the
// send loops, clean-ups and read loop and waits for them, and cancels the
// stream handlers (which may themselves be waiting for the close).
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "dravent/asyncsync.h"
#include "dravent/transports/common.h"
#include "foundation/bytes.h"
#include "foundation/enums.h"
#include "foundation/lru.h"
#include "libp2p/muxers/muxer.h"
#include "libp2p/muxers/muxer_room.h"
#include "libp2p/stream/connection.h"
#include "libp2p/utils/zeroqueue.h"

namespace ravo {

inline constexpr std::string_view YamuxCodec = "/yamux/1.0.0";

RAVO_ERROR_CLASS(YamuxError, MuxerError);

enum class MsgType : uint8_t { Data = 0, WindowUpdate = 1, Ping = 2, GoAway = 3 };
RAVO_ENUM_NAMES(MsgType, Data, WindowUpdate, Ping, GoAway)

// The bit of a flag in the set is its wire bit: Syn 0x1, Ack 0x2, Fin 0x4, Rst 0x8.
enum class MsgFlags : uint8_t { Syn = 0, Ack = 1, Fin = 2, Rst = 3 };
RAVO_ENUM_NAMES(MsgFlags, Syn, Ack, Fin, Rst)

// Carried in the length field of a GoAway frame.
enum class GoAwayStatus : uint32_t { NormalTermination = 0, ProtocolError = 1, InternalError = 2 };
RAVO_ENUM_NAMES(GoAwayStatus, NormalTermination, ProtocolError, InternalError)

inline constexpr size_t YamuxHeaderSize = 12;

struct YamuxHeader {
  uint8_t version = 0;
  MsgType msgType = MsgType::Data;
  EnumSet<MsgFlags> flags;
  uint32_t streamId = 0;
  // Data: payload bytes; WindowUpdate: the window increment; Ping: the opaque
  // value; GoAway: the `GoAwayStatus`.
  uint32_t length = 0;

  // The headers this side sends, all of version 0.
  static YamuxHeader data(uint32_t streamId, uint32_t length, EnumSet<MsgFlags> flags = {});
  static YamuxHeader windowUpdate(uint32_t streamId, uint32_t delta, EnumSet<MsgFlags> flags = {});
  static YamuxHeader ping(MsgFlags flag, uint32_t value);
  static YamuxHeader goAway(GoAwayStatus status);

  friend bool operator==(const YamuxHeader&, const YamuxHeader&) = default;
};

// The wire form, big-endian fields.
std::array<uint8_t, YamuxHeaderSize> encode(const YamuxHeader& header);
// Decodes a received header (12 bytes); any version byte is accepted. A type above
// 3 or a flag bit above 0x8 is `YamuxError` "Wrong header".
YamuxHeader decodeHeader(ByteView bytes);

// "{Data, {Syn, Fin}, streamId: 3, length: 10}".
std::string toString(const YamuxHeader& header);
inline std::string logForm(const YamuxHeader& header) {
  return toString(header);
}

// Reads and decodes the next header.
Future<YamuxHeader, Raises<CancelledError, LPStreamError, YamuxError>> readHeader(
    Rc<Connection> conn);
// Writes one header as one 12-byte write (frames without payload).
Future<void, LPStreamErrors> write(Rc<Connection> conn, YamuxHeader header);

// The window each side assumes at the start of a stream.
inline constexpr int64_t YamuxDefaultWindow = 256000;
// How much more a peer that starts from 256 KiB may send than we granted.
inline constexpr int64_t YamuxPeerWindowSlack = 262144 - YamuxDefaultWindow;

// Where a stream stands. Its two halves end independently (our Fin, the
// peer's Fin) until both have (`Closed`); a reset, by either side or by the
// session's close, ends both at once for good.
enum class YamuxStreamState : uint8_t {
  Open,
  // This side will write no more: its Fin has gone out or rides on the last
  // queued frame.
  LocalEndSent,
  // The peer will send no more.
  RemoteEndSeen,
  Closed,
  Reset,
};
RAVO_ENUM_NAMES(YamuxStreamState, Open, LocalEndSent, RemoteEndSeen, Closed, Reset)

// What moves a stream from one state to the next.
enum class YamuxStreamEvent : uint8_t { LocalEnd, RemoteEnd, Reset };
RAVO_ENUM_NAMES(YamuxStreamEvent, LocalEnd, RemoteEnd, Reset)

// The state after `event`; an event that does not apply leaves it as it is.
YamuxStreamState next(YamuxStreamState state, YamuxStreamEvent event);

class YamuxChannel : public Connection {
 public:
  // One `write` call not yet completely framed: its own bytes, or a frame it
  // shares with other streams (`writeFrame`), which it keeps instead of a copy.
  struct ToSend {
    Bytes data;
    int64_t sent = 0;  // bytes of `bytes()` already framed
    Future<void, LPStreamErrors> fut;
    Rc<LpFrame> frame;
    ByteView bytes() const { return frame ? frame->wire() : ByteView(data); }
  };

  // The stream id written into every frame of the channel.
  uint32_t id = 0;
  // Bytes the peer may still send before it needs a window update (it may go
  // below 0 by at most `YamuxPeerWindowSlack`).
  int64_t recvWindow = YamuxDefaultWindow;
  // Bytes this side may still send.
  int64_t sendWindow = YamuxDefaultWindow;
  // The receive window this side wants to keep open.
  int64_t maxRecvWindow = YamuxDefaultWindow;
  // Limit on unsent data queued while the send window is empty.
  int64_t maxSendQueueSize = 0;
  // The session's connection; every frame goes there.
  Rc<Connection> conn;
  // The session's `closeWriteTimeout`, for this stream's Fin, Rst and the
  // window updates its reader waits for.
  Duration closeWriteTimeout = MuxerCloseWriteTimeout;
  // This side opened the stream.
  bool isSrc = false;
  std::deque<ToSend> sendQueue;
  // Received payload not yet read, counted in `room`.
  ZeroQueue recvQueue;
  // The session's room account; none outside a session. The bytes stay
  // counted until they are read, dropped or go with the stream: a stream that
  // has ended both ways leaves the session but keeps its unread bytes for its
  // reader.
  Rc<MuxerRoom::Account> room;
  // For a stream the peer opened, the fixed cost its admission counted in
  // `room`, given back when the session forgets it.
  int64_t admitted = 0;

  ~YamuxChannel() override;

  YamuxStreamState state() const { return state_; }
  bool isReset() const { return state_ == YamuxStreamState::Reset; }
  // The reset came from the peer or from a failed send.
  bool remoteReset() const { return isReset() && resetByPeer_; }
  // This side will write no more.
  bool closedLocally() const;
  // The peer will send no more.
  bool closedRemotely() const;
  // The opening window update has been sent.
  bool opened() const { return opened_; }

  // Copies at most `nbytes` received bytes; 0 once at the end of the stream.
  Future<int64_t, LPStreamErrors> readOnce(uint8_t* pbytes, int64_t nbytes) override;
  // Runs `readOnce`'s steps in its own procedure, so that a reader of a whole
  // message is woken by the payload's arrival itself.
  Future<void, LPStreamErrors> readExactlyLoop(uint8_t* pbytes, int64_t nbytes,
                                               bool partway) override;
  // Queues the bytes; completes when the frame carrying their last byte has
  // been written to the connection. Never waits for window space itself.
  Future<void, LPStreamErrors> write(Bytes msg) override;
  // `write` of the frame's bytes, queued by reference.
  Future<void, LPStreamErrors> writeFrame(const Rc<LpFrame>& frame) override;
  // The local half-close (Fin); runs once, through `close`.
  Future<void, Raises<>> closeImpl() override;
  Rc<Connection> getWrapped() override { return conn; }

  // What the session calls.
  // Sends the opening window update (Syn for our streams, Ack for the peer's).
  Future<void, LPStreamErrors> open();
  // The payload of one Data frame; the session has checked it against the window.
  Future<void, LPStreamErrors> gotDataFromRemote(Bytes data);
  // Part of a Data frame's payload, the first `n` bytes of `from`, taken as it
  // arrives (the frame was checked against the window); dropped on a reset
  // stream, which only counts them against its credit.
  void takePayload(ZeroQueue& from, int64_t n);
  // The window update to send now (0 for none): once the reader has consumed
  // half the window, what brings the credit back to `maxRecvWindow`.
  int64_t windowUpdateDue() const;
  // Sends the update that is due, if any.
  Future<void, LPStreamErrors> updateRecvWindow();
  // A WindowUpdate: more send window, and the send loop restarted.
  void increaseSendWindow(uint32_t delta);
  // The peer sent Fin.
  Future<void, Raises<>> remoteClosed();
  // Resets the stream; `isLocal` false: the peer sent Rst (or a send failed).
  Future<void, Raises<>> reset(bool isLocal = false);
  // The session is closing: the stream is reset without a frame and finished.
  Future<void, Raises<>> sessionClosed();
  // Empties both queues; every pending write fails with `LPStreamEOFError`
  // (its data will not be sent).
  void clearQueues();
  // The running send loop, if any.
  const Future<void, Raises<>>& sendLoopFuture() const { return sendLoopFut_; }

 private:
  friend class Yamux;

  void advance(YamuxStreamEvent event);
  // Wakes every reader waiting in `readOnce`.
  void wakeReader();
  // A wait of a reader in `readOnce`, until `wakeReader`.
  Future<void, CancelOnly> readable();
  // `readOnce`'s checks before it looks for bytes.
  void checkReadable() const;
  // Starts the send loop unless one is running.
  void startSendLoop();
  Future<void, Raises<>> sendLoop();
  // Runs the connection's close work once both halves are done and nothing is
  // left to send.
  Future<void, Raises<>> actuallyClose();
  // What an entry adds to the queue length and to the limited queue length.
  int64_t unsent(const ToSend& e) const { return static_cast<int64_t>(e.bytes().size()) - e.sent; }
  int64_t limited(const ToSend& e) const { return std::min(unsent(e), maxSendQueueSize / 3); }
  void queued(const ToSend& e, int64_t sign);
  Future<void, LPStreamErrors> enqueue(ToSend entry);

  YamuxStreamState state_ = YamuxStreamState::Open;
  bool resetByPeer_ = false;
  bool opened_ = false;
  // A send loop is running.
  bool sending_ = false;
  bool closeWorkStarted_ = false;
  // Cleared when the peer's Fin or Rst arrived before a local reset: it will
  // send nothing more, so no credit needs absorbing.
  bool peerMaySend_ = true;
  // The queue length and the limited queue length (each entry counting for at
  // most a third of `maxSendQueueSize`), kept as the queue changes.
  int64_t queuedBytes_ = 0;
  int64_t queuedLimited_ = 0;
  Future<void, Raises<>> sendLoopFut_;
  // The send loop's frame: its header and the pieces of the writes it carries
  // (the connection takes them before `writeParts` returns), and the writers
  // whose last byte it carries. Kept to reuse their room.
  std::vector<ByteView> frameParts_;
  std::vector<Future<void, LPStreamErrors>> frameWriters_;
  // The waits of the readers blocked in `readOnce`: completed when payload
  // arrives, at the peer's end and at a reset. One each: a stream handed on
  // while its first user still reads it (a relayed connection's stream, which
  // the handler that served it then reads for its end) has two, and a reader
  // that missed the end would wait for good; and one reader's cancel must not
  // end another's wait.
  std::vector<Future<void, CancelOnly>> readable_;
};

// "=> 3" (our side dialled the session connection) or "<= 4", followed by
// " {ClosedRemotely, ClosedLocally, Reset}" for the conditions that hold.
std::string toString(const YamuxChannel& channel);
inline std::string logForm(const YamuxChannel& channel) {
  return toString(channel);
}

class Yamux : public Muxer, private MuxerRoom::Shedder {
 public:
  // `currentId` starts at 1 when `conn` was dialled by this side, else at 2.
  // Counts in `room`, or in a room of its own when none is given.
  Yamux(Rc<Connection> conn, int64_t maxChannCount, int64_t windowSize, int64_t maxSendQueueSize,
        Duration inTimeout, Duration outTimeout, Rc<MuxerRoom> room = nullptr);
  ~Yamux() override;

  // The streams not yet fully closed, inbound and outbound alike.
  std::unordered_map<uint32_t, Rc<YamuxChannel>> channels;
  // Streams this side reset while the peer could still send: how many more
  // payload bytes the peer may send on the id (read and dropped). It keeps the
  // most recent `maxChannCount` (at most 65536), since a peer that never
  // sends again on a stream we reset would otherwise leave its record for the
  // session's life; data on an id whose record went is dropped like any frame
  // for an unknown stream.
  LruCache<uint32_t, int64_t> flushed;
  // The id of the next outbound stream.
  uint32_t currentId;
  // `close` has completed.
  bool isClosed = false;
  int64_t maxChannCount;
  // The receive window every new stream wants.
  int64_t windowSize;
  int64_t maxSendQueueSize;
  // Idle timeouts of the peer's streams and of ours.
  Duration inTimeout;
  Duration outTimeout;
  // How long a Fin, Rst, GoAway or a reader's window update may wait for the
  // connection to take it (`closingWrite`); streams take the value when they
  // are made.
  Duration closeWriteTimeout = MuxerCloseWriteTimeout;

  Future<Rc<Connection>, NewStreamErrors> newStream(std::string name = "",
                                                    bool lazy = false) override;
  Future<void, Raises<>> close() override;
  Future<void, Raises<>> handle() override;
  std::vector<Rc<Connection>> getStreams() override;

  // A new, registered channel.
  Rc<YamuxChannel> createStream(uint32_t id, bool isSrc, int64_t recvWindow,
                                int64_t maxSendQueueSize);

 private:
  bool shedLargest() override;
  using ReadErrors = Raises<CancelledError, LPStreamError, MuxerError>;

  Future<void, Raises<>> cleanupChannel(Rc<YamuxChannel> channel);
  Future<void, Raises<>> handleStream(Rc<YamuxChannel> channel);
  Future<void, Raises<>> readLoop();
  Future<void, ReadErrors> readFrames();
  // A frame with Syn: opens the peer's stream, or refuses it. Null when the
  // frame is done with (refused, payload dropped).
  Future<Rc<YamuxChannel>, ReadErrors> peerOpens(YamuxHeader header);
  // A frame for an id that is not open: counted against a flushed record and
  // dropped.
  Future<void, ReadErrors> unknownStream(YamuxHeader header);
  // Reads `n` payload bytes and drops them.
  Future<void, LPStreamErrors> discard(uint32_t n);
  // The close has begun: the streams to end are taken then, so none may open
  // after it (ours fail with `LPStreamClosedError`, the peer's are dropped).
  bool closing() const { return closeBegun_ || isClosed; }
  // The work of `close`, shared by concurrent callers.
  Future<void, Raises<>> closeSession();
  Future<void, Raises<>> closeWork();

  // Bytes read from the connection and not yet parsed: the rest of the last
  // message of a secured connection, taken whole.
  ZeroQueue input_;
  Future<void, Raises<>> loop_;
  Future<void, Raises<>> closing_;
  bool closeBegun_ = false;
  TaskSet cleanups_;
  TaskSet handlers_;
  Rc<MuxerRoom::Account> account_;
};

}  // namespace ravo
