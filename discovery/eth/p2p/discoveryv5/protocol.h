// One running instance of Node Discovery v5 over UDP. It owns the socket, the
// packet codec with its challenges and sessions, the routing table, the tables
// of requests in flight, the IP vote, the talk-protocol registry and the three
// maintenance loops. It answers PING, FINDNODE and TALKREQ, challenges senders
// it has no session with, pings and queries other nodes, checks every record
// they return against the sender, keeps the table filled and fresh, and can
// follow the voted external address in its own record.
//
// Everything it starts is owned here and ended by `closeWait`: the datagram
// sends and background revalidations (one task set), the challenge, request and
// response timers (another), and the loops. A response still awaited at close
// completes with none, so a caller's query ends as if the peer had not answered.
// Without `closeWait` a task would run on a destroyed object: the creator must
// call it (once, or again harmlessly) before dropping the protocol.
//
// The receive callback runs `receive` to completion without waiting; answers
// are queued sends. Remote peers can make it hold only bounded state: one
// challenge per node id and address for `handshakeTimeout`, at most
// `challengesPerAddress` of them per source address (its own oldest out
// first) and `challengesSize` in all (the oldest of the address holding the
// most out first), at most `sessionsPerAddress` sessions per source address
// and the session cache's capacity in all, one pending request per request
// sent, and at most 16 records per FINDNODE answer. What one source address
// may make it spend is bounded too (`AddressLimits`): challenges sent,
// handshakes checked and requests answered per second. What waits to be sent
// is bounded in datagrams and bytes, in all and per destination
// (`SendLimits`): the answers to a request are charged to the address that
// asked, a request is answered only while that address's share has room for
// the largest answer it can earn, and an answer that does not fit is dropped
// whole.
//
// `localNode` is shared: the codec, the handlers and the requests read its
// record when they use it, so a record replaced from outside (or by
// `updateRecord`) is what later packets carry. Time (`now`, sleeps and all
// timers) and randomness come through the injected `DiscoveryClock` and fill
// function, so the loops and timers can run on a test clock.
//
// Belongs to the event loop of the thread that made it; no locks.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "discovery/eth/p2p/discoveryv5/address_limits.h"
#include "discovery/eth/p2p/discoveryv5/encoding.h"
#include "discovery/eth/p2p/discoveryv5/ip_vote.h"
#include "discovery/eth/p2p/discoveryv5/messages.h"
#include "discovery/eth/p2p/discoveryv5/node.h"
#include "discovery/eth/p2p/discoveryv5/routing_table.h"
#include "discovery/eth/p2p/discoveryv5/send_limits.h"
#include "dravent/asyncfutures.h"
#include "dravent/taskset.h"
#include "dravent/transports/datagram.h"
#include "foundation/errors.h"
#include "foundation/metrics.h"
#include "foundation/results.h"

namespace ravo::discv5 {

// Construction failures: the record could not be made or updated, or the table
// parameters were refused. No object is returned.
RAVO_ERROR_CLASS(DiscoveryConfigError, CatchableError);

struct DiscoveryConfig {
  TableIpLimits tableIpLimits{};
  int bitsPerHop = 5;
  Duration handshakeTimeout = seconds(2);
  Duration responseTimeout = seconds(4);
  int sessionsSize = 256;
  // The most sessions one source address holds; a new one beyond it replaces
  // that address's own oldest. At least 1.
  int sessionsPerAddress = static_cast<int>(DefaultSessionsPerAddress);
  // The most challenges awaiting their handshakes; a new one beyond it pushes
  // out the oldest of the address that holds the most. At least 1.
  int challengesSize = static_cast<int>(DefaultChallengeCapacity);
  // The most of them one source address holds; a new one beyond it replaces
  // that address's own oldest. At least 1.
  int challengesPerAddress = static_cast<int>(DefaultChallengesPerAddress);
  // What one source address may make the node spend per second (at least 1):
  // challenges sent, handshakes checked against their challenges, and
  // requests answered on its sessions.
  int64_t challengesPerAddressPerSecond = DefaultChallengesPerAddressPerSecond;
  int64_t handshakeChecksPerAddressPerSecond = DefaultHandshakeChecksPerAddressPerSecond;
  int64_t requestsPerAddressPerSecond = DefaultRequestsPerAddressPerSecond;
  // What may wait to be sent, in all and for one destination address, in
  // datagrams (at least 1) and bytes (at least 1280); an answer or datagram
  // past them is dropped unsent.
  int sendQueueDatagrams = static_cast<int>(DefaultSendQueueDatagrams);
  int sendQueueBytes = static_cast<int>(DefaultSendQueueBytes);
  int sendDatagramsPerAddress = static_cast<int>(DefaultSendDatagramsPerAddress);
  int sendBytesPerAddress = static_cast<int>(DefaultSendBytesPerAddress);
  // Written into every packet header; the node keeps "d5ravo".
  ProtocolId protocolId = ravo::protocolId;

