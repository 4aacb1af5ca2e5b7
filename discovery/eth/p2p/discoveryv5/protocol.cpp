/*
 * Runs a Node Discovery v5 endpoint: it answers peers' requests, sends its own, and keeps the
 * routing table and the local record current. A datagram goes from `processClient` to `receive`,
 * which decodes it and deals with handshakes, and on to `handleMessage`, which answers a request
 * or completes the future waiting for that response. Outgoing packets pass the send limits in
 * `sendAll`. A request is remembered twice, as a message under its nonce for a WHOAREYOU and as a
 * future under node id and request id, and timers clear both. The life cycle is `newProtocol`,
 * `open`, `start`, `closeWait`.
 */
#include "discovery/eth/p2p/discoveryv5/protocol.h"

#include <algorithm>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "discovery/eth/p2p/discoveryv5/messages_encoding.h"
#include "dravent/transports/ipnet.h"
#include "foundation/quillspire/log.h"

namespace ravo::discv5 {

RAVO_LOG_TOPICS("nodes-verification");

namespace {

std::string_view asText(ByteView b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

std::vector<FieldPair> toFieldPairs(const std::vector<std::pair<std::string, Bytes>>& fields) {
  std::vector<FieldPair> out;
  out.reserve(fields.size());
  for (const auto& [key, value] : fields) out.push_back({key, Field::ofBytes(value)});
  return out;
}

// A negative setting would wrap to a huge bound; `SendLimits` raises it to
// its least instead.
size_t atLeastZero(int setting) {
  return static_cast<size_t>(std::max(setting, 0));
}

Address toAddress(const TransportAddress& a) {
  return Address{toIpAddress(a), a.port};
}

// The receive callback: reads the datagram and hands it to the protocol, which
// processes it to the end before the next one is read.
Future<void> processClient(Rc<DatagramTransport> transp, TransportAddress raddr) {
  // `open` passes the protocol as the transport's user data, so this cast must match the type
  // given there.
  auto* protocol = static_cast<Protocol*>(transp->udata);
  std::vector<uint8_t> datagram;
  try {
    datagram = getMessage(*transp);
  } catch (const TransportError&) {
    // A datagram that cannot be read is dropped and the callback still completes normally, so one
    // receive error does not count as a failure of the callback.
    return Future<void>::completedVoid();
  }
  protocol->receive(toAddress(raddr), datagram);
  return Future<void>::completedVoid();
}

}  // namespace

const DiscoveryConfig defaultDiscoveryConfig{};

DiscoveryConfig DiscoveryConfig::init(uint64_t tableIpLimit, uint64_t bucketIpLimit, int bitsPerHop,
                                      Duration handshakeTimeout, Duration responseTimeout,
                                      int sessionsSize) {
  // Settings without a parameter here, such as the challenge bounds and the send queue sizes, keep
  // the defaults of `DiscoveryConfig`.
  DiscoveryConfig c;
  c.tableIpLimits = TableIpLimits{tableIpLimit, bucketIpLimit};
  c.bitsPerHop = bitsPerHop;
  c.handshakeTimeout = handshakeTimeout;
  c.responseTimeout = responseTimeout;
  c.sessionsSize = sessionsSize;
  return c;
}

DiscoveryConfig DiscoveryConfig::init(uint64_t tableIpLimit, uint64_t bucketIpLimit, int bitsPerHop,
                                      int sessionsSize) {
  // Without explicit timeouts a challenge lives 2 seconds and a request waits 4 seconds for its
  // response.
  return init(tableIpLimit, bucketIpLimit, bitsPerHop, seconds(2), seconds(4), sessionsSize);
}

DiscoveryClock systemClock() {
  // The protocol reads time and sleeps through this pair, so a caller of `newProtocol` can supply
  // a clock of its own and drive the timeouts with it.
  return DiscoveryClock{[] { return now(); }, [](Duration d) { return sleepAsync(d); }};
}

size_t AwaitKeyHash::operator()(const AwaitKey& k) const noexcept {
  // The factor 31 keeps the two parts from being interchangeable, and requests to one node differ
  // through their request id.
  return NodeIdHash{}(k.nodeId) * 31 + RequestIdHash{}(k.reqId);
}
size_t NonceHash::operator()(const Nonce& n) const noexcept {
  return std::hash<std::string_view>{}(asText(n));
}
size_t BytesKeyHash::operator()(const Bytes& b) const noexcept {
  return std::hash<std::string_view>{}(asText(b));
}

Counter& discv5NetworkBytes() {
  // The static is created on the first call and shared by later ones. The other counter functions
  // work the same way, and the object at the end of the file calls them all at load, so that each
  // counter exists before any traffic.
  static auto c = newCounter("discv5_network_bytes", "discv5 traffic", {"direction"});
  return *c;
}
Counter& discoveryMessageRequestsOutgoing() {
  static auto c = newCounter("discovery_message_requests_outgoing",
                             "Discovery protocol outgoing message requests", {"response"});
  return *c;
}
Counter& discoveryMessageRequestsIncoming() {
  static auto c = newCounter("discovery_message_requests_incoming",
                             "Discovery protocol incoming message requests", {"response"});
  return *c;
}
Counter& discoveryUnsolicitedMessages() {
  static auto c = newCounter("discovery_unsolicited_messages",
                             "Discovery protocol unsolicited or timed-out messages");
  return *c;
}
Counter& discoveryEnrAutoUpdate() {
  static auto c = newCounter("discovery_enr_auto_update",
                             "Amount of discovery IP:port address ENR auto updates");
  return *c;
}

// ---- construction and lifecycle ----

Protocol::Protocol(RoutingTable table, Codec codec, AddressLimits limits, SendLimits sendLimits,
                   IpVote vote)
    : routingTable(std::move(table)),
      codec(std::move(codec)),
      addressLimits(std::move(limits)),
      sendLimits(std::move(sendLimits)),
      ipVote(std::move(vote)) {
  // A challenge that leaves early takes its timer along: otherwise a flood of
  // new ids would pile up timers while the table stays at its bound.
  this->codec.handshakes.onDrop = [this](uint64_t serial) {
    auto it = challengeTimers_.find(serial);
    // A timer that has run out has already removed its own entry in `expireChallenge`, so there is
    // nothing left to cancel.
    if (it == challengeTimers_.end()) return;
    cancelSoon(baseOf(it->second));
    challengeTimers_.erase(it);
  };
  // `this->` is required in these assignments: plain `codec` would name the constructor parameter,
  // which has been moved from. The callbacks capture `this`, so the object must stay at its
  // address for as long as the codec can call them.
  this->codec.handshakes.onShareFull = [this](const std::string& source) {
    addressLimits.limited(source, "challenge_share");
  };
  this->codec.sessions.onShareFull = [this](const std::string& source) {
    addressLimits.limited(source, "session_share");
  };
  // Handshake checks are charged to the sending host as `sourceOf` names it, so a peer gets no new
  // allowance by changing its port.
  this->codec.admitHandshakeCheck = [this](const Address& from) {
    return addressLimits.tryTake(sourceOf(from), AddressLimits::Cost::HandshakeCheck, clock.now());
  };
}

// Builds the whole object but opens no socket and starts no loop; `open` and `start` do that.
// Settings that cannot work, such as a record that cannot be signed or a table that refuses its
// limits, end in a `DiscoveryConfigError`, so a returned protocol has a valid local record.
Rc<Protocol> Protocol::newProtocol(const EthPrivateKey& privKey, std::optional<IpAddress> enrIp,
                                   std::optional<uint16_t> enrTcpPort,
                                   std::optional<uint16_t> enrUdpPort,
                                   const std::vector<std::pair<std::string, Bytes>>& localEnrFields,
                                   std::vector<Record> bootstrapRecords,
                                   std::optional<Record> previousRecord, uint16_t bindPort,
                                   IpAddress bindIp, bool enrAutoUpdate, bool banNodes,
                                   const DiscoveryConfig& config, SkRngFill rng,
                                   DiscoveryClock clock) {
  RAVO_ASSERT(bool(rng), "RNG initialization failed");
  const std::vector<FieldPair> fields = toFieldPairs(localEnrFields);
  Record record;
  // A node that kept its earlier record continues from it with the new settings applied. Without
  // one, a fresh record starts at sequence number 1.
  if (previousRecord) {
    record = std::move(*previousRecord);
    auto r = update(record, privKey, enrIp, enrTcpPort, enrUdpPort, fields);
    if (r.isErr())
      throw DiscoveryConfigError("Record within size limits and correct key: " + r.error());
  } else {
    auto r = Record::init(1, privKey, enrIp, enrTcpPort, enrUdpPort, fields);
    if (r.isErr()) throw DiscoveryConfigError("Record within size limits: " + r.error());
    record = std::move(r.value());
  }
  // The table, the codec and `localNode` below share this one object, so a later change to the
  // local record through `localNode` is seen by all three.
  Rc<Node> local = Node::fromRecord(record);
  // `rng` and `clock.now` are copied here and moved into the protocol only at the end. Moving them
  // earlier would hand the table or the IP vote an empty function.
  auto table = RoutingTable::init(local, config.bitsPerHop, config.tableIpLimits, rng,
                                  XorDistanceCalculator, clock.now);
  if (table.isErr()) throw DiscoveryConfigError(table.error());
  // A negative size would wrap to a huge capacity; it stores nothing instead.
  const size_t sessions = static_cast<size_t>(std::max(config.sessionsSize, 0));
  // Unlike the session count, these three bounds are raised to at least 1, so a setting of 0 or
  // below still leaves room for one challenge, one per address and one session per address.
  const size_t challenges = static_cast<size_t>(std::max(config.challengesSize, 1));
  const size_t perAddress = static_cast<size_t>(std::max(config.challengesPerAddress, 1));
  const size_t sessionsPerAddress = static_cast<size_t>(std::max(config.sessionsPerAddress, 1));
  Rc<Protocol> p(new Protocol(
      std::move(table.value()),
      Codec(local, privKey, sessions, config.protocolId, challenges, perAddress,
            sessionsPerAddress),
      AddressLimits(config.challengesPerAddressPerSecond, config.handshakeChecksPerAddressPerSecond,
                    config.requestsPerAddressPerSecond),
      SendLimits(
          {atLeastZero(config.sendQueueDatagrams), atLeastZero(config.sendQueueBytes)},
          {atLeastZero(config.sendDatagramsPerAddress), atLeastZero(config.sendBytesPerAddress)}),
      IpVote::init(IpVoteThreshold, clock.now)));
  p->localNode = local;
  p->privateKey = privKey;
  p->bindAddress = OptAddress{bindIp, bindPort};
  p->bootstrapRecords = std::move(bootstrapRecords);
  p->enrAutoUpdate = enrAutoUpdate;
  p->banNodes = banNodes;
  p->handshakeTimeout = config.handshakeTimeout;
  p->responseTimeout = config.responseTimeout;
  p->rng = std::move(rng);
  p->clock = std::move(clock);
  return p;
}

void Protocol::open() {
  // The address is dereferenced unchecked; `newProtocol` has set it.
  TransportAddress local = initTAddress(*bindAddress.ip, bindAddress.port);
  transp = newDatagramTransport(processClient, AnyAddress, local, -1, {}, this, nullptr,
                                DefaultDatagramBufferSize, 0, DualStackType::Auto);
  // Bootstrap records enter the table here, before `start`, so that the first lookup of the
  // refresh loop has nodes to ask.
  seedTable();
}

void Protocol::start() {
  // Needs `open` first. Without a transport `sendTo` merely counts the bytes, so the requests of
  // these loops would run into their timeouts, and each timeout reports the asked node to the
  // table.
  refreshLoop = runRefreshLoop();
  revalidateLoop = runRevalidateLoop();
  ipMajorityLoop = runIpMajorityLoop();
}

// Ends everything in an order where no later step can revive an earlier one: first the loops that
// create work, then the socket, the sends and the timers, and at last the waits that those timers
// would have ended.
Future<void, Raises<>> Protocol::closeWait() {
  Rc<Protocol> self(this);
  // Set before the first suspension. From here on `sendAll`, `registerRequest`, `waitMessage` and
  // `sendWhoareyou` decline, so code still running cannot add sends or timers to groups that are
  // being emptied.
  closing_ = true;
  std::vector<Future<void, Raises<>>> loops;
  // All loops are told to stop before any is awaited, so they wind down side by side. A loop that
  // was not started is an empty future and is skipped.
  for (auto* loop : {&revalidateLoop, &refreshLoop, &ipMajorityLoop}) {
    if (*loop) loops.push_back(cancelAndWait(*loop));
  }
  for (auto& f : loops) co_await f;
  if (transp) co_await ravo::closeWait(transp);
  co_await tasks_.cancelAndWaitAll();
  co_await timers_.cancelAndWaitAll();
  // Their timers are gone: a caller still waiting hears "no answer" now.
  auto awaited = std::move(awaitedMessages);
  awaitedMessages.clear();
  // Walks the moved-out map, so a waiter that resumes and touches `awaitedMessages` cannot disturb
  // the iteration.
  for (auto& [key, fut] : awaited) {
    if (!fut.finished()) fut.complete(std::nullopt);
  }
  // The timers that would have removed these entries were cancelled above, so the remaining state
  // is cleared by hand.
  pendingRequests.clear();
  codec.handshakes.clear();
  challengeTimers_.clear();
  // Every wait of a lookup step has just ended, and from now on nothing new
  // is awaited, so the steps end within a few loop turns.
  auto steps = std::move(lookupSteps_);
  lookupSteps_.clear();
  for (auto& step : steps) co_await awaitFinished(step);
}

size_t Protocol::runningTasks() const {
  size_t steps = 0;
  // Finished steps stay in the list until a query starts its next one, so they have to be left out
  // of the count.
  for (const auto& step : lookupSteps_) steps += step.finished() ? 0 : 1;
  return tasks_.running() + timers_.running() + steps;
}

// ---- sending ----

void Protocol::send(const Address& to, Bytes packet) {
  std::vector<Bytes> one;
  one.push_back(std::move(packet));
  sendAll(to, std::move(one));
}

void Protocol::send(const Node& to, Bytes packet) {
  RAVO_ASSERT(to.address.has_value(), "send to a node without address");
  send(*to.address, std::move(packet));
}

bool Protocol::admit(const std::string& destination, size_t datagrams, size_t bytes, bool hold) {
  // With `hold` the room is reserved, and each datagram must later be released, which `sendTo`
  // does. Without it the limits are merely consulted. In both cases `Held` means there is room;
  // other outcomes are recorded against the destination.
  const SendLimits::Outcome outcome = hold ? sendLimits.tryHold(destination, datagrams, bytes)
                                           : sendLimits.check(destination, datagrams, bytes);
  if (outcome == SendLimits::Outcome::Held) return true;
  addressLimits.limited(destination,
                        outcome == SendLimits::Outcome::ShareFull ? "send_share" : "send_queue");
  return false;
}

// Admits the packets as a group: either all are sent or all are dropped, so a NODES answer
// announcing several messages does not lose part of them to the limits. The reservation covers the
// sum, and each `sendTo` gives back its own packet's share.
void Protocol::sendAll(const Address& to, std::vector<Bytes> packets) {
  size_t bytes = 0;
  for (const Bytes& p : packets) bytes += p.size();
  if (closing_) {
    // The socket is gone or going: swallowed like any failed send.
    incCounter(discv5NetworkBytes(), {"out"}, static_cast<double>(bytes));
    return;
  }
  // Limits are kept per host and not per port, by the same key that `admitRequest` uses for
  // incoming requests.
  std::string destination = sourceOf(to);
  if (!admit(destination, packets.size(), bytes, true)) return;
  for (Bytes& p : packets) tasks_.add(sendTo(to, destination, std::move(p)));
}

// The parameters are taken by value because the coroutine outlives the call in `sendAll` that
// started it.
Future<void, Raises<>> Protocol::sendTo(Address to, std::string destination, Bytes packet) {
  Rc<Protocol> self(this);
  // Gives the datagram's place back however the send ends, cancelled at close
  // included.
  struct Held {
    SendLimits& limits;
    std::string destination;
    size_t bytes;
    ~Held() { limits.release(destination, bytes); }
  } held{sendLimits, std::move(destination), packet.size()};
  // Taken before the packet is moved into the transport call; afterwards its size would be lost to
  // the counter.
  const auto length = static_cast<double>(packet.size());
  if (transp) {
    auto sent = ravo::sendTo(transp, initTAddress(to.ip, to.port), std::move(packet));
    // Waits for the end of the send without raising its error, so a failed send is counted like a
    // successful one and is otherwise ignored. A cancellation is passed on, so that the task ends
    // as cancelled.
    co_await awaitFinished(sent);
    incCounter(discv5NetworkBytes(), {"out"}, length);
    if (sent.cancelled()) throw CancelledError();
    co_return;
  }
  incCounter(discv5NetworkBytes(), {"out"}, length);
}

// ---- reporting to the table ----

bool Protocol::isBootstrap(const Node& node) const {
  return std::find(bootstrapRecords.begin(), bootstrapRecords.end(), node.record) !=
         bootstrapRecords.end();
}

bool Protocol::addNode(const Rc<Node>& node) {
  // True just for a node that was newly added; every other outcome of the table, whatever its
  // reason, gives false.
  return routingTable.addNode(node) == AddNodeOutcome::Added;
}

bool Protocol::addNode(const Record& record) {
  return addNode(Node::fromRecord(record));
}

void Protocol::banNode(const Rc<Node>& node, Duration period) {
  // Bootstrap nodes are exempt from bans and replacement alike, so that failures cannot remove the
  // entry points into the network.
  if (isBootstrap(*node)) return;
  // With banning switched off, a misbehaving node is treated like one that did not answer: the
  // table is asked to replace it.
  if (banNodes)
    routingTable.banNode(node->id, period);
  else
    routingTable.replaceNode(node);
}

void Protocol::replaceNode(const Rc<Node>& node) {
  if (isBootstrap(*node)) return;
  routingTable.replaceNode(node);
}

void Protocol::seedTable() {
  for (const auto& record : bootstrapRecords) addNode(record);
}

bool Protocol::isBanned(const NodeId& id) const {
  // The setting is tested first, so with banning off no node counts as banned, whatever the table
  // holds.
  return banNodes && routingTable.isBanned(id);
}

// ---- reception ----

void Protocol::receive(const Address& from, ByteView datagram) {
  // Counted before decoding, so the figure includes datagrams that are then dropped as
  // undecodable.
  incCounter(discv5NetworkBytes(), {"in"}, static_cast<double>(datagram.size()));
  auto decoded = codec.decodePacket(from, datagram);
  if (decoded.isErr()) return;
  const Packet& packet = decoded.value();
  switch (packet.flag) {
    case Flag::OrdinaryMessage: {
      if (isBanned(packet.srcId())) return;
      // A packet without a message is one the codec could not read, typically because no session
      // exists with the sender. It is answered with a WHOAREYOU that quotes the packet's nonce,
      // which lets the peer find the request it belongs to.
      if (packet.messageOpt())
        handleMessage(packet.srcId(), from, *packet.messageOpt(), nullptr);
      else
        sendWhoareyou(packet.srcId(), from, packet.requestNonce(), getNode(packet.srcId()));
      return;
    }
    case Flag::Whoareyou: {
      const WhoareyouData& whoareyou = packet.whoareyou();
      // The nonce must be that of a request still pending here; any other WHOAREYOU is ignored.
      // The entry is removed before answering, so a second WHOAREYOU for the same nonce brings no
      // second handshake.
      auto it = pendingRequests.find(whoareyou.requestNonce);
      if (it == pendingRequests.end()) return;
      PendingRequest pr = std::move(it->second);
      pendingRequests.erase(it);
      // The handshake goes to the address held in the node, not to the one the WHOAREYOU came
      // from. `sendRequest` has asserted that this address exists.
      const Address to = *pr.node->address;
      Bytes hs =
          codec.encodeHandshakePacket(rng, pr.node->id, to, pr.message, whoareyou, pr.node->pubkey);
      codec.sessions.setEnr(pr.node->id, to, pr.node->record);
      send(to, std::move(hs));
      return;
    }
    case Flag::HandshakeMessage: {
      const NodeId& srcId = packet.srcIdHs();
      if (isBanned(srcId)) return;
      if (const Rc<Node>& node = packet.node()) {
        // A record sent in the handshake enters the table when its address is the one the packet
        // came from. Otherwise the node stays out of the table, but its record is still stored
        // with the session and its message is still handled.
        if (node->address && *node->address == from) addNode(node);
        codec.sessions.setEnr(srcId, from, node->record);
      } else if (Rc<Node> known = getNode(srcId)) {
        codec.sessions.setEnr(srcId, from, known->record);
      }
      handleMessage(srcId, from, packet.message(), packet.node());
      return;
    }
  }
}

void Protocol::handleMessage(const NodeId& srcId, const Address& from,
                             const discv5::Message& message, const Rc<Node>& node) {
  // These are the kinds that get an answer, so they alone are charged to the sender's request
  // budget. Responses skip it, because they must match a wait that this node opened itself.
  const bool request = message.kind == MessageKind::ping || message.kind == MessageKind::findNode ||
                       message.kind == MessageKind::talkReq;
  // A refused request is dropped in silence but counted twice, as incoming and as "no_response",
  // just like the topic kinds below that have no handler.
  if (request && !admitRequest(from, message.kind)) {
    incCounter(discoveryMessageRequestsIncoming());
    incCounter(discoveryMessageRequestsIncoming(), {"no_response"});
    return;
  }
  switch (message.kind) {
    case MessageKind::ping:
      incCounter(discoveryMessageRequestsIncoming());
      handlePing(srcId, from, message.reqId);
      return;
    case MessageKind::findNode:
      incCounter(discoveryMessageRequestsIncoming());
      handleFindNode(srcId, from, message.findNode(), message.reqId);
      return;
    case MessageKind::talkReq:
      incCounter(discoveryMessageRequestsIncoming());
      handleTalkReq(srcId, from, message.talkReq(), message.reqId, node);
      return;
    case MessageKind::regTopic:
    case MessageKind::topicQuery:
      incCounter(discoveryMessageRequestsIncoming());
      incCounter(discoveryMessageRequestsIncoming(), {"no_response"});
      return;
    default: {
      // The key joins the sender's id with the request id, so a response that copies a request id
      // but comes from another node finds no wait. The kind is not compared here; `ping` and
      // `waitNodes` do that.
      auto it = awaitedMessages.find(AwaitKey{srcId, message.reqId});
      if (it == awaitedMessages.end()) {
        incCounter(discoveryUnsolicitedMessages());
        return;
      }
      AwaitedMessage fut = std::move(it->second);
      // Removed before the future is completed: `waitNodes` waits again under the same key for the
      // next message, and a later erase could remove that new wait.
      awaitedMessages.erase(it);
      if (!fut.finished()) fut.complete(std::optional<discv5::Message>(message));
      return;
    }
  }
}

bool Protocol::admitRequest(const Address& from, MessageKind kind) {
  const std::string source = sourceOf(from);
  // The request token is spent first and is not returned when the second check refuses.
  if (!addressLimits.tryTake(source, AddressLimits::Cost::Request, clock.now())) return false;
  // Asks whether the largest possible number of answer datagrams would fit, before any work is
  // spent on building them. Nothing is reserved here; `sendAll` makes the reservation with the
  // real sizes.
  const size_t datagrams = kind == MessageKind::findNode ? NodesDatagramsLimit : 1;
  return admit(source, datagrams, datagrams * minPacketSize, false);
}

void Protocol::sendResponse(const NodeId& toId, const Address& to,
                            const std::vector<Bytes>& messages) {
  std::vector<Bytes> packets;
  packets.reserve(messages.size());
  for (const Bytes& m : messages)
    packets.push_back(codec.encodeMessagePacket(rng, toId, to, m).packet);
  sendAll(to, std::move(packets));
}

void Protocol::handlePing(const NodeId& srcId, const Address& from, const RequestId& reqId) {
  // Tells the peer our record's sequence number and the address its ping came from. This is the
  // pair that `revalidateNode` uses on the other side, to spot a newer record and to vote on the
  // external address.
  PongMessage pong{localNode->record.seqNum, from.ip, from.port};
  sendResponse(srcId, from, {encodeMessage(pong, reqId)});
}

void Protocol::handleFindNode(const NodeId& srcId, const Address& from, const FindNodeMessage& body,
                              const RequestId& reqId) {
  const auto& d = body.distances;
  if (d.empty()) return sendNodes(srcId, from, reqId, {});
  // Distance 0 stands for the node itself and overrides the rest of the list: a request for 0 and
  // 250 is answered with the local record alone.
  if (std::find(d.begin(), d.end(), 0) != d.end())
    return sendNodes(srcId, from, reqId, {localNode});
  if (std::all_of(d.begin(), d.end(), [](uint16_t x) { return x <= ID_SIZE; }))
    return sendNodes(srcId, from, reqId,
                     routingTable.neighboursAtDistances(d, FindNodeResultLimit, true));
  // One distance beyond `ID_SIZE` empties the whole answer, even if the others are valid. The
  // reply is still sent, so the peer need not wait for its timeout.
  sendNodes(srcId, from, reqId, {});
}

void Protocol::sendNodes(const NodeId& toId, const Address& to, const RequestId& reqId,
                         const std::vector<Rc<Node>>& nodes) {
  constexpr size_t perMessage = NodesRecordsPerMessage;
  if (nodes.empty()) {
    // An empty result is one message with a total of 1, so that the requester knows nothing more
    // will follow.
    sendResponse(toId, to, {encodeMessage(NodesMessage{1, {}}, reqId)});
    return;
  }
  std::vector<Bytes> messages;
  // The total is the node count divided by the message size, rounded up, and each message carries
  // it. Were `NodesRecordsPerMessage` 3, then 7 nodes would give (7 + 2) / 3 = 3 messages with 3,
  // 3 and 1 records.
  NodesMessage message{static_cast<uint32_t>((nodes.size() + perMessage - 1) / perMessage), {}};
  for (const auto& n : nodes) {
    message.enrs.push_back(n->record);
    if (message.enrs.size() == perMessage) {
      messages.push_back(encodeMessage(message, reqId));
      message.enrs.clear();
    }
  }
  if (!message.enrs.empty()) messages.push_back(encodeMessage(message, reqId));
  sendResponse(toId, to, messages);
}

void Protocol::handleTalkReq(const NodeId& srcId, const Address& from, const TalkReqMessage& body,
                             const RequestId& reqId, const Rc<Node>& node) {
  Bytes response;
  auto it = talkProtocols.find(body.protocol);
  // A protocol without a handler is answered too, with an empty response, so the peer can tell it
  // from a lost packet. The handler runs inside the receive path, so the next datagram waits until
  // it returns.
  if (it != talkProtocols.end() && it->second && it->second->protocolHandler)
    response = it->second->protocolHandler(*it->second, body.request, srcId, from, node);
  sendResponse(srcId, from, {encodeMessage(TalkRespMessage{std::move(response)}, reqId)});
}

void Protocol::sendWhoareyou(const NodeId& toId, const Address& to, const Nonce& requestNonce,
                             const Rc<Node>& node) {
  HandshakeKey key{toId, to};
  // While a challenge to this id and address is open, further unreadable packets bring no new one,
  // so the peer can still answer the first. This test comes before the token is taken, so such
  // repeats cost the host nothing.
  if (closing_ || codec.hasHandshake(key)) return;
  if (!addressLimits.tryTake(sourceOf(to), AddressLimits::Cost::Challenge, clock.now())) return;
  // Sequence number 0 says that no record of the peer is known, which asks it to include its
  // record in the handshake.
  const uint64_t seq = node ? node->record.seqNum : 0;
  std::optional<EthPublicKey> pubkey;
  if (node) pubkey = node->pubkey;
  Bytes packet = codec.encodeWhoareyouPacket(rng, toId, to, requestNonce, seq, pubkey);
  // Read after the encode call, since that is what creates the challenge this serial identifies.
  // The serial tells it apart from a later challenge under the same key.
  const uint64_t serial = codec.handshakes.serialOf(key);
  auto timer = expireChallenge(key, serial);
  // If the sleep ends at once, the timer has already run and tried to remove its entry. Storing it
  // now would leave an entry that nothing removes.
  if (!timer.finished()) challengeTimers_.emplace(serial, timer);
  timers_.add(std::move(timer));
  send(to, std::move(packet));
}

Future<void, Raises<>> Protocol::expireChallenge(HandshakeKey key, uint64_t serial) {
  Rc<Protocol> self(this);
  co_await clock.sleep(handshakeTimeout);
  // Taken out before `expire`: should that report the drop through `onDrop`, the callback finds no
  // timer and does not cancel the coroutine that is running it.
  challengeTimers_.erase(serial);
  // The challenge may have been answered and a new one issued under the same
  // key since: that one has its own timer, and removing it early would fail
  // the handshake that answers it.
  codec.handshakes.expire(key, serial);
}

// ---- requests ----

void Protocol::registerRequest(const Rc<Node>& node, Bytes message, const Nonce& nonce) {
  // Keeps the plain message under the packet's nonce, because after a WHOAREYOU it has to be
  // encoded again inside the handshake. A nonce already present keeps its first entry and its
  // first timer.
  if (closing_ || pendingRequests.contains(nonce)) return;
  pendingRequests.emplace(nonce, PendingRequest{node, std::move(message)});
  timers_.add(expireRequest(nonce));
}

Future<void, Raises<>> Protocol::expireRequest(Nonce nonce) {
  Rc<Protocol> self(this);
  co_await clock.sleep(responseTimeout);
  // If a WHOAREYOU has already used the entry, this erase finds nothing and has no effect.
  pendingRequests.erase(nonce);
}

RequestId Protocol::sendRequest(const Rc<Node>& toNode, Bytes message, const RequestId& reqId) {
  RAVO_ASSERT(toNode->address.has_value(), "request to a node without address");
  // The order matters: encoding reads the message before it is moved into the pending entry, and
  // the entry exists before the packet is sent, so a quick WHOAREYOU can find it.
  EncodedPacket p = codec.encodeMessagePacket(rng, toNode->id, *toNode->address, message);
  registerRequest(toNode, std::move(message), p.nonce);
  send(*toNode, std::move(p.packet));
  incCounter(discoveryMessageRequestsOutgoing());
  return reqId;
}

RequestId Protocol::sendMessage(const Rc<Node>& toNode, const PingMessage& body) {
  // The same id goes into the encoded message and back to the caller, who passes it to
  // `waitMessage` to receive the answer.
  RequestId reqId = RequestId::init(rng);
  return sendRequest(toNode, encodeMessage(body, reqId), reqId);
}

RequestId Protocol::sendMessage(const Rc<Node>& toNode, const FindNodeMessage& body) {
  RequestId reqId = RequestId::init(rng);
  return sendRequest(toNode, encodeMessage(body, reqId), reqId);
}

AwaitedMessage Protocol::waitMessage(const Rc<Node>& node, const RequestId& reqId) {
  // After close nothing can answer, and no timer may start.
  if (closing_) return AwaitedMessage::completedWith(std::optional<discv5::Message>());
  auto fut = AwaitedMessage::init("discv5.waitMessage");
  AwaitKey key{node->id, reqId};
  // A newer wait replaces an older one under the same key. The older future is not lost: its own
  // timer still completes it with no answer.
  awaitedMessages.insert_or_assign(key, fut);
  timers_.add(expireAwait(std::move(key), fut));
  return fut;
}

Future<void, Raises<>> Protocol::expireAwait(AwaitKey key, AwaitedMessage fut) {
  Rc<Protocol> self(this);
  co_await clock.sleep(responseTimeout);
  // A later wait for the same request (the next NODES message) owns the entry
  // now: removing it would turn that message into an unsolicited one.
  auto it = awaitedMessages.find(key);
  if (it != awaitedMessages.end() && it->second == fut) awaitedMessages.erase(it);
  if (!fut.finished()) fut.complete(std::nullopt);
}

std::string Protocol::noResponse(const Rc<Node>& node, const char* error) {
  // Silence may be mere packet loss, so the node is offered for replacement instead of being
  // banned. The text is handed back so that callers can report and return in one expression.
  replaceNode(node);
  incCounter(discoveryMessageRequestsOutgoing(), {"no_response"});
  return error;
}

std::string Protocol::invalidResponse(const Rc<Node>& node, const char* error) {
  // An answer of the wrong kind carries the right request id, so it does come from the node that
  // was asked. That is held against it with a ban, or a replacement when banning is off.
  banNode(node, BanPeriod);
  incCounter(discoveryMessageRequestsOutgoing(), {"invalid_response"});
  return error;
}

Future<DiscResult<PongMessage>, CancelOnly> Protocol::ping(Rc<Node> toNode) {
  Rc<Protocol> self(this);
  if (isBanned(toNode->id)) co_return err(std::string("toNode is banned"));
  RequestId reqId = sendMessage(toNode, PingMessage{localNode->record.seqNum});
  // The wait is registered right after sending, with no suspension in between, so the response
  // cannot be processed before there is a future for it.
  std::optional<discv5::Message> resp = co_await waitMessage(toNode, reqId);
  if (!resp) co_return err(noResponse(toNode, "Pong message not received in time"));
  if (resp->kind != MessageKind::pong)
    co_return err(invalidResponse(toNode, "Invalid response to ping message"));
  // Reached only with a valid pong; a timeout or a wrong kind has already returned and been
  // reported to the table.
  routingTable.setJustSeen(toNode);
  co_return ok(resp->pong());
}

// ---- lookups ----

std::vector<uint16_t> lookupDistances(const NodeId& target, const NodeId& dest) {
  // Starts at the distance between target and asked node and widens in both directions until
  // `LookupRequestLimit` entries are found. For 100 the order is 100, 101, 99, 102, 98. Values
  // above `ID_SIZE` or below 1 are skipped, so near either end the list grows to one side. A 0
  // appears just when both ids are equal.
  const int td = logDistance(target, dest);
  std::vector<uint16_t> out{static_cast<uint16_t>(td)};
  for (int i = 1; out.size() < LookupRequestLimit; ++i) {
    if (td + i <= ID_SIZE) out.push_back(static_cast<uint16_t>(td + i));
    if (out.size() < LookupRequestLimit && td - i > 0) out.push_back(static_cast<uint16_t>(td - i));
  }
  return out;
}

bool validIp(const IpAddress& sender, const IpAddress& announced) {
  // Judges an announced address by where the announcement came from. A global address is accepted
  // from anyone, while a loopback or site-local one is accepted only from a sender in the same
  // range, since elsewhere it would point into the wrong network. The ports are irrelevant and set
  // to 0.
  const TransportAddress s = initTAddress(sender, 0);
  const TransportAddress a = initTAddress(announced, 0);
  if (isGlobalUnicast(a)) return true;
  if (isLoopback(a) && isLoopback(s)) return true;
  return isSiteLocal(a) && isSiteLocal(s);
}

Future<DiscResult<std::vector<Record>>, CancelOnly> Protocol::waitNodes(Rc<Node> fromNode,
                                                                        RequestId reqId) {
  Rc<Protocol> self(this);
  std::optional<discv5::Message> first = co_await waitMessage(fromNode, reqId);
  if (!first) co_return err(noResponse(fromNode, "Nodes message not received in time"));
  if (first->kind != MessageKind::nodes)
    co_return err(invalidResponse(fromNode, "Invalid response to find node message"));
  std::vector<Record> records = first->nodes().enrs;
  // The first message to arrive fixes the total; later ones are not compared with it. A total of 0
  // or 1 skips the loop.
  const uint32_t total = first->nodes().total;
  // Only 16 records are ever examined: a peer announcing a huge total must not
  // keep this step, and its record list, alive for as long as it sends.
  for (uint32_t i = 1; i < total && records.size() < FindNodeResultLimit; ++i) {
    std::optional<discv5::Message> next = co_await waitMessage(fromNode, reqId);
    // Once one message has arrived, a missing or unexpected later one is no error: the records so
    // far are returned and the node is not penalised. Each round has its own full response
    // timeout.
    if (!next || next->kind != MessageKind::nodes) break;
    const auto& enrs = next->nodes().enrs;
    // The message is appended whole, so the list may run past `FindNodeResultLimit`;
    // `verifyNodesRecords` does the exact cut.
    records.insert(records.end(), enrs.begin(), enrs.end());
  }
  co_return ok(std::move(records));
}

std::vector<Rc<Node>> Protocol::verifyNodesRecords(
    const std::vector<Record>& enrs, const Node& fromNode, size_t limit,
    const std::optional<std::vector<uint16_t>>& distances) {
  std::vector<Rc<Node>> accepted;
  std::unordered_set<NodeId, NodeIdHash> ids;
  size_t examined = 0;
  for (const Record& r : enrs) {
    // The limit applies to records looked at, not to those accepted, so duplicates and invalid
    // entries use it up as well.
    if (examined >= limit) {
      RAVO_DEBUG("Too many ENRs", (enrs, enrs.size()), (limit, limit),
                 (sender, toURI(fromNode.record)));
      break;
    }
    ++examined;
    Rc<Node> n = Node::fromRecord(r);
    if (ids.contains(n->id)) {
      RAVO_TRACE("Duplicate node ids", (record, toURI(r)), (id, shortLog(n->id)),
                 (sender, toURI(fromNode.record)));
      continue;
    }
    // Dereferences the sender's address, so `fromNode` must have one. In `findNode` this holds
    // because `sendRequest` has asserted it.
    if (!n->address || !validIp(fromNode.address->ip, n->address->ip)) {
      RAVO_TRACE("Invalid ip-address", (record, toURI(r)), (node, shortLog(n)),
                 (sender, toURI(fromNode.record)));
      continue;
    }
    if (distances) {
      // The distance is measured from the answering node, as in the request. A record at a
      // distance that was not asked for is dropped; without a distance list the check is skipped.
      const uint16_t d = logDistance(n->id, fromNode.id);
      if (std::find(distances->begin(), distances->end(), d) == distances->end()) {
        RAVO_DEBUG("Incorrect distance", (record, toURI(r)), (sender, toURI(fromNode.record)));
        continue;
      }
    }
    // The id is noted on acceptance only, so a record refused for its address does not block a
    // later, valid record of the same node.
    ids.insert(n->id);
    accepted.push_back(std::move(n));
  }
  return accepted;
}

Future<DiscResult<std::vector<Rc<Node>>>, CancelOnly> Protocol::findNode(
    Rc<Node> toNode, std::vector<uint16_t> distances) {
  Rc<Protocol> self(this);
  if (isBanned(toNode->id)) co_return err(std::string("toNode is banned"));
  // The list is copied into the message because it is needed again below to check the answer.
  RequestId reqId = sendMessage(toNode, FindNodeMessage{distances});
  DiscResult<std::vector<Record>> records = co_await waitNodes(toNode, reqId);
  if (records.isErr()) co_return err(records.error());
  std::vector<Rc<Node>> nodes =
      verifyNodesRecords(records.value(), *toNode, FindNodeResultLimit, distances);
  // The node has answered, so it counts as seen even if none of its records passed the checks.
  routingTable.setJustSeen(toNode);
  std::erase_if(nodes, [&](const Rc<Node>& n) { return isBanned(n->id); });
  co_return ok(std::move(nodes));
}

Future<std::vector<Rc<Node>>, CancelOnly> Protocol::lookupWorker(Rc<Node> destNode, NodeId target) {
  Rc<Protocol> self(this);
  auto found = co_await findNode(destNode, lookupDistances(target, destNode->id));
  // A failed step contributes no nodes and does not stop the lookup; `findNode` has already
  // reported the node to the table where that applies.
  if (found.isErr()) co_return std::vector<Rc<Node>>{};
  for (const auto& n : found.value()) addNode(n);
  co_return std::move(found.value());
}

// Looks up nodes near the target by asking up to `k` nodes, with at most `LookupRequestLimit`
// requests in flight. It begins with the closest nodes of the table and returns every node met on
// the way, including those asked. The result is neither sorted again nor cut to `k`, so callers
// must not rely on its order or length.
Future<std::vector<Rc<Node>>, CancelOnly> Protocol::query(NodeId target, int k) {
  Rc<Protocol> self(this);
  const size_t limit = static_cast<size_t>(std::max(k, 0));
  std::vector<Rc<Node>> queryBuffer = routingTable.neighbours(target, limit, false);
  // `asked` and `seen` both start with the local id, so this node neither queries itself nor
  // appears among the nodes that others return.
  std::unordered_set<NodeId, NodeIdHash> asked{localNode->id};
  std::unordered_set<NodeId, NodeIdHash> seen{localNode->id};
  for (const auto& n : queryBuffer) seen.insert(n->id);
  std::vector<Future<std::vector<Rc<Node>>, CancelOnly>> pendingQueries;
  pendingQueries.reserve(LookupRequestLimit);
  while (true) {
    // Scans the first `k` entries again on every round, because `asked` already skips those done.
    // Nodes found later are appended at the end, so they get asked only when the table supplied
    // fewer than `k`.
    for (size_t i = 0;
         i < std::min(queryBuffer.size(), limit) && pendingQueries.size() < LookupRequestLimit;
         ++i) {
      const Rc<Node>& n = queryBuffer[i];
      if (asked.insert(n->id).second) {
        pendingQueries.push_back(lookupWorker(n, target));
        // Finished steps are dropped as new ones are added, which keeps the list short. It holds a
        // second reference to each step, so that `closeWait` can wait for steps whose query has
        // already gone.
        std::erase_if(lookupSteps_, [](const auto& step) { return step.finished(); });
        lookupSteps_.push_back(pendingQueries.back());
      }
    }
    if (pendingQueries.empty()) break;
    auto firstDone = one(pendingQueries);
    co_await awaitFinished(firstDone);
    // A cancelled wait is passed on to the caller and leaves `lastLookup` unchanged.
    if (firstDone.cancelled()) throw CancelledError();
    RAVO_ASSERT(firstDone.completed(), "pendingQueries should not have been empty");
    auto done = firstDone.value();
    auto pos = std::find(pendingQueries.begin(), pendingQueries.end(), done);
    *pos = std::move(pendingQueries.back());
    // The finished step's slot has been filled with the last one, so the removal shifts nothing;
    // the order of pending steps does not matter.
    pendingQueries.pop_back();
    // A step ends only by completing: lookupWorker turns every error into none.
    for (const auto& n : done.value()) {
      // A node returned by several peers enters the buffer once.
      if (seen.insert(n->id).second) queryBuffer.push_back(n);
    }
  }
  // Set however little was found. The refresh loop reads it and skips its own lookup when another
  // one ended recently.
  lastLookup = clock.now();
  co_return queryBuffer;
}

Future<std::vector<Rc<Node>>, CancelOnly> Protocol::queryRandom() {
  return query(random(rng), QueryRandomK);
}

// ---- maintenance ----

Future<void, CancelOnly> Protocol::populateTable() {
  Rc<Protocol> self(this);
  // A lookup of the own id finds the nodes closest to this one; the random target that follows
  // brings in nodes from other parts of the id space.
  co_await query(localNode->id, QueryRandomK);
  co_await queryRandom();
}

Future<void, Raises<>> Protocol::runRefreshLoop() {
  Rc<Protocol> self(this);
  co_await populateTable();
  while (true) {
    // `populateTable` has just set `lastLookup`, so the first pass normally does no lookup.
    // Expired bans are cleaned up on each pass, whether or not one was needed.
    if (clock.now() > lastLookup + RefreshInterval) co_await queryRandom();
    routingTable.cleanupExpiredBans();
    co_await clock.sleep(RefreshInterval);
  }
}

Future<void, Raises<>> Protocol::runRevalidateLoop() {
  Rc<Protocol> self(this);
  while (true) {
    // The pause is drawn anew each time, so checks do not fall into a fixed rhythm.
    const auto pause = static_cast<int64_t>(routingTable.rand(RevalidateMaxMillis));
    co_await clock.sleep(milliseconds(pause));
    // The check runs as a task of its own, so a node that does not answer cannot hold up the loop.
    // The table may have no node to offer, in which case the round is skipped.
    if (Rc<Node> n = routingTable.nodeToRevalidate(); n && !closing_)
      tasks_.add(revalidateNode(std::move(n)));
  }
}

Future<void, Raises<>> Protocol::revalidateNode(Rc<Node> node) {
  Rc<Protocol> self(this);
  DiscResult<PongMessage> pong = co_await ping(node);
  // Nothing to do on failure: `ping` has already had the node replaced or banned.
  if (pong.isErr()) co_return;
  const bool newer = pong.value().enrSeq > node->record.seqNum;
  if (newer) {
    // Distance 0 asks the node for its own record. `findNode` accepts only records at that
    // distance from the node, that is with its own id, so the front entry below cannot be some
    // other node.
    std::vector<uint16_t> ownRecord{0};
    auto fetched = co_await findNode(node, std::move(ownRecord));
    if (fetched.isOk() && !fetched.value().empty()) addNode(fetched.value().front());
  }
  // The vote counts even when fetching the newer record failed, since the pong itself was valid.
  castVote(node->id, pong.value());
}

void Protocol::castVote(const NodeId& voter, const PongMessage& pong) {
  ipVote.insert(voter, Address{pong.ip, pong.port});
}

Future<void, Raises<>> Protocol::runIpMajorityLoop() {
  Rc<Protocol> self(this);
  while (true) {
    if (std::optional<Address> m = ipVote.majority()) {
      // An address equal to the current one leaves the record alone, which avoids signing a new
      // one on every pass. The counter below rises only if updates are enabled and the update
      // succeeded.
      if (!localNode->address || *localNode->address != *m) {
        if (enrAutoUpdate && updateExternalIp(m->ip, m->port)) incCounter(discoveryEnrAutoUpdate());
      }
    }
    co_await clock.sleep(IpMajorityInterval);
  }
}

DiscResult<void> Protocol::updateRecord(const std::vector<std::pair<std::string, Bytes>>& enrFields,
                                        const std::vector<std::string>& dropKeys) {
  // Calls the update on the record and not the one on the node: no IP is given here, and the
  // node's form would take that as an order to clear its address.
  auto r = update(localNode->record, privateKey, std::nullopt, std::nullopt, std::nullopt,
                  toFieldPairs(enrFields), dropKeys);
  if (r.isErr()) return err(r.error());
  return ok();
}

bool Protocol::updateExternalIp(const IpAddress& ip, uint16_t port) {
  // Uses the node's form, so the signed record and `localNode->address` change together. The
  // latter is what the majority loop compares on its next pass; on failure both stay as they were.
  return ravo::update(*localNode, privateKey, ip, std::nullopt, port).isOk();
}

namespace {
// Its initialiser runs at load and creates the counters, so they are registered with their initial
// values even if the protocol is not used.
const DeclareAtLoad declared{[] {
  discv5NetworkBytes();
  discoveryMessageRequestsOutgoing();
  discoveryMessageRequestsIncoming();
  discoveryUnsolicitedMessages();
  discoveryEnrAutoUpdate();
}};
}  // namespace

}  // namespace ravo::discv5
