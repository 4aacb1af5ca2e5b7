// `PubSubPeer`: a router's handle on one remote peer that speaks a pub/sub
// protocol. It keeps one send stream to the peer, opened through the router's
// `getConn` and read like every incoming stream of the peer; the read loop
// (`handle`) that hands each length-prefixed RPC frame to the router's handler;
// the router's shared observer list; the per-peer state of the gossip router
// (scores, budgets, IHAVE and IDONTWANT windows, a rate limit); and the send
// queues.
//
// The send path (`send`, `sendEncoded`): an RPC is encoded once, after its
// length prefix, into a frame that the peers of a broadcast share, and split
// into several frames when it has many messages and comes near
// `maxMessageSize`. The queues and the stream keep a reference to a frame
// that waits, never a copy.
// High-priority frames are written at once; a low-priority frame is written at
// once only when nothing is pending, otherwise it waits in the non-priority
// queue for the peer's sender task, which lets every unfinished direct write
// finish first. A peer whose queue reaches its bound, in frames or in the
// bytes both queues hold (`MaxQueuedBytes`), is cut off by its next frame: its
// queued frames are dropped, its send stream is closed and the router is
// asked to disconnect it; nothing more is queued for it. Below the bound a
// frame of any size is queued. What the peers of one source address,
// and all of them, hold of queued and unwritten frames together is bounded by
// the router's send room (peer_rooms.h), which cuts off the peer that holds
// the most when it is full. Sending never fails its caller; what cannot be
// sent is dropped with a log record.
//
// A multiplexed stream resets itself when too much unsent data waits on it
// (yamux beyond 256000 bytes while the peer's window is shut, mplex beyond
// 1024 unfinished writes), which would lose every frame queued there. So the
// peer hands its stream at most `MaxUnwrittenBytes` and `MaxUnwrittenFrames`
// of unfinished writes (plus the frame that crosses the line); a high-priority
// frame beyond them is held in the peer's own queue, in order, and written as
// the stream takes the earlier ones. That queue has the non-priority queue's
// bound and overflows the same way, so a peer that reads nothing still costs
// only bounded memory and is cut off.
//
// The send stream is opened by one attempt at a time: `connect` does nothing
// while an attempt runs or waits. A stream that lived under
// `StableStreamLifetime` delays the next attempt (from `ReconnectDelay`,
// doubling up to `ReconnectMaxDelay`), so a peer that accepts and closes every
// stream cannot make us spin; a longer-lived one resets the delay.
//
// The read loop finds room for each frame in the router's reading room
// (peer_rooms.h) once it knows the frame's length, before it reads the rest,
// and holds it until the handler is done with the frame, counted at what the
// frame holds: its bytes, and then its decoding (`decodeFrame`). A frame past
// `InlineDecodeBytes` is measured and decoded off the loop, in turns by
// address (frame_decoder.h), before the handler has it.
//
// Every task of a peer (the send-stream loop, the sender task, the detached
// writes) lives in its `tasks` and holds a reference to the peer; `stop` ends
// them all and refuses new ones, after which nothing of the peer runs.
//
// Belongs to the node's event loop; nothing locks. The router keeps the peer in
// its tables; the callbacks it hands over may hold no reference to the router
// itself (they reach it through a link the router clears when it goes).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "dravent/asyncfutures.h"
#include "dravent/asyncsync.h"
#include "dravent/ratelimit.h"
#include "dravent/taskset.h"
#include "foundation/enums.h"
#include "foundation/metrics.h"
#include "libp2p/multiaddress.h"
#include "libp2p/peerid.h"
#include "libp2p/protobuf/minprotobuf.h"
#include "libp2p/protocols/pubsub/held_room.h"
#include "libp2p/protocols/pubsub/peer_rooms.h"
#include "libp2p/protocols/pubsub/rpc/messages.h"
#include "libp2p/stream/connection.h"