  static DiscoveryConfig init(uint64_t tableIpLimit, uint64_t bucketIpLimit, int bitsPerHop,
                              Duration handshakeTimeout, Duration responseTimeout,
                              int sessionsSize);
  // Handshake timeout 2 s, response timeout 4 s.
  static DiscoveryConfig init(uint64_t tableIpLimit, uint64_t bucketIpLimit, int bitsPerHop,
                              int sessionsSize);
};
extern const DiscoveryConfig defaultDiscoveryConfig;

// The protocol's sense of time: the loops' pauses, the timers and `lastLookup`.
struct DiscoveryClock {
  std::function<Moment()> now;
  std::function<Future<void, CancelOnly>(Duration)> sleep;
};
// The runtime's monotonic clock and `sleepAsync`.
DiscoveryClock systemClock();

struct OptAddress {
  std::optional<IpAddress> ip;
  uint16_t port = 0;
};

// A request sent, kept so that a WHOAREYOU answering its packet can be served.
struct PendingRequest {
  Rc<Node> node;
  Bytes message;
};

struct AwaitKey {
  NodeId nodeId;
  RequestId reqId;
  friend bool operator==(const AwaitKey&, const AwaitKey&) = default;
};
struct AwaitKeyHash {
  size_t operator()(const AwaitKey& k) const noexcept;
};
struct NonceHash {
  size_t operator()(const Nonce& n) const noexcept;
};
struct BytesKeyHash {
  size_t operator()(const Bytes& b) const noexcept;
};

class TalkProtocol;
// The answer to one TALKREQ: the protocol entry, the request bytes, the
// sender's id and address, and the sender's node when its handshake carried one.
using TalkProtocolHandler =
    std::function<Bytes(TalkProtocol&, ByteView, const NodeId&, const Address&, const Rc<Node>&)>;
class TalkProtocol : public RcObject {
 public:
  TalkProtocolHandler protocolHandler;
};

template <class T>
using DiscResult = Result<T, std::string>;
using AwaitedMessage = Future<std::optional<discv5::Message>, CancelOnly>;

// The module's counters, registered in the default registry on first use.
Counter& discv5NetworkBytes();
Counter& discoveryMessageRequestsOutgoing();
Counter& discoveryMessageRequestsIncoming();
Counter& discoveryUnsolicitedMessages();
Counter& discoveryEnrAutoUpdate();

inline constexpr Duration RefreshInterval = seconds(300);
inline constexpr Duration IpMajorityInterval = seconds(300);
inline constexpr uint64_t RevalidateMaxMillis = 10000;
inline constexpr Duration BanPeriod = seconds(900);
inline constexpr size_t FindNodeResultLimit = 16;
// A FINDNODE answer carries three records a NODES message, so six at most.
inline constexpr size_t NodesRecordsPerMessage = 3;
inline constexpr size_t NodesDatagramsLimit =
    (FindNodeResultLimit + NodesRecordsPerMessage - 1) / NodesRecordsPerMessage;
inline constexpr size_t LookupRequestLimit = 3;
inline constexpr int QueryRandomK = 16;
inline constexpr uint32_t IpVoteThreshold = 10;

class Protocol : public RcObject {
 public:
  // The local record: the previous one updated with what is given (seq + 1),
  // or a new one with seq 1. Raises `DiscoveryConfigError` ("Record within size
  // limits and correct key: ..." / "Record within size limits: ...", or the
  // table's "bitsPerHop must be at least 1"). Opens no socket.
  static Rc<Protocol> newProtocol(const EthPrivateKey& privKey, std::optional<IpAddress> enrIp,
                                  std::optional<uint16_t> enrTcpPort,
                                  std::optional<uint16_t> enrUdpPort,
                                  const std::vector<std::pair<std::string, Bytes>>& localEnrFields,
                                  std::vector<Record> bootstrapRecords,
                                  std::optional<Record> previousRecord, uint16_t bindPort,
                                  IpAddress bindIp, bool enrAutoUpdate, bool banNodes,
                                  const DiscoveryConfig& config, SkRngFill rng,
                                  DiscoveryClock clock = systemClock());

