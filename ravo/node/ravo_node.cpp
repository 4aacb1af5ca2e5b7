/*
 * Builds a node around a switch and a peer manager, brings it up and down, and mounts auxiliary
 * protocols made by the node's factories. The usual path is init, then the mounts, which fill the
 * node's protocol fields, then start, which runs whatever those fields hold before it starts the
 * switch and settles the announced addresses. Later calls read the same fields: getters handed to
 * protocols look at the relay and the record when called, and the address mapper returns the
 * current announced addresses. Background starts go through spawn into one task set, which stop
 * and close drain after stopping the services.
 */
#include "ravo/node/ravo_node.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <random>

#include "dravent/asyncfutures.h"
#include "foundation/bytes.h"
#include "foundation/quillspire/log.h"
#include "ravo/ravo_enr/capabilities.h"
#include "ravo/ravo_enr/sharding.h"
#include "ravo/ravo_relay/codec.h"
#include "ravo/ravo_store_sync/reconciliation.h"
#include "ravo_version.h"

namespace ravo {

RAVO_LOG_TOPICS("ravo node");

std::string unavailableText(std::string_view feature) {
  return std::string(feature) + " is not available in this build";
}

// The static local creates the metric on the first call, and later calls return the same object,
// so the name is registered once however many places record to it. The other metric accessors
// below work the same way.
Counter& ravoNodeMessages() {
  static auto c = newCounter("ravo_node_messages", "number of messages received", {"type"});
  return *c;
}
Gauge& ravoVersionGauge() {
  static auto g =
      newGauge("ravo_version", "Ravo version info (in git describe format)", {"version"});
  return *g;
}
Counter& ravoNodeErrors() {
  static auto c = newCounter("ravo_node_errors", "number of ravonode errors", {"type"});
  return *c;
}
Gauge& ravoLightpushPeers() {
  static auto g = newGauge("ravo_lightpush_peers", "number of lightpush peers");
  return *g;
}
Gauge& ravoFilterPeers() {
  static auto g = newGauge("ravo_filter_peers", "number of filter peers");
  return *g;
}
Gauge& ravoStorePeers() {
  static auto g = newGauge("ravo_store_peers", "number of store peers");
  return *g;
}
Gauge& ravoPxPeers() {
  static auto g =
      newGauge("ravo_px_peers",
               "number of peers (in the node's peerManager) supporting the peer exchange protocol");
  return *g;
}
Histogram& ravoMessageSizeHistogram() {
  // Upper bounds in kB, in rising order. A 120 kB message is above 100 and so first fits under
  // 125; the infinite last bound takes whatever is larger than 1000.
  static constexpr double bounds[] = {
      0,   1,   3,   5,   15,  50,   75,
      100, 125, 150, 500, 700, 1000, std::numeric_limits<double>::infinity()};
  static auto h = newHistogram("ravo_histogram_message_size", "message size histogram in kB", {},
                               defaultRegistry(), bounds);
  return *h;
}

namespace {

// The lambda calls every accessor above, so running it creates the metrics even when nothing has
// been recorded yet. A new accessor has to be added here to get the same treatment.
const DeclareAtLoad declared{[] {
  ravoNodeMessages();
  ravoVersionGauge();
  ravoNodeErrors();
  ravoLightpushPeers();
  ravoFilterPeers();
  ravoStorePeers();
  ravoPxPeers();
  ravoMessageSizeHistogram();
}};

// One generator per thread, so no lock is needed. Reseeding through seedSelectRandomPeers
// therefore affects only the thread that calls it.
std::mt19937_64& peerShuffler() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return gen;
}

// A detached task of the node: a failure is logged, never raised into the
// runtime; cancellation passes.
Future<void, Raises<>> logged(Future<void> task, std::string what) {
  // Waits for the task to end in whatever way without rethrowing, so its outcome can be inspected
  // below. Cancellation is checked first and raised again, so that a cancelled task ends this
  // wrapper as cancelled and is not logged as a failure.
  co_await awaitFinished(task);
  if (task.cancelled()) throw CancelledError();
  if (task.failed()) RAVO_ERROR("node task failed", (task, what), (error, errorMsg(task.error())));
}

std::string addrsText(const std::vector<MultiAddress>& addrs) {
  std::string out;
  // The comma goes in front of the second and later addresses only, so one address has no
  // separator and an empty list gives an empty text.
  for (const auto& a : addrs) out += (out.empty() ? "" : ",") + toString(a);
  return out;
}

}  // namespace