namespace ravo {

class PubSubPeer;

enum class PubSubPeerEventKind : uint8_t {
  StreamOpened = 0,
  StreamClosed = 1,
  DisconnectionRequested = 2
};
RAVO_ENUM_NAMES(PubSubPeerEventKind, StreamOpened, StreamClosed, DisconnectionRequested)

struct PubSubPeerEvent {
  PubSubPeerEventKind kind = PubSubPeerEventKind::StreamOpened;
  // The send stream that opened or went; none when there was none.
  Rc<Connection> stream = nullptr;
};

// Dialling the peer's pub/sub stream failed; the dial error is the parent.
RAVO_ERROR_CLASS(GetConnDialError, CatchableError);
// The peer sent more useless traffic than its budget allows.
RAVO_ERROR_CLASS(PeerRateLimitError, CatchableError);

using GetConn = std::function<Future<Rc<Connection>, Raises<CancelledError, GetConnDialError>>()>;
// Told synchronously of send-stream changes; may raise only `CancelledError`.
using OnEvent = std::function<void(Rc<PubSubPeer> peer, PubSubPeerEvent event)>;
// Processes one received frame.
using RPCHandler = std::function<Future<void>(Rc<PubSubPeer> peer, Bytes data)>;

// Hooks of the router's observers; none may raise.
class PubSubObserver : public RcObject {
 public:
  std::function<void(PubSubPeer& peer, RPCMsg& msgs)> onRecv;
  // May change the RPC about to be sent, so each peer gets a copy of its own,
  // encoded for it alone.
  std::function<void(PubSubPeer& peer, RPCMsg& msgs)> onSend;
  // Only reads the RPC about to be sent: an RPC for many peers is then encoded
  // once, and this hook sees the same RPC once per peer.
  std::function<void(PubSubPeer& peer, const RPCMsg& msgs)> onSendView;
  std::function<void(PubSubPeer& peer, const Message& msg, const MessageId& msgId)> onValidated;
};

// The router's observers, one list shared by all its peers.
struct ObserverList : RcObject {
  std::vector<Rc<PubSubObserver>> items;
};

// Application hooks that supply streams of their own choosing: a stream for
// one frame, and (for the gossip router) the peers of a publication.
struct CustomConnectionCallbacks {
  std::function<Rc<Connection>(Opt<MultiAddress> address, PeerId peerId, std::string codec)>
      customConnCreationCB;
  std::function<std::vector<Rc<PubSubPeer>>(
      const std::vector<Rc<PubSubPeer>>& allPeers, const std::vector<Rc<PubSubPeer>>& directPeers,
      const std::vector<Rc<PubSubPeer>>& meshPeers, const std::vector<Rc<PubSubPeer>>& fanoutPeers)>
      customPeerSelectionCB;
};

// The write paths of one frame, in the names of the "conntype" property.
enum class ConnectionType : uint8_t { ctCustom = 0, ctSend = 1, ctSlow = 2 };
RAVO_ENUM_NAMES(ConnectionType, ctCustom, ctSend, ctSlow)

struct QueuedMessage {
  Rc<LpFrame> frame;
  bool useCustomConn = false;
};

// The send queues of one peer and its sender task.
class RpcMessageQueue : public RcObject {
 public:
  // Direct writes that had not finished when they were started, oldest first.
  std::deque<Future<void, Raises<>>> sendPriorityQueue;
  // Low-priority frames waiting for the sender task; its bound is the peer's.
  Rc<AsyncQueue<QueuedMessage>> nonPriorityQueue = makeRc<AsyncQueue<QueuedMessage>>(0);
  // High-priority frames waiting for the stream to take more, oldest first;
  // they go out before any low-priority frame. Its bound is the peer's.
  std::deque<QueuedMessage> heldPriority;
  // Writes handed to the stream that have not finished, and their bytes.
  int64_t unwrittenFrames = 0;
  int64_t unwrittenBytes = 0;
  // The bytes of the frames in `nonPriorityQueue` and `heldPriority`.
  int64_t queuedBytes = 0;
  // The running sender task; unset when none runs.
  Future<void, Raises<>> sendNonPriorityTask;
};

// What a peer's stream is given of unfinished writes before further frames
// wait in the peer's own queues: well below what makes a multiplexer reset the
// stream, even with one more frame of any size (yamux counts a single write for
// at most a third of its 256000-byte limit).
inline constexpr int64_t MaxUnwrittenBytes = 128 * 1024;
inline constexpr int64_t MaxUnwrittenFrames = 256;

// What the frames waiting in one peer's two queues may hold together, besides
// their bound in frames: a frame encoded for one peer alone (an IWANT answer)
// can hold a whole frame's worth of messages, so the frame bound alone lets a
// peer that stops reading hold a thousand of them. 8 MiB is 8,000 relayed
// messages of 1 KiB, or 55 answers of the largest frames, several seconds of
// a busy relay for a peer that is only slow. A frame that finds the queues
// holding it cuts the peer off, as a full queue does; one that finds them
// below it is queued whatever its size, so that a message of up to
// `maxMessageSize` queued behind others reaches a peer that drained them,
// and the queues hold at most the bound and that one frame.
inline constexpr int64_t MaxQueuedBytes = int64_t{8} << 20;

// The ids of one IHAVE record of a heartbeat. The record goes to many peers, so
// its ids are held once and shared by all of them; they are hashed only when a
// peer first asks for one of them, which most records never see.
class AnnouncedIds : public RcObject {
 public:
  std::vector<MessageId> ids;

