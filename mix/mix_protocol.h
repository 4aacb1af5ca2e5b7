// `MixProtocol`: a node's endpoint of the mixnet on "/mix/1.0.0". Every incoming
// stream carries one Sphinx packet, which the node peels with its mix key and
// then forwards to the next hop, hands to the exit layer, or, when it answers one
// of the node's own reply blocks (SURBs), opens and gives to the connection that
// waits for it. As a sender it draws three-hop paths from its pool, builds the
// packet and its SURBs, and keeps the SURBs' credentials until their answer.
//
// What a remote peer can make it hold: at most `limits.maxPacketTasks` packet
// tasks in the whole node, of which at most `limits.maxPacketTasksPerAddress`
// for streams from one source address (`sourceAddressOf`: peer ids are free,
// and a few hosts holding every task would shut out the replies to the node's
// own sends), and at most 10 streams per peer (the protocol default); a further
// stream is closed unread, counted as NO_DATA and in "mix_streams_refused", and
// logged once per address. A task holds one packet of 4608 bytes, read within
// `limits.readTimeout`; the hop delay a packet asks for is cut to
// `limits.maxHopDelay`, the longest the node itself chooses, since the task
// holds its place while it waits (counted in "mix_delays_capped", logged once
// per address); a forward's dial and write end within `limits.hopTimeout`, as
// does each reply send; an exit's delivery is bounded by the exit layer. The
// replay set and the credentials table are bounded by their own capacities.
//
// Belongs to the switch's loop. Mounted on the switch, which outlives it (hence
// the plain switch pointer); every packet, send and reply task belongs to
// `tasks`, and `stop` cancels and awaits them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "dravent/loopclock.h"
#include "dravent/taskset.h"
#include "foundation/once_per_peer.h"
#include "libp2p/crypto/rng.h"
#include "libp2p/dial.h"
#include "libp2p/multiaddress.h"
#include "libp2p/peerid.h"
#include "libp2p/protocols/protocol.h"
#include "mix/conn_creds.h"
#include "mix/crypto.h"
#include "mix/exit_layer.h"
#include "mix/mix_node.h"
#include "mix/reply_connection.h"
#include "mix/serialization.h"
#include "mix/sphinx.h"
#include "mix/tag_manager.h"

namespace ravo::mix {

inline constexpr std::string_view MixProtocolID = "/mix/1.0.0";

// Where an anonymous message goes.
struct MixDestination {
  PeerId peerId;
  MultiAddress address;

  static MixDestination init(PeerId peerId, MultiAddress address) {
    return {std::move(peerId), std::move(address)};
  }
};
// The address, "/p2p/" and the peer id.
std::string toString(const MixDestination& d);

enum class SendPacketType : uint8_t { Entry = 0, Reply = 1 };
struct SendPacketConfig {
  SendPacketType logType = SendPacketType::Entry;
};

// The longest hop delay the node draws for the packets it sends.
inline constexpr uint16_t MaxOwnHopDelayMs = 2;

struct MixLimits {
  Duration readTimeout = seconds(10);
  // A forward's dial and write, and each reply or first-hop send.
  Duration hopTimeout = seconds(10);
  Duration deliverTimeout = seconds(10);
  Duration answerTimeout = seconds(30);
  size_t maxPacketTasks = 256;
  size_t maxPacketTasksPerAddress = 32;
  Duration maxHopDelay = milliseconds(MaxOwnHopDelayMs);
};

// The draws of a sender: path positions and delays, SURB identifiers, and the
// packets' own scalars and keys. Tests fix them.
struct MixRandom {
  RandomSource ints = systemRandom;
  std::function<Result<SURBIdentifier, std::string>()> surbId;
  SphinxRandom sphinx = SphinxRandom::system();
};

using MixPool = std::unordered_map<PeerId, MixPubInfo>;

class MixProtocol : public LPProtocol {
 public:
  MixNodeInfo mixNodeInfo;
  MixPool pubNodeInfo;
  Dial* sw = nullptr;
  std::shared_ptr<TagManager> tagManager;
  ExitLayer exitLayer;
  HmacDrbgRef rng;
  std::unique_ptr<ConnCredsTable> connCreds;
  std::shared_ptr<DestReadBehaviors> destReadBehavior;
  MixLimits limits;
  MixRandom random;
  // The hop delays; the credentials' clock is `clock.now` too.
  LoopClock clock = realLoopClock();