Rc<RavoNode> RavoNode::init(std::vector<MultiAddress> announcedAddresses, Record enr, Rc<Switch> sw,
                            Rc<PeerManager> peerManager,
                            ProtocolRateLimitSettings rateLimitSettings, HmacDrbgRef rng) {
  {
    RAVO_LOG_TOPICS("");
    RAVO_INFO("Initializing networking", (addrs, addressTexts(announcedAddresses)));
  }
  Rc<RavoNode> node(new RavoNode());
  node->peerManager = std::move(peerManager);
  node->sw = std::move(sw);
  // Read through node->sw, because the sw parameter was moved from on the line before. The same
  // holds for the peer manager further down: after the moves only the node's fields may be used.
  node->replyBudget->sourceAccount = node->sw->sourceAccount;
  node->rng = std::move(rng);
  node->enr = std::move(enr);
  node->announcedAddresses = std::move(announcedAddresses);
  node->topicSubscriptionQueue = makeRc<AsyncEventQueue<SubscriptionEvent>>(0);
  node->rateLimitSettings = std::move(rateLimitSettings);
  // Only a default: the field is public, so it can be replaced before the addresses are rewritten,
  // for instance on a host where another way of finding the address is wanted.
  node->primaryAddressProbe = [] { return udpPrimaryIpv4("8.8.8.8", 80); };
  // A shared cell holding a plain pointer to the node. The address mapper keeps the cell and not
  // the node, so it neither extends the node's life nor follows a stale pointer once close has put
  // null in the cell.
  node->mapperLink = std::make_shared<RavoNode*>(node.get());
  // The getter can be installed before a relay exists, because it looks up the relay at each call
  // and gives an empty list until one is mounted.
  node->peerManager->setShardGetter(getShardsGetter(*node));
  return node;
}

RavoNode::~RavoNode() = default;

namespace {

// Cancels a service's loop, waits until it has really ended, then empties the handle. An empty
// handle returns at once, so calling this from stop and again from close is harmless. The handle
// is a pointer into the service, which must stay alive across the wait.
Future<void, Raises<>> cancelLoop(std::optional<Future<void, Raises<>>>* handle) {
  if (!handle->has_value()) co_return;
  auto loop = handle->value();
  co_await cancelAndWait(loop);
  handle->reset();
}

}  // namespace

void RavoNode::spawn(Future<void> task, std::string what) {
  // Wrapping the task first means the set holds a future that reports its own failure. Being in
  // the set is what lets stop and close cancel the work and wait for it.
  tasks.add(logged(std::move(task), std::move(what)));
}

// Teardown does not raise the failures of the services it stops: each is logged and the next step
// still runs. The mapper's cell is cleared before the first wait, so an address mapping that
// happens during teardown already leaves the addresses unchanged.
Future<void, Raises<>> RavoNode::close() {
  *mapperLink = nullptr;
  // The archive runs from its mount, not from `start`: a node torn down
  // without a stop would leave its loops behind.
  if (ravoArchive) {
    // Two separate steps, in this order: the archive's loops are stopped and awaited first, and
    // only then is the archive closed, so that no loop is still working on a driver that is going
    // away.
    auto stopped = ravoArchive->stopWait();
    co_await awaitFinished(stopped);
    if (stopped.failed())
      RAVO_ERROR("exception stopping the node", (error, errorMsg(stopped.error())));
    // The driver goes with the node (its connections and tasks too).
    auto closed = ravoArchive->close();
    co_await awaitFinished(closed);
    if (closed.failed())
      RAVO_ERROR("exception closing the archive", (error, errorMsg(closed.error())));
  }
  if (ravoLegacyArchive) {
    auto closed = ravoLegacyArchive->close();
    co_await awaitFinished(closed);
    if (closed.failed())
      RAVO_ERROR("exception closing the legacy archive", (error, errorMsg(closed.error())));
  }
  // So does the peer-exchange service's cache loop, which its mount starts.
  if (ravoPeerExchange) co_await cancelLoop(&ravoPeerExchange->pxLoopHandle);
  // The store-sync sessions run from the mount too: peers open them.
  std::vector<Future<void>> syncStops;
  // Both stops are requested before either is awaited, so one slow side does not delay the request
  // to the other. The loop below then waits for both and logs each failure by itself.
  if (ravoStoreReconciliation) syncStops.push_back(ravoStoreReconciliation->stopSync());
  if (ravoStoreTransfer) syncStops.push_back(ravoStoreTransfer->stopSync());
  for (auto& stopped : syncStops) {
    co_await awaitFinished(stopped);
    if (stopped.failed())
      RAVO_ERROR("exception stopping the node", (error, errorMsg(stopped.error())));
  }
  // Comes after the service stops, and returns only when the tasks have ended. Mix, metadata and
  // store sync starts may still be among them, and they must not run on after the node is closed.
  co_await tasks.cancelAndWaitAll();
  // Mounted services hold the peer manager, which holds the switch, which
  // holds them: a closed node lets go of its protocols once the switch has
  // stopped them, so that all of it can be freed. A running switch keeps
  // them until its owner stops it.
  if (!sw->started) sw->ms->handlers.clear();
}