  bool contains(const MessageId& id) const;

 private:
  mutable std::unordered_set<MessageId, MessageIdHash> index_;
};

// The ids offered to one peer in the IHAVEs of one heartbeat, each of which the
// peer may ask for once: the shared records it was sent, and ids offered to it
// alone.
class OfferedIds {
 public:
  void insert(const MessageId& id) { own_.insert(id); }
  void insert(Rc<AnnouncedIds> record) { records_.push_back(std::move(record)); }
  // 1 when the id was offered and not asked for yet, else 0.
  size_t count(const MessageId& id) const;
  // Marks an offered id as asked for; false when it was not offered or was
  // asked for already.
  bool take(const MessageId& id);
  // Nothing left to ask for.
  bool empty() const;

 private:
  bool inRecords(const MessageId& id) const;

  std::unordered_set<MessageId, MessageIdHash> own_;
  std::vector<Rc<AnnouncedIds>> records_;
  // The ids of `records_` asked for already.
  std::unordered_set<MessageId, MessageIdHash> taken_;
};

// How long `connectOnce` waits for `getConn`.
inline constexpr Duration GetConnTimeout = seconds(5);
// A send stream that lived at least this long was not refused: the next
// attempt starts at once.
inline constexpr Duration StableStreamLifetime = seconds(10);
inline constexpr Duration ReconnectDelay = milliseconds(100);
inline constexpr Duration ReconnectMaxDelay = seconds(10);

// The encoded size above which an RPC of several messages is split: 90 % of
// the frame limit, rounded down.
int64_t splitLimit(int64_t maxMessageSize);

// "libp2p_pubsub_disconnects_over_non_priority_queue_limit"
Counter& disconnectsOverNonPriorityQueueLimit();

class PubSubPeer : public RcObject {
 public:
  GetConn getConn;
  OnEvent onEvent;
  std::string codec;
  Rc<Connection> sendConn;
  // Completed when a send stream was set or when waiting for one is over; a
  // finished one does not mean a stream exists. Shared: wait with `join`.
  Future<void, Raises<>> connectedFut;
  Opt<MultiAddress> address;
  // The source address (`sourceAddressOf`) of the stream the peer's frames
  // last came on, under which the router counts what they make it hold;
  // empty before the first.
  std::string source;
  // The router's shares of that address (held_room.h), found at the peer's
  // first messages on the stream.
  Rc<HeldShare> validatingShare, deliveringShare;
  // The router's rooms of what its peers hold on their streams
  // (peer_rooms.h), given by the router when it makes the peer (`useRooms`);
  // unset, the peer is bounded alone. The peer leaves them when it stops.
  Rc<PeerRooms> rooms;
  // The peer's shares of the rooms, under `source`; found when first needed.
  Rc<HeldShare> sendingShare, readingShare;
  PeerId peerId;
  RPCHandler handler;
  Rc<ObserverList> observers;
  double score = 0;
  // Newest window first.
  std::deque<OfferedIds> sentIHaves;
  std::deque<std::unordered_set<SaltedId>> iDontWants;
  int iHaveBudget = 0;
  int pingBudget = 0;
  int64_t maxMessageSize = 0;
  double appScore = 0;
  double behaviourPenalty = 0;
  // Unset: no limit.
  Rc<TokenBucket> overheadRateLimitOpt;
  Rc<RpcMessageQueue> rpcmessagequeue;
  int64_t maxNumElementsInNonPriorityQueue = 0;
  // The bytes both queues may hold together.
  int64_t maxQueuedBytes = MaxQueuedBytes;
  bool disconnected = false;
  std::optional<CustomConnectionCallbacks> customConnCallbacks;
  // How long one attempt waits for `getConn`.
  Duration getConnTimeout = GetConnTimeout;
  // How long the rest of a frame may take once its length came.
  Duration frameReadTimeout = FrameReadTimeout;
  // The monotonic clock the stream lifetimes are measured on.
  std::function<Moment()> clock = [] { return now(); };