  // Binds the socket (its OS error is raised, nothing seeded) and seeds the
  // table from the bootstrap records.
  void open();
  // Starts the refresh, revalidation and IP-majority loops.
  void start();
  // Cancels the loops (revalidation, refresh, IP majority), waits for them,
  // closes the socket, then ends every task and timer the protocol started and
  // completes the awaited responses with none. Never fails; on a protocol never
  // opened, or already closed, it only stops what runs.
  Future<void, Raises<>> closeWait();

  // Queues one datagram; a send that fails (a closed socket included) is
  // swallowed and still counted "out". One that does not fit `sendLimits` is
  // dropped, counted and logged instead.
  void send(const Address& to, Bytes packet);
  void send(const Node& to, Bytes packet);

  // True only when the table added the node.
  bool addNode(const Rc<Node>& node);
  bool addNode(const Record& record);
  // Bootstrap nodes are left alone; without `banNodes` a ban is a replace.
  void banNode(const Rc<Node>& node, Duration period);
  void replaceNode(const Rc<Node>& node);
  void seedTable();
  Rc<Node> getNode(const NodeId& id) const { return routingTable.getNode(id); }
  bool isBanned(const NodeId& id) const;

  // One datagram from `from`: decoded, dispatched, answered; never raises.
  void receive(const Address& from, ByteView packet);

  // Sends a request and remembers its packet for a WHOAREYOU; the new id.
  RequestId sendMessage(const Rc<Node>& toNode, const PingMessage& body);
  RequestId sendMessage(const Rc<Node>& toNode, const FindNodeMessage& body);
  // The response, or none after `responseTimeout`; never fails.
  AwaitedMessage waitMessage(const Rc<Node>& node, const RequestId& reqId);
  // "toNode is banned", "Invalid response to ping message", "Pong message not
  // received in time".
  Future<DiscResult<PongMessage>, CancelOnly> ping(Rc<Node> toNode);

  // "toNode is banned", "Nodes message not received in time", "Invalid
  // response to find node message".
  Future<DiscResult<std::vector<Rc<Node>>>, CancelOnly> findNode(Rc<Node> toNode,
                                                                 std::vector<uint16_t> distances);
  // Stops collecting once 16 records have come: nothing past them is examined.
  Future<DiscResult<std::vector<Record>>, CancelOnly> waitNodes(Rc<Node> fromNode, RequestId reqId);
  std::vector<Rc<Node>> verifyNodesRecords(const std::vector<Record>& enrs, const Node& fromNode,
                                           size_t limit,
                                           const std::optional<std::vector<uint16_t>>& distances);
  Future<std::vector<Rc<Node>>, CancelOnly> lookupWorker(Rc<Node> destNode, NodeId target);
  // Every node met, asked or not, in the order met; sets `lastLookup`.
  Future<std::vector<Rc<Node>>, CancelOnly> query(NodeId target, int k);
  Future<std::vector<Rc<Node>>, CancelOnly> queryRandom();

  Future<void, CancelOnly> populateTable();
  Future<void, Raises<>> revalidateNode(Rc<Node> node);
  // Inserts or overwrites byte-string fields and removes those of `dropKeys`,
  // in one signed update; seq + 1 on every success.
  DiscResult<void> updateRecord(const std::vector<std::pair<std::string, Bytes>>& enrFields,
                                const std::vector<std::string>& dropKeys = {});
  bool updateExternalIp(const IpAddress& ip, uint16_t port);

  // The tasks and timers still running (0 after `closeWait`).
  size_t runningTasks() const;

  Rc<DatagramTransport> transp;
  Rc<Node> localNode;
  EthPrivateKey privateKey;
  OptAddress bindAddress;
  std::unordered_map<Nonce, PendingRequest, NonceHash> pendingRequests;
  RoutingTable routingTable;
  bool banNodes = false;
  Codec codec;
  // The per-second budgets of each source address, kept beside the codec's
  // challenges.
  AddressLimits addressLimits;
  // The datagrams queued and not yet taken by the socket, by destination.
  SendLimits sendLimits;
  std::unordered_map<AwaitKey, AwaitedMessage, AwaitKeyHash> awaitedMessages;
  Future<void, Raises<>> refreshLoop;
  Future<void, Raises<>> revalidateLoop;
  Future<void, Raises<>> ipMajorityLoop;
  Moment lastLookup{};
  std::vector<Record> bootstrapRecords;
  IpVote ipVote;
  bool enrAutoUpdate = false;
  std::unordered_map<Bytes, Rc<TalkProtocol>, BytesKeyHash> talkProtocols;
  Duration handshakeTimeout;
  Duration responseTimeout;
  SkRngFill rng;
  DiscoveryClock clock;