ShardGetter getShardsGetter(RavoNode& node) {
  RavoNode* self = &node;
  return [self]() -> std::vector<uint16_t> {
    if (!self->ravoRelay) return {};
    // Computed from the relay's present subscriptions at each call, so a topic joined or left
    // later shows without the getter being replaced.
    auto shards = topicsToRelayShards(self->ravoRelay->subscribedTopics());
    if (shards.isErr()) {
      RAVO_ERROR("could not convert relay topics to shards", (error, shards.error()));
      return {};
    }
    // A successful conversion may still carry no shard set. That case, a missing relay and a
    // failed conversion all give the caller an empty list; only the failed conversion is logged.
    if (!shards.value()) return {};
    return shards.value()->shardIds;
  };
}

CapabilitiesGetter getCapabilitiesGetter(RavoNode& node) {
  RavoNode* self = &node;
  return [self]() -> std::vector<Capabilities> {
    if (!self->ravoRelay) return {};
    // Reads the record from the node at call time, so a record replaced after the getter was
    // handed out is the one that counts.
    return getCapabilities(self->enr);
  };
}

RavoInfo info(RavoNode& node) {
  RavoInfo out;
  const std::string id = toString(peerId(node));
  for (const auto& a : node.announcedAddresses)
    out.listenAddresses.push_back(toString(a) + "/p2p/" + id);
  out.enrUri = toURI(node.enr);
  if (node.ravoMix) out.mixPubKey = ok(to0xHex(ByteView(node.ravoMix->pubKey)));
  RAVO_INFO("node info", (ravoInfo, out));
  return out;
}

Rc<PeerInfo> peerInfo(RavoNode& node) {
  return node.sw->peerInfo;
}

PeerId peerId(RavoNode& node) {
  return node.sw->peerInfo->peerId;
}

// ---- start and stop ----

bool isBindIpWithZeroPort(const MultiAddress& address) {
  const std::string text = toString(address);
  return text.find("0.0.0.0/tcp/0") != std::string::npos ||
         text.find("127.0.0.1/tcp/0") != std::string::npos;
}

Result<std::string, std::string> udpPrimaryIpv4(const std::string& host, uint16_t port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  // inet_pton takes a dotted IPv4 address only and does no name lookup, so a host name is reported
  // as an invalid probe address before a socket is opened.
  if (inet_pton(AF_INET, host.c_str(), &to.sin_addr) != 1)
    return err("invalid probe address: " + host);
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return err(std::string(std::strerror(errno)));
  sockaddr_in local{};
  socklen_t len = sizeof local;
  std::string failure;
  // Connecting a datagram socket makes the kernel choose a route, and with it the local address
  // that getsockname then reads. The error text is saved before the descriptor is closed, because
  // close may change errno, and the socket is closed on both outcomes.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0)
    failure = std::strerror(errno);
  ::close(fd);
  if (!failure.empty()) return err(failure);
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
  return ok(std::string(text));
}

std::string mapToPrimary(const std::string& text, const std::string& ip, bool wildcardBound) {
  // Whole components only: "/ip4/10.0.0.0" and "/ip4/127.0.0.10" are other hosts.
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t start = text.find("/ip4/", pos);
    if (start == std::string::npos) break;
    size_t value = start + 5;
    size_t end = text.find('/', value);
    if (end == std::string::npos) end = text.size();
    std::string host = text.substr(value, end - value);
    out += text.substr(pos, value - pos);
    if (host == "0.0.0.0" || (wildcardBound && host == "127.0.0.1"))
      out += ip;
    else
      out += host;
    pos = end;
  }
  return out + text.substr(std::min(pos, text.size()));
}