  static Rc<PubSubPeer> create(PeerId peerId, GetConn getConn, OnEvent onEvent, std::string codec,
                               int64_t maxMessageSize, int64_t maxNumElementsInNonPriorityQueue,
                               Rc<TokenBucket> overheadRateLimitOpt,
                               std::optional<CustomConnectionCallbacks> customConnCallbacks);
  // Leaves the rooms, if it has not stopped.
  ~PubSubPeer() override;

  // ---- send stream ----

  // Starts opening a send stream unless one is usable or an attempt is under
  // way; returns at once.
  void connect();
  bool connected() const;
  bool hasSendConn() const { return bool(sendConn); }
  // The send stream runs over a connection this node dialled.
  bool outbound() const;
  // Takes the source address of `conn` as the peer's (`source`); the shares
  // found under the old one are dropped, and what the peer holds of the send
  // room moves to the new one.
  void setSource(const Connection& conn);

  // ---- receiving ----

  // The read loop on one stream of the peer: each frame of at most
  // `maxMessageSize` bytes goes to `handler`, with room in `rooms` found for it
  // before its bytes are read. Ends at the end of the stream, on a stream
  // error, a frame whose rest does not come within `frameReadTimeout`, a
  // rate-limit error or cancellation, and fails with any other error of the
  // handler; the stream is closed in every case.
  Future<void> handle(Rc<Connection> conn);
  // The RPC of the frame `handle` handed to `handler`, which calls this
  // before it first waits: decoded within what the reading room has left for
  // it (peer_rooms.h), the frame's bytes then let go of and the frame counted
  // at what its decoding holds; or the decoder's error. None when the room
  // had too little for what the frame's records need: the handler then
  // returns at once, and `handle` hands the frame over again once the room
  // has that much. Outside a read loop, or without rooms, within its whole
  // `decodeBudget`.
  std::optional<ProtoResult<RPCMsg>> decodeFrame(Bytes& data);
  // The reading room's claim for the frame just decoded, taken over by a
  // handler that hands its messages on to rooms of their own, so that it can
  // give back what each takes with it (a message counted by both its frame
  // and its stage would fill its address's share of the source account
  // twice over); an empty claim outside a handler's first steps.
  HeldClaim takeFrameClaim();

  // ---- observers ----