 private:
  Protocol(RoutingTable table, Codec codec, AddressLimits limits, SendLimits sendLimits,
           IpVote vote);

  bool isBootstrap(const Node& node) const;
  void castVote(const NodeId& voter, const PongMessage& pong);
  // What a request without answer does (the node is replaced, "no_response"),
  // and one answered with the wrong kind (banned, "invalid_response"); both
  // leave a bootstrap node alone and give back the error text.
  std::string noResponse(const Rc<Node>& node, const char* error);
  std::string invalidResponse(const Rc<Node>& node, const char* error);
  // Whether `datagrams` of `bytes` for `destination` (`sourceOf` an address)
  // fit what may wait to be sent, and holds them when `hold`; a refusal is
  // counted and logged.
  bool admit(const std::string& destination, size_t datagrams, size_t bytes, bool hold);
  // Queues the datagrams of one answer (or one datagram): all, or none when
  // they do not fit together.
  void sendAll(const Address& to, std::vector<Bytes> packets);
  // One datagram held in `sendLimits`; its place is given back once the
  // socket has taken or failed it.
  Future<void, Raises<>> sendTo(Address to, std::string destination, Bytes packet);
  RequestId sendRequest(const Rc<Node>& toNode, Bytes message, const RequestId& reqId);
  void registerRequest(const Rc<Node>& node, Bytes message, const Nonce& nonce);
  // Whether the request of `kind` from `from` is answered: within the
  // address's rate, and with room in its share for the largest answer it can
  // earn. Checked before the answer is built, so that a flood of requests
  // costs their decryption and no more.
  bool admitRequest(const Address& from, MessageKind kind);
  void handleMessage(const NodeId& srcId, const Address& from, const discv5::Message& message,
                     const Rc<Node>& node);
  void handlePing(const NodeId& srcId, const Address& from, const RequestId& reqId);
  void handleFindNode(const NodeId& srcId, const Address& from, const FindNodeMessage& body,
                      const RequestId& reqId);
  void handleTalkReq(const NodeId& srcId, const Address& from, const TalkReqMessage& body,
                     const RequestId& reqId, const Rc<Node>& node);
  void sendNodes(const NodeId& toId, const Address& to, const RequestId& reqId,
                 const std::vector<Rc<Node>>& nodes);
  // One answer, its messages sealed each in a datagram: all of them are
  // queued, or none when they do not fit together.
  void sendResponse(const NodeId& toId, const Address& to, const std::vector<Bytes>& messages);
  void sendWhoareyou(const NodeId& toId, const Address& to, const Nonce& requestNonce,
                     const Rc<Node>& node);

  Future<void, Raises<>> expireChallenge(HandshakeKey key, uint64_t serial);
  Future<void, Raises<>> expireRequest(Nonce nonce);
  Future<void, Raises<>> expireAwait(AwaitKey key, AwaitedMessage fut);
  Future<void, Raises<>> runRefreshLoop();
  Future<void, Raises<>> runRevalidateLoop();
  Future<void, Raises<>> runIpMajorityLoop();

  // Set by `closeWait`: from then on nothing new is sent, awaited or timed.
  bool closing_ = false;
  // Datagram sends and background revalidations.
  TaskSet tasks_;
  // The challenge, pending-request and awaited-response expiries.
  TaskSet timers_;
  // The expiry of each challenge in the codec's table, by serial number.
  std::unordered_map<uint64_t, Future<void, Raises<>>> challengeTimers_;
  // The lookup steps started by queries. A cancelled query leaves its steps
  // running to their end, with nobody else holding them; `closeWait` waits for
  // them once their responses have been completed with none.
  std::vector<Future<std::vector<Rc<Node>>, CancelOnly>> lookupSteps_;
};

// The distances one lookup step asks for: the target's own, then alternately
// one further and one nearer, skipping 0 and values above 256.
std::vector<uint16_t> lookupDistances(const NodeId& target, const NodeId& dest);
// Whether a record from `sender` may announce `announced`: a global unicast
// address always; a loopback one only from loopback, a site-local one only from
// site-local.
bool validIp(const IpAddress& sender, const IpAddress& announced);

}  // namespace ravo::discv5