Result<void, std::string> updateAnnouncedAddrWithPrimaryIpAddr(RavoNode& node) {
  auto pi = peerInfo(node);
  // Kept when the probe fails or none is set. A wildcard component is then replaced by itself, and
  // the failure is a warning that does not end the update.
  std::string ip = "0.0.0.0";
  auto probed = node.primaryAddressProbe
                    ? node.primaryAddressProbe()
                    : Result<std::string, std::string>(err(std::string("no probe")));
  if (probed.isOk())
    ip = probed.value();
  else
    RAVO_WARN("Could not retrieve localIp", (msg, probed.error()));
  const std::string id = toString(pi->peerId);
  RAVO_INFO("PeerInfo", (peerId, id), (addrs, addressTexts(pi->addrs)));

  bool wildcardBound = false;
  for (const auto& t : node.sw->transports)
    for (const auto& a : t->addrs)
      if (toString(a).starts_with("/ip4/0.0.0.0/")) wildcardBound = true;

  std::string announcement;
  std::vector<MultiAddress> mapped;
  for (const auto& a : node.announcedAddresses) {
    std::string text = mapToPrimary(toString(a), ip, wildcardBound);
    announcement += "[" + text + "/p2p/" + id + "]";
    // The rewritten text is parsed again before it is accepted. Results gather in a separate list,
    // so an error on the second address returns with the node's addresses and the peer info both
    // untouched.
    auto parsed = MultiAddress::init(text);
    if (parsed.isErr())
      return err("error in updateAnnouncedAddrWithPrimaryIpAddr: " + parsed.error());
    mapped.push_back(parsed.value());
  }
  // The node and the switch's peer info get the same list, since both are read as the node's
  // addresses. The record is not changed here, only logged.
  node.announcedAddresses = mapped;
  pi->addrs = mapped;

  std::string listening;
  for (const auto& t : node.sw->transports)
    for (const auto& a : t->addrs) listening += "[" + toString(a) + "/p2p/" + id + "]";
  RAVO_INFO("Listening on", (full, listening), (localIp, ip),
            (switchAddress, addrsText(pi->addrs)));
  RAVO_INFO("Announcing addresses", (full, announcement));
  RAVO_INFO("DNS: discoverable ENR ", (enr, toURI(node.enr)));
  return ok();
}

Future<void> startRelay(Rc<RavoNode> node) {
  RAVO_INFO("starting relay protocol");
  auto relay = node->ravoRelay;
  if (!relay) {
    RAVO_ERROR("Failed to start relay. Not mounted.");
    co_return;
  }
  const std::string codec(RavoRelayCodec);
  if (hasPeers(*node->sw->peerStore, protocolMatcher(codec))) {
    RAVO_INFO("Found previous RavoRelay peers. Reconnecting.");
    // The two extra seconds carry the wait past the end of the prune backoff, during which peers
    // that pruned this node would turn down a new graft. A backoff of 60 seconds gives 62. The
    // reconnection is awaited before the relay itself starts.
    const Duration backoffPeriod = relay->parameters.pruneBackoff + seconds(2);
    auto reconnecting = node->peerManager->reconnectPeers(codec, backoffPeriod);
    co_await reconnecting;
  }
  co_await relay->startRelay();
  RAVO_INFO("relay started successfully");
}