  bool hasObservers() const;
  // Some observer may change what is sent to the peer (it has `onSend`).
  bool hasChangingObservers() const;
  void recvObservers(RPCMsg& msg);
  // Every send hook, in registration order.
  void sendObservers(RPCMsg& msg);
  // The same, when no observer changes what is sent.
  void viewObservers(const RPCMsg& msg);
  void validatedObservers(const Message& msg, const MessageId& msgId);

  // ---- gossip ----

  // Whether an IWANT for the id is answered: each announcement allows one.
  bool canAskIWant(const MessageId& msgId);

  // ---- sending ----

  // Encodes (after the send observers), splits when needed and hands every
  // frame to `sendEncoded`.
  void send(const RPCMsg& msg, bool anonymize, bool isHighPriority, bool useCustomConn = false);
  // Writes, queues or drops one frame (an encoded RPC after its length),
  // deciding before it returns; the future never fails and is kept among the
  // peer's tasks, so callers may drop it. One frame can go to many peers.
  Future<void, Raises<>> sendEncoded(const Rc<LpFrame>& frame, bool isHighPriority,
                                     bool useCustomConn = false);
  // The same for an encoded RPC not framed yet.
  Future<void, Raises<>> sendEncoded(ByteView msg, bool isHighPriority, bool useCustomConn = false) {
    return sendEncoded(LpFrame::of(msg), isHighPriority, useCustomConn);
  }
  // `sendEncoded` for a caller that drops the future, as a broadcast to many
  // peers does: a frame the stream takes at once then costs no future.
  void postEncoded(const Rc<LpFrame>& frame, bool isHighPriority, bool useCustomConn = false) {
    (void)sendFrame(frame, isHighPriority, useCustomConn);
  }
  void startSendNonPriorityTask();
  // Cancels the sender task (without waiting) and drops both queues.
  void stopSendNonPriorityTask();
  // What the peer holds of the send room: frames and bytes queued or handed to
  // its stream and not written yet.
  HeldRoom::Held sendHeld() const { return sendHeld_; }
  // Cuts the peer off to make room for another peer's frame, `bound` saying
  // which bound of the send room asks for it.
  void cutOff(const char* bound);

  // Ends every task of the peer and refuses new ones; sending is then dropped.
  Future<void, Raises<>> stop();
  // What `stop` starts, without waiting: for an owner that cannot wait.
  void cancelTasks();
  // Tasks of the peer still running.
  size_t runningTasks() const { return tasks_.running(); }
  // `stop` or `cancelTasks` has begun.
  bool stopping() const { return stopped_; }
  // Counts what the peer holds in `next` from now on, after giving back what
  // it held in its rooms; a stopped peer takes none.
  void useRooms(Rc<PeerRooms> next);

  std::string getAgent() const { return "unknown"; }

  // Internal steps, public for the tests of their edge cases.
  Future<void, Raises<>> connectImpl();
  // Opens one send stream and keeps it until its read loop ends; the stream's
  // lifetime.
  Future<Duration, Raises<CancelledError, GetConnDialError, LPError>> connectOnce();
  Future<void, CancelOnly> closeSendConn(PubSubPeerEventKind event);
  Future<void, Raises<>> sendMsg(const Rc<LpFrame>& frame, bool useCustomConn);
  Future<void, CancelOnly> sendMsgSlow(Rc<LpFrame> frame);
  Future<void, Raises<>> sendMsgContinue(Rc<Connection> conn, Future<void, LPStreamErrors> msgFut);
  void clearSendPriorityQueue();
  Future<void, Raises<>> sendNonPriorityTask();