  // Fills the fields and installs the handler; a null tag manager or generator
  // is made afresh. Call once, before mounting.
  void initMix(MixNodeInfo mixNodeInfo, MixPool pubNodeInfo, Dial* sw,
               std::shared_ptr<TagManager> tagManager = nullptr, HmacDrbgRef rng = {},
               MixLimits limits = {}, LoopClock clock = realLoopClock());

  void registerDestReadBehavior(std::string codec, DestReadBehaviorCb behavior);
  // The `readLp(maxSize)` behaviour, whose answers arrive without their prefix.
  void registerDestReadBehavior(std::string codec, int64_t maxSize);
  bool hasDestReadBehavior(const std::string& codec) const;
  // Whether answers for `codec` were read as one length-prefixed message.
  bool answersLengthPrefixed(const std::string& codec) const { return lengthPrefixed_.contains(codec); }

  // Ends every mix task, then stops as a protocol.
  Future<void, Raises<>> stop() override;

  // Serves one incoming stream; the packet's task belongs to the object, and the
  // handler follows it to its end.
  Future<void, CancelOnly> handleStream(Rc<Connection> conn, std::string proto);
  // One packet, from the read to its forward, delivery or hand-over.
  Future<void, CancelOnly> handleMixNodeConnection(Rc<Connection> conn);
  // Sends `message` back through `surb`; failures are logged and end it.
  Future<void, CancelOnly> reply(SURB surb, Bytes message);

  // One anonymous send; every failure is logged (and most counted) and ends it.
  // The credentials of the SURBs are registered once the packet is built.
  Future<void, CancelOnly> anonymizeLocalProtocolSend(Rc<AsyncQueue<Bytes>> incoming, Bytes msg,
                                                      std::string codec, MixDestination destination,
                                                      uint8_t numSurbs);
  // Dials `multiAddrs` under "/mix/1.0.0" and writes one packet; never fails.
  Future<void, CancelOnly> sendPacket(std::string multiAddrs, Bytes sphinxPacket, SendPacketConfig config);

  // Runs `work` as one of the object's tasks (so that `stop` ends it) and
  // follows it to its end; cancelling the result cancels the task.
  Future<void, CancelOnly> follow(Future<void, CancelOnly> work);
  // Runs `work` as one of the object's tasks, unfollowed.
  void spawn(Future<void, CancelOnly> work);

  // Packet tasks running now.
  size_t packetTasks() const { return packetTasks_; }
  size_t tasksRunning() const { return tasks.running(); }

  TaskSet tasks;

 private:
  struct Surbs {
    std::vector<SURB> surbs;
    std::vector<SurbCredential> creds;
  };
  Result<Surbs, std::string> buildSurbs(uint8_t numSurbs, const PeerId& destPeerId, const PeerId& exitPeerId);
  Future<void, Raises<>> runPacket(Rc<Connection> conn);
  Future<void, CancelOnly> exitSteps(ProcessedSphinxPacket processed);
  Future<void, CancelOnly> forwardSteps(ProcessedSphinxPacket processed, std::string source);
  Future<void, CancelOnly> replySteps(ProcessedSphinxPacket processed);

  Future<bool, CancelOnly> sendPacketImpl(std::string multiAddrs, Bytes sphinxPacket, SendPacketConfig config);
  Future<void, Raises<>> ownTask(Future<void, CancelOnly> work);

  // Counts what a bound refused or cut, and logs it once per source address.
  void refused(const char* reason, const std::string& source);

  size_t packetTasks_ = 0;
  // The packet tasks of each source address that holds any.
  std::unordered_map<std::string, size_t> tasksFrom_;
  OncePerPeer refusalsLogged_;
  bool stopping_ = false;
  std::unordered_set<std::string> lengthPrefixed_;
};

// The payload of a packet: the mix message of (msg, codec) padded into a chunk
// under the peer id of `peerAddr`; or (error text, error label).
Result<Message, std::pair<std::string, std::string>> buildMessage(ByteView msg, const std::string& codec,
                                                                  const std::string& peerAddr);

// A hop's transport address and peer id.
struct HopTarget {
  MultiAddress address;
  PeerId peerId;
};

}  // namespace ravo::mix