Future<void> start(Rc<RavoNode> node) {
  setGauge(ravoVersionGauge(), {std::string(ravoGitVersion)}, 1);
  RAVO_INFO("Starting Ravo node", (version, std::string(ravoGitVersion)));
  // Looks at the announced addresses as configured, before the switch starts. One zero-port
  // address among several is enough to postpone the rewrite for all of them.
  const bool zeroPortPresent =
      std::any_of(node->announcedAddresses.begin(), node->announcedAddresses.end(),
                  [](const MultiAddress& a) { return isBindIpWithZeroPort(a); });
  if (node->ravoRelay) {
    auto relayStarted = startRelay(node);
    co_await relayStarted;
  }
  // Spawned starts are not awaited: their failure is only logged and the node still comes up. The
  // relay, store resume and rendezvous starts are awaited, so a failure there leaves this function
  // before the switch is started.
  if (node->ravoMix) node->spawn(node->ravoMix->startMix(), "mix start");
  if (node->ravoMetadata.protocol) {
    auto meta = node->ravoMetadata.protocol;
    // The lambda captures nothing and takes the protocol as a parameter, because a coroutine keeps
    // its parameters in its own frame. A capture would live in the temporary lambda, which is gone
    // when this statement ends, while the coroutine may still be suspended.
    node->spawn([](Rc<LPProtocol> p) -> Future<void> { co_await p->start(); }(meta),
                "metadata start");
  }
  if (node->ravoStoreResume) co_await node->ravoStoreResume->start();
  if (node->ravoRendezvous) co_await node->ravoRendezvous->start();
  if (node->ravoStoreReconciliation)
    node->spawn(node->ravoStoreReconciliation->startSync(), "store sync reconciliation start");
  if (node->ravoStoreTransfer)
    node->spawn(node->ravoStoreTransfer->startSync(), "store sync transfer start");

  // The switch may outlive the node: once the node is closed the mapper
  // leaves the addresses as they are.
  auto link = node->mapperLink;
  // Added before the switch starts. It returns the node's announced addresses as they are at each
  // call, so the rewrite made after the start is picked up without adding another mapper.
  peerInfo(*node)->addressMappers.push_back(
      [link](std::vector<MultiAddress> addrs)
          -> Future<std::vector<MultiAddress>, Raises<CancelledError>> {
        if (*link) co_return (*link)->announcedAddresses;
        co_return addrs;
      });
  co_await node->sw->start();
  // From here on mountRendezvous starts the protocol it mounts by itself, as this function's own
  // pass over the mounted protocols is over.
  node->started = true;

  if (zeroPortPresent) {
    RAVO_INFO("Listening port is dynamically allocated, address and ENR generation postponed");
  } else {
    auto updated = updateAnnouncedAddrWithPrimaryIpAddr(*node);
    // The switch is already running at this point, so a failed rewrite is logged and the node
    // stays started with the addresses it had.
    if (updated.isErr()) RAVO_ERROR("failed update announced addr", (error, updated.error()));
  }
  RAVO_INFO("Node started successfully");
}

namespace {

// Awaits one stop step; its failure is kept as the first one when none came
// before, and the stop goes on.
Future<void, Raises<>> stopStep(Future<void> step, std::exception_ptr* first) {
  co_await awaitFinished(step);
  if (step.failed() && !*first) *first = step.error();
}

}  // namespace

Future<void> stop(Rc<RavoNode> node) {
  // Every step runs even when one fails: a step skipped would leave its loop
  // running past the node.
  std::exception_ptr first;
  co_await node->sw->stop();
  // A relay whose mount failed after it started is not the switch's to stop.
  if (node->ravoRelay && node->ravoRelay->started) {
    auto relayStopped = node->ravoRelay->stopRelay();
    co_await relayStopped;
  }
  co_await node->peerManager->stop();
  if (node->ravoRlnRelay) {
    auto rln = node->ravoRlnRelay->stop();
    co_await awaitFinished(rln);
    // A failure here is only logged. It does not become the error that stop raises at its end,
    // unlike those passed through stopStep.
    if (rln.failed()) RAVO_ERROR("exception stopping the node", (error, errorMsg(rln.error())));
  }
  if (node->ravoArchive) {
    auto stopped = stopStep(node->ravoArchive->stopWait(), &first);
    co_await stopped;
  }
  if (node->ravoStoreResume) {
    auto stopped = stopStep(node->ravoStoreResume->stopWait(), &first);
    co_await stopped;
  }
  if (node->ravoStoreReconciliation) {
    auto stopped = stopStep(node->ravoStoreReconciliation->stopSync(), &first);
    co_await stopped;
  }
  if (node->ravoStoreTransfer) {
    auto stopped = stopStep(node->ravoStoreTransfer->stopSync(), &first);
    co_await stopped;
  }
  if (node->ravoPeerExchange) co_await cancelLoop(&node->ravoPeerExchange->pxLoopHandle);
  if (node->ravoPeerExchangeClient)
    co_await cancelLoop(&node->ravoPeerExchangeClient->pxLoopHandle);
  if (node->ravoRendezvous) {
    auto stopped = stopStep(node->ravoRendezvous->stopWait(), &first);
    co_await stopped;
  }
  co_await node->tasks.cancelAndWaitAll();
  // Cleared before the kept error is raised, so a stop in which one of those steps failed still
  // leaves the node marked as stopped.
  node->started = false;
  if (first) std::rethrow_exception(first);
}