 private:
  PubSubPeer() = default;
  void sendChunk(const RPCMsg& chunk, bool anonymize, bool isHighPriority, bool useCustomConn);
  // The steps below return an unset future for work that finished before they
  // returned, which most frames of a relay do; the public entries turn it into
  // a completed one.
  Future<void, Raises<>> sendFrame(const Rc<LpFrame>& frame, bool isHighPriority,
                                   bool useCustomConn);
  Future<void, Raises<>> startWrite(const Rc<LpFrame>& frame, bool useCustomConn);
  // The stream may be given another write.
  bool roomOnStream() const;
  // `startWrite`, counted among the unfinished writes until it finishes; unset
  // when it finished at once.
  Future<void, Raises<>> writeCounted(const Rc<LpFrame>& frame, bool useCustomConn);
  // `writeCounted`, kept in `sendPriorityQueue` until it finishes; unset when it
  // finished at once.
  Future<void, Raises<>> writeDirect(const Rc<LpFrame>& frame, bool useCustomConn);
  Future<void, Raises<>> untilWritten(Future<void, Raises<>> write, int64_t size);
  // Writes held high-priority frames while the stream has room.
  void releaseHeld();
  // A full queue: the frame is dropped and the peer, the first time, cut off:
  // its queued frames are dropped, and its disconnection is asked for.
  // `bound` names the bound of the send room that asked for it, if one did.
  Future<void, Raises<>> overflow(const char* bound = nullptr);
  // Drops what waits in both queues.
  void dropQueued();
  // Adds what the peer holds of the send room (negative: gives back).
  void chargeSend(int64_t frames, int64_t bytes);
  // Whether the send room takes another frame for the peer, after cutting
  // off the peers it names; false when it names this one (`bound` then says
  // why).
  bool makeSendRoom(const char*& bound);
  // Gives back what the peer holds of the send room, which counts it no more.
  void leaveSendRoom();
  void leaveRooms();
  // Until the reading room has `bytes` for the next frame.
  Future<void, CancelOnly> roomToRead(Rc<PeerRooms> held, Rc<HeldShare> share, int64_t bytes);
  // The frame a read loop hands its handler: its claim in the reading room
  // (none without rooms), what its decoding may take, what it needs once
  // measured (-1 before), what came of its decoding when it was decoded
  // aside, and the frame once the handler handed it back short of room.
  struct FrameInHand {
    HeldClaim* claim = nullptr;
    int64_t budget = 0;
    int64_t needs = -1;
    std::optional<ProtoResult<RPCMsg>> decoded;
    Bytes bytes;
    bool handedBack = false;
  };
  // A frame in hand counted, at `bytes`, among those short of room.
  struct ShortOfRoom {
    ShortOfRoom(Rc<PeerRooms> held, int64_t counted);
    ~ShortOfRoom();
    ShortOfRoom(const ShortOfRoom&) = delete;
    ShortOfRoom& operator=(const ShortOfRoom&) = delete;
    Rc<PeerRooms> rooms;
    int64_t bytes;
  };
  // What the decoding of a frame of `length` bytes, in hand under `share` at
  // `counted`, may take now: its whole `decodeBudget` when the frames short
  // of room are all the room holds, else what the room has left for it.
  static int64_t decodeRoom(const PeerRooms& held, const HeldShare& share, int64_t counted,
                            int64_t length);
  // Until `decodeRoom` is at least `want`.
  Future<void, CancelOnly> roomToDecode(Rc<PeerRooms> held, Rc<HeldShare> share, int64_t counted,
                                        int64_t length, int64_t want);
  Future<void, Raises<>> requestDisconnection();
  void addTask(Future<void, Raises<>> task);

  TaskSet tasks_;
  // The frame whose handler runs its first steps.
  FrameInHand* frameInHand_ = nullptr;
  HeldRoom::Held sendHeld_;
  // Counted among the send room's members; or out of it for good.
  bool sendMember_ = false;
  bool leftSendRoom_ = false;
  Future<void, Raises<>> connecting_;
  Duration reconnectDelay_;
  bool stopped_ = false;
};

inline bool operator==(const PubSubPeer& a, const PubSubPeer& b) {
  return a.peerId == b.peerId;
}

// The peer's short id, or "PubSubPeer(nil)".
std::string shortLog(const PubSubPeer* p);
inline std::string shortLog(const Rc<PubSubPeer>& p) {
  return shortLog(p.get());
}
inline std::string logForm(const PubSubPeer& p) {
  return shortLog(&p);
}

}  // namespace ravo