// Not a coroutine: the peer manager's own future is handed back, so this function keeps no
// reference to the node once it has returned. The overload below differs only in taking the peers
// as text.
Future<void, CancelOnly> connectToNodes(RavoNode& node, std::vector<Rc<RemotePeerInfo>> nodes,
                                        std::string source) {
  return node.peerManager->connectToNodes(std::move(nodes), DefaultDialTimeout, std::move(source));
}

Future<void, CancelOnly> connectToNodes(RavoNode& node, std::vector<std::string> nodes,
                                        std::string source) {
  return node.peerManager->connectToNodes(std::move(nodes), DefaultDialTimeout, std::move(source));
}

std::vector<PeerId> selectRandomPeers(std::vector<PeerId> peers, int64_t count) {
  std::shuffle(peers.begin(), peers.end(), peerShuffler());
  // The sign is tested before the cast, since a negative count would turn into a huge unsigned
  // number and select every peer. Asking for 10 out of 3 peers gives all 3 in random order; 0 or
  // -1 gives none.
  size_t n = count <= 0 ? 0 : std::min(peers.size(), static_cast<size_t>(count));
  peers.resize(n);
  return peers;
}

void seedSelectRandomPeers(uint64_t seed) {
  peerShuffler().seed(seed);
}

// ---- auxiliary mounts ----

void useNodeLimits(const RavoNode& node, RequestReplyService& service) {
  service.requestTimeout = node.lightRequestTimeout;
  service.replyTimeout = node.lightReplyTimeout;
  service.replyBudget = node.replyBudget;
}

Result<void, std::string> catchingMount(Switch& sw, Rc<LPProtocol> protocol,
                                        std::optional<std::string_view> codec) {
  try {
    // Without a codec the switch mounts the protocol with no matcher passed, as mountMix does.
    // Only LPError is turned into a result; an exception of another type leaves this function.
    if (codec)
      sw.mount(std::move(protocol), protocolMatcher(std::string(*codec)));
    else
      sw.mount(std::move(protocol));
  } catch (const LPError& e) {
    return err(std::string(e.what()));
  }
  return ok();
}

Result<void, std::string> mountMetadata(RavoNode& node, uint32_t clusterId) {
  // The port serves as the mark that metadata is mounted, so a second call is refused and the
  // protocol in use is not replaced.
  if (node.ravoMetadata.port) return err(std::string("Ravo metadata already mounted, skipping"));
  if (!node.factories.metadata) return err(unavailableText("metadata"));
  auto made = node.factories.metadata(clusterId, getShardsGetter(node));
  // Set before the protocol is registered, so that its first stream already runs under the node's
  // timeouts and draws on the shared reply budget.
  useNodeLimits(node, *made.protocol);
  node.ravoMetadata = made;
  node.peerManager->ravoMetadata = made.port;
  return catchingMount(*node.sw, made.protocol, RavoMetadataCodec);
}

Result<void, std::string> mountAutoSharding(RavoNode& node, uint16_t clusterId,
                                            uint32_t shardCount) {
  RAVO_INFO("mounting auto sharding", (clusterId, clusterId), (shardCount, shardCount));
  // Only stores the cluster and shard count on the node; nothing is registered with the switch,
  // and a second call overwrites the first.
  node.ravoAutoSharding = ok(Sharding{clusterId, shardCount});
  return ok();
}

Future<Result<void, std::string>> mountStoreSync(Rc<RavoNode> node, uint16_t cluster,
                                                 std::vector<uint16_t> shards,
                                                 std::vector<ContentTopic> contentTopics,
                                                 uint32_t storeSyncRange,
                                                 uint32_t storeSyncInterval,
                                                 uint32_t storeSyncRelayJitter,
                                                 SyncValidate validate) {
  // Both factories are checked before anything is created, so that reconciliation is not mounted
  // in a build that cannot supply the transfer side.
  if (!node->factories.syncReconciliation || !node->factories.syncTransfer)
    co_return err(unavailableText("store synchronisation"));
  // Bounded, so that a peer claiming an empty set queues at most the bound:
  // the next session finds what was dropped.
  SyncQueues queues{makeRc<SyncIdsQueue>(10'000), makeRc<AsyncQueue<PeerId>>(1'000),
                    makeRc<AsyncQueue<std::pair<PeerId, RavoMessageHash>>>(RemoteNeedsCapacity),
                    makeRc<WantedSet>()};
  // One topic per configured shard, all in the same cluster: shards 0 and 3 give two topics.
  // Reconciliation and transfer get the same list, so both cover the same messages.
  std::vector<PubsubTopic> topics;
  for (auto shard : shards) topics.push_back(toPubsubTopic(RelayShard{cluster, shard}));
  auto creating = node->factories.syncReconciliation(
      topics, contentTopics, node->peerManager, node->ravoArchive, seconds(storeSyncRange),
      seconds(storeSyncInterval), seconds(storeSyncRelayJitter), queues, node->replyBudget);
  auto made = co_await creating;
  if (made.isErr()) co_return err(made.error());
  node->ravoStoreReconciliation = made.value();
  auto mounted = catchingMount(*node->sw, made.value(), SyncReconciliationCodec);
  if (mounted.isErr()) co_return mounted;
  // Created only after reconciliation is mounted. It gets the same queues, whose members are
  // shared handles, so what one side puts in the other can take out, along with the reconciliation
  // object itself.
  node->ravoStoreTransfer =
      node->factories.syncTransfer(node->peerManager, node->ravoArchive, queues, made.value(),
                                   topics, contentTopics, std::move(validate));
  co_return catchingMount(*node->sw, node->ravoStoreTransfer, SyncTransferCodec);
}

Future<void> mountRendezvous(Rc<RavoNode> node, uint16_t clusterId) {
  RAVO_INFO("mounting rendezvous discovery protocol");
  // A missing factory is turned into the same kind of error as a failed creation, so both are
  // logged and thrown as RavoNodeError by the one branch below.
  auto made = node->factories.rendezvous
                  ? node->factories.rendezvous(node->sw, node->peerManager, clusterId,
                                               getShardsGetter(*node), getCapabilitiesGetter(*node))
                  : Made<RendezvousPort>(err(unavailableText("rendezvous")));
  if (made.isErr()) {
    RAVO_ERROR("initializing ravo rendezvous failed", (error, made.error()));
    throw RavoNodeError(made.error());
  }
  node->ravoRendezvous = made.value();
  // On a running node start has already passed its rendezvous step, so the protocol is started
  // here. Before that it is only stored, and start will run it.
  if (node->started) co_await node->ravoRendezvous->start();
}

std::string mixAddressOf(RavoNode& node) {
  // Needs at least one announced address, since front on an empty vector is undefined. Both
  // callers, mountMix and updateMixAddress, check for that first.
  return toString(node.announcedAddresses.front()) + "/p2p/" + toString(peerId(node));
}

void updateMixAddress(RavoNode& node) {
  if (node.ravoMix && !node.announcedAddresses.empty())
    node.ravoMix->setMixAddress(mixAddressOf(node));
}

Future<Result<void, std::string>> mountMix(
    Rc<RavoNode> node, uint16_t clusterId, std::array<uint8_t, 32> mixPrivKey,
    std::vector<std::pair<MultiAddress, std::array<uint8_t, 32>>> mixnodes) {
  if (!node->factories.mix) co_return err(unavailableText("mix"));
  RAVO_INFO("mounting mix protocol", (nodeId, info(*node)));
  if (node->announcedAddresses.empty())
    co_return err(std::string("Trying to mount mix without having announced addresses"));
  RAVO_INFO("local addr", (localaddr, toString(node->announcedAddresses.front())));
  auto made = node->factories.mix(mixAddressOf(*node), node->peerManager, clusterId, mixPrivKey,
                                  std::move(mixnodes));
  if (made.isErr()) {
    RAVO_ERROR("Ravo Mix protocol initialization failed", (err, made.error()));
    co_return err(std::string());
  }
  node->ravoMix = made.value();
  // No answer longer than one reply can carry is worth reading.
  node->ravoMix->registerDestReadBehavior(std::string(RavoLightPushCodec), 3962);
  co_return catchingMount(*node->sw, node->ravoMix->protocol(), std::nullopt);
}

}  // namespace ravo
