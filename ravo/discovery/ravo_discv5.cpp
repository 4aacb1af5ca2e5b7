/*
 * Runs discovery v5 for the node and keeps its own record in step with its subscriptions. `create`
 * builds a protocol, `start` opens it and spawns two tasks, and `stop` ends the tasks before
 * closing it. The search loop turns lookups into peers for the peer manager, while the
 * subscription listener rewrites the shards in the local record and rebuilds the predicate that
 * filters later lookups. The tasks share `listening_`, `protocol_` and `predicate_`. A closed
 * protocol is not reopened: the next `start` makes a new one from its record and bootstrap list.
 */
#include "ravo/discovery/ravo_discv5.h"

#include <algorithm>
#include <cctype>
#include <climits>

#include "dravent/asyncmacro.h"
#include "foundation/json_serialization/reader.h"
#include "foundation/quillspire/log.h"
#include "libp2p/source_address.h"
#include "ravo/ravo_enr/capabilities.h"
#include "ravo/ravo_enr/multiaddr.h"

namespace ravo {

namespace {
RAVO_LOG_TOPICS("ravo discv5");

// The conversion texts of `toRemotePeerInfo`: the only "type" values the
// search loop writes, so that no peer can add a series of its own.
constexpr std::string_view ConversionErrors[] = {
    "enr: no secp256k1 key in record",
    "enr: could not determine transport protocol",
    "enr: no addresses in record",
};

// Returns a view into the static table, not into the argument, so the label does not depend on the
// lifetime of the error text.
std::string_view conversionErrorType(std::string_view error) {
  for (auto known : ConversionErrors)
    if (error == known) return known;
  // A key that does not parse: a record that verified cannot have one, but
  // the label stays within its set whatever comes.
  return ConversionErrors[0];
}

// An element of the JSON form, as its compact JSON text.
struct JsonElementText {
  std::string text;
};
// Takes an element of whatever JSON kind as text, which lets the caller name the wrong element in
// its own error.
void readJsonValue(JsonReader& r, JsonElementText& v) {
  v.text = r.parseAsString();
}

// Calls both accessors during static initialization, so the two metrics exist from start-up and
// not only from the first lookup.
[[maybe_unused]] const bool declared = (discv5DiscoveredPerShard(), discv5Errors(), true);
}  // namespace

Gauge& discv5DiscoveredPerShard() {
  static auto g = newGauge("ravo_discv5_discovered_per_shard",
                           "number of nodes discovered by each shard", {"shard"});
  return *g;
}

Counter& discv5Errors() {
  static auto c = newCounter("ravo_discv5_errors", "number of ravo discv5 errors", {"type"});
  return *c;
}

// ---- the predicate ----

bool RavoDiscv5Predicate::operator()(const Record& record) const {
  // Bootstrap records pass before the other tests, so one without capabilities or with foreign
  // shards is still kept.
  if (std::find(bootstrapRecords_.begin(), bootstrapRecords_.end(), record) !=
      bootstrapRecords_.end())
    return true;
  if (getCapabilities(record).empty()) return false;
  // One shared shard is enough, but it must be in our cluster: with own shards 2 and 5 of cluster
  // 1, a record listing 5 in cluster 1 passes and one listing 5 in cluster 2 does not.
  return std::any_of(ownShards_.shardIds.begin(), ownShards_.shardIds.end(),
                     [&](uint16_t s) { return containsShard(record, ownShards_.clusterId, s); });
}

// An empty result means no filtering: `findRandomPeers` then keeps every record unless its caller
// gives a filter.
std::optional<RavoDiscv5Predicate> shardingPredicate(const Record& ownRecord,
                                                     const std::vector<Record>& bootstrapRecords) {
  auto typed = toTyped(ownRecord);
  if (typed.isErr()) {
    RAVO_DEBUG("peer filtering failed", (reason, typed.error()));
    return std::nullopt;
  }
  auto shards = relaySharding(typed.value());
  // An "rs" that lists no shard says nothing about what to look for.
  if (!shards || shards->shardIds.empty()) {
    RAVO_DEBUG("no relay sharding information, peer filtering disabled");
    return std::nullopt;
  }
  RAVO_DEBUG("peer filtering updated");
  return RavoDiscv5Predicate(bootstrapRecords, std::move(*shards));
}

// ---- bootstrap texts ----

Result<Record, std::string> parseBootstrapAddress(std::string_view address) {
  if (address.starts_with('/'))
    return err(std::string("MultiAddress bootstrap addresses are not supported"));
  // The lowered copy serves only to recognise the scheme. `fromURI` gets the original text,
  // because the base64 body of a record is case-sensitive and would decode to something else once
  // lowered.
  std::string lower(address);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower.starts_with("enr:")) {
    Record record;
    if (!fromURI(record, address)) return err(std::string("Invalid ENR bootstrap record"));
    return ok(std::move(record));
  }
  if (lower.starts_with("enode:"))
    return err(std::string("ENode bootstrap addresses are not supported"));
  return err(std::string("Ignoring unrecognized bootstrap address type"));
}

// Blank entries and "#" comment lines are skipped silently. An entry that does not parse is logged
// and dropped, so one bad line does not cost the others.
void addBootstrapNode(std::string_view address, std::vector<Record>& records) {
  if (address.empty() || address.front() == '#') return;
  auto parsed = parseBootstrapAddress(address);
  if (parsed.isErr()) {
    RAVO_DEBUG("ignoring invalid bootstrap address", (reason, parsed.error()));
    return;
  }
  records.push_back(std::move(parsed.value()));
}

// ---- accounting of a lookup ----

void countRetainedRecord(const Record& record) {
  auto typed = toTyped(record);
  if (typed.isErr()) {
    incCounter(discv5Errors(), {"ParseFailure"});
    return;
  }
  auto shards = relaySharding(typed.value());
  if (!shards) {
    incCounter(discv5Errors(), {"NoShardInfo"});
    return;
  }
  for (uint16_t id : shards->shardIds) {
    // "rs" decodes any id; the series stay those of real shards.
    if (id > MaxShardIndex) continue;
    const std::string label = std::to_string(id);
    incGauge(discv5DiscoveredPerShard(), {label});
  }
}

// A record that does not convert does not end the pass. It is kept as a "(record,error)" text for
// the trace line and counted, and the remaining records are still converted.
Discv5Pass convertDiscovered(const std::vector<Record>& records) {
  Discv5Pass pass;
  for (const auto& record : records) {
    auto peer = toRemotePeerInfo(record);
    if (peer.isOk()) {
      pass.peers.push_back(std::move(peer.value()));
      continue;
    }
    pass.wrongRecords.push_back("(" + toString(record) + "," + peer.error() + ")");
    // The error text goes through `conversionErrorType`, which holds the label to the fixed set.
    incCounter(discv5Errors(), {conversionErrorType(peer.error())});
  }
  return pass;
}

// ---- the service ----

Result<Rc<RavoDiscoveryV5>, std::string> RavoDiscoveryV5::create(
    HmacDrbgRef rng, RavoDiscoveryV5Config conf, std::optional<Record> ownRecord,
    Rc<PeerManager> peerManager, Rc<AsyncEventQueue<SubscriptionEvent>> topicSubscriptionQueue,
    Discv5Tuning tuning) {
  // The members are filled in before `makeProtocol` runs, because it reads the configuration and
  // the generator from them.
  Rc<RavoDiscoveryV5> service(new RavoDiscoveryV5());
  service->conf_ = std::move(conf);
  service->rng_ = std::move(rng);
  service->tuning_ = std::move(tuning);
  service->peerManager_ = std::move(peerManager);
  service->topicSubscriptionQueue_ = std::move(topicSubscriptionQueue);
  auto made = service->makeProtocol(ownRecord, service->conf_.bootstrapRecords);
  if (made.isErr()) return err(std::move(made.error()));
  // Without an own record there is no predicate at first; `processBatch` may set one later.
  if (ownRecord)
    service->predicate_ = shardingPredicate(*ownRecord, service->conf_.bootstrapRecords);
  return ok(std::move(service));
}

Result<void, std::string> RavoDiscoveryV5::makeProtocol(std::optional<Record> previous,
                                                        std::vector<Record> bootstrapRecords) {
  // The filler holds its own copy of the generator handle and not `this`, so it does not depend on
  // the service staying alive.
  SkRngFill fill = [g = rng_](std::span<uint8_t> out) { g->generate(out); };
  const discv5::DiscoveryConfig& config =
      conf_.discv5Config ? *conf_.discv5Config : discv5::defaultDiscoveryConfig;
  try {
    protocol_ = discv5::Protocol::newProtocol(conf_.privateKey, std::nullopt, std::nullopt,
                                              std::nullopt, {}, std::move(bootstrapRecords),
                                              std::move(previous), conf_.port, conf_.address,
                                              conf_.autoupdateRecord, false, config, fill);
  } catch (const discv5::DiscoveryConfigError& e) {
    return err(e.msg());
  }
  // The new protocol has not been opened yet, so the next `start` may use it as it is.
  protocolSpent_ = false;
  return ok();
}

Future<Result<void, std::string>> RavoDiscoveryV5::start() {
  Rc<RavoDiscoveryV5> self(this);
  // Refused before anything is touched, since the steps below could otherwise replace a protocol
  // that the running tasks use.
  if (listening_) co_return err(std::string("already listening"));
  if (protocolSpent_) {
    // The previous protocol is closed: continue from its record and list.
    Rc<discv5::Protocol> spent = protocol_;
    auto made = makeProtocol(spent->localNode->record, spent->bootstrapRecords);
    if (made.isErr()) co_return err(std::move(made.error()));
  }
  RAVO_INFO("Starting discovery v5 service");
  RAVO_DEBUG("start listening on udp port", (address, toString(conf_.address)),
             (port, std::to_string(conf_.port)));
  // Set before the attempt to open, so that after a failed one the next `start` also builds a new
  // protocol instead of reusing the closed one.
  protocolSpent_ = true;
  std::string failure;
  try {
    protocol_->open();
  } catch (const CatchableError& e) {
    failure = e.msg();
  }
  // The error text is carried out of the handler because C++ does not allow `co_await` inside a
  // catch block.
  if (!failure.empty()) {
    co_await protocol_->closeWait();
    co_return err("failed to open udp port: " + failure);
  }
  // Must be true before the tasks are spawned: both loops test it before each round and would
  // otherwise end at once.
  listening_ = true;
  RAVO_TRACE("start discv5 service");
  protocol_->start();
  const Record& record = protocol_->localNode->record;
  RAVO_DEBUG("Successfully started discovery v5 service");
  RAVO_INFO("Discv5: discoverable ENR ", (enrUri, toURI(record)), (enr, toString(record)));
  // Spawned after the records above, whose order callers read.
  tasks_.add(searchLoop());
  tasks_.add(subscriptionsListener());
  co_return ok();
}

Future<void> RavoDiscoveryV5::stop() {
  Rc<RavoDiscoveryV5> self(this);
  if (!listening_) co_return;
  RAVO_INFO("Stopping discovery v5 service");
  // Cleared before the first suspension, so a second `stop` arriving meanwhile returns immediately
  // and the loops see that they should end.
  listening_ = false;
  RAVO_TRACE("Stop listening on discv5 port");
  // The tasks are waited for before the protocol is closed, since the search loop runs its lookups
  // on it.
  co_await tasks_.cancelAndWaitAll();
  co_await protocol_->closeWait();
  // The protocol may have moved its address in the record meanwhile.
  recordChanged();
  RAVO_DEBUG("Successfully stopped discovery v5 service");
}

// Only replaces the record; unlike the update methods below, it neither calls the hook nor
// rebuilds the predicate.
void RavoDiscoveryV5::setLocalRecord(const Record& record) {
  protocol_->localNode->record = record;
}

std::vector<Record> RavoDiscoveryV5::bootstrapRecords() {
  return protocol_->bootstrapRecords;
}

void RavoDiscoveryV5::updateBootstrapRecords(std::vector<Record> records) {
  // The list is stored first because `seedTable` takes no argument and has to work from what the
  // protocol holds.
  protocol_->bootstrapRecords = std::move(records);
  protocol_->seedTable();
}

Result<void, std::string> RavoDiscoveryV5::updateBootstrapRecords(std::string_view json) {
  std::vector<JsonElementText> elements;
  bool array = false;
  try {
    JsonReader reader(unsafeMemoryInput(json));
    // The kind is noted before reading, and a value that is no array is still read through, so
    // malformed text is reported as a parse error and only well-formed text of another kind as
    // "should receive a json array".
    array = reader.tokKind() == JsonValueKind::Array;
    if (array)
      reader.readValue(elements);
    else
      reader.skipSingleJsValue();
    reader.finish();
  } catch (const CatchableError& e) {
    return err("exception parsing json enr records: " + e.msg());
  }
  if (!array)
    return err(std::string("updateBootstrapRecords should receive a json array containing ENRs"));
  // All elements are decoded into a separate list first. One wrong element returns an error with
  // the current bootstrap records untouched.
  std::vector<Record> records;
  for (auto& element : elements) {
    // The element is still JSON text, so a string carries its quotation marks, which are not part
    // of the record's URI.
    std::erase(element.text, '"');
    Record record;
    if (!fromURI(record, element.text)) return err("wrong enr given: " + element.text);
    records.push_back(std::move(record));
  }
  updateBootstrapRecords(std::move(records));
  return ok();
}

Result<void, std::string> RavoDiscoveryV5::updateAnnouncedMultiAddress(
    std::vector<MultiAddress> addresses) {
  auto updated =
      protocol_->updateRecord({{std::string(MultiaddrEnrField), encodeMultiaddrs(addresses)}});
  if (updated.isErr()) return err("failed to update multiaddress in ENR: " + updated.error());
  // Runs only after the update succeeded, so the hook is not called for a refused change.
  recordChanged();
  const Record& record = protocol_->localNode->record;
  RAVO_DEBUG("ENR updated successfully with new multiaddress", (enrUri, toURI(record)),
             (enr, toString(record)));
  return ok();
}

// The new hook is called at once with the current record, so its owner need not wait for the next
// change. Passing an empty function removes the hook.
void RavoDiscoveryV5::setRecordHook(std::function<void(const Record&)> hook) {
  recordHook_ = std::move(hook);
  recordChanged();
}

void RavoDiscoveryV5::recordChanged() {
  if (recordHook_) recordHook_(protocol_->localNode->record);
}

// ---- own record shards ----

Result<void, std::string> RavoDiscoveryV5::updateENRShards(std::span<const std::string> topics,
                                                           bool add) {
  auto wanted = topicsToRelayShards(topics);
  if (wanted.isErr()) return err("ENR update failed topicsToRelayShards: " + wanted.error());
  if (!wanted.value()) return ok();
  const RelayShards& change = *wanted.value();
  auto typed = toTyped(protocol_->localNode->record);
  if (typed.isErr()) return err("ENR update failed toTyped: " + typed.error());
  const std::optional<RelayShards> current = relaySharding(typed.value());

  RelayShards result;
  if (add) {
    // A record without shards takes the change as it is, cluster included. Otherwise the clusters
    // must agree, because a `RelayShards` value has one cluster id for all its shards.
    if (!current) {
      result = change;
    } else {
      if (current->clusterId != change.clusterId)
        return err(std::string("ENR update failed: clusterId id mismatch in add"));
      std::vector<uint16_t> ids = current->shardIds;
      ids.insert(ids.end(), change.shardIds.begin(), change.shardIds.end());
      auto merged = RelayShards::init(current->clusterId, ids);
      if (merged.isErr())
        return err("ENR update failed RelayShards.init in add: " + merged.error());
      result = std::move(merged.value());
    }
  } else {
    // With no shards in the record there is nothing to remove, which counts as success.
    if (!current) return ok();
    if (current->clusterId != change.clusterId)
      return err(std::string("ENR update failed: clusterId id mismatch in not add"));
    std::vector<uint16_t> remaining;
    for (uint16_t id : current->shardIds)
      if (std::find(change.shardIds.begin(), change.shardIds.end(), id) == change.shardIds.end())
        remaining.push_back(id);
    // Removing the last shard is refused and leaves the record as it was, so this path never
    // writes an empty shard list.
    if (remaining.empty()) return err(std::string("ENR update failed: cannot remove all shards"));
    auto kept = RelayShards::init(current->clusterId, remaining);
    if (kept.isErr()) return err("ENR update failed RelayShards.init in not add: " + kept.error());
    result = std::move(kept.value());
  }
  // Re-signing an unchanged list would only make every peer fetch it again.
  if (current && result == *current) return ok();

  // One form at a time: a reader takes "rs" first, and both together can
  // pass the record's size limit.
  std::string field, other;
  Bytes value;
  // The form depends on the size of the result: 63 shards are written as an index list, 64 as a
  // bit vector. A change that crosses this limit switches the field.
  if (result.shardIds.size() >= 64) {
    auto bits = toBitVector(result);
    if (bits.isErr()) return err("ENR update failed toBitVector: " + bits.error());
    field = ShardingBitVectorEnrField;
    other = ShardingIndicesListEnrField;
    value = std::move(bits.value());
  } else {
    auto list = toIndicesList(result);
    if (list.isErr()) return err("ENR update failed toIndicesList: " + list.error());
    field = ShardingIndicesListEnrField;
    other = ShardingBitVectorEnrField;
    value = std::move(list.value());
  }
  // Writes the chosen field and drops the other in a single update, so no record carrying both is
  // published in between.
  auto updated = protocol_->updateRecord({{field, std::move(value)}}, {other});
  if (updated.isErr()) return err("ENR update failed updateRecord: " + updated.error());
  recordChanged();
  return ok();
}

void RavoDiscoveryV5::processBatch(const std::vector<SubscriptionEvent>& events) {
  std::vector<std::string> subscribed, unsubscribed;
  for (const auto& event : events) {
    // Events of other kinds match neither test; a batch made only of those leaves the record and
    // the predicate alone.
    if (event.kind == SubscriptionKind::PubsubSub) subscribed.push_back(event.topic);
    if (event.kind == SubscriptionKind::PubsubUnsub) unsubscribed.push_back(event.topic);
  }
  if (subscribed.empty() && unsubscribed.empty()) return;
  // Both updates are tried whatever the first one returns, and the batch is given up only if both
  // fail.
  auto removed = updateENRShards(unsubscribed, false);
  auto added = updateENRShards(subscribed, true);
  if (added.isErr()) RAVO_DEBUG("ENR shard addition failed", (reason, added.error()));
  if (removed.isErr()) RAVO_DEBUG("ENR shard removal failed", (reason, removed.error()));
  if (added.isErr() && removed.isErr()) return;
  const Record& record = protocol_->localNode->record;
  RAVO_DEBUG("ENR updated successfully", (enrUri, toURI(record)), (enr, toString(record)));
  // Built from the updated record, so a lookup that finishes after this is filtered by the new
  // shards.
  predicate_ = shardingPredicate(record, protocol_->bootstrapRecords);
}

Future<void, Raises<>> RavoDiscoveryV5::subscriptionsListener() {
  Rc<RavoDiscoveryV5> self(this);
  Rc<AsyncEventQueue<SubscriptionEvent>> queue = topicSubscriptionQueue_;
  // Without a queue the listener ends at once, and subscriptions do not change the record.
  if (!queue) co_return;
  // Unregistered however the listener ends, cancellation included.
  struct Reader {
    Rc<AsyncEventQueue<SubscriptionEvent>> queue;
    AsyncEventQueue<SubscriptionEvent>::Key key;
    ~Reader() { queue->unregisterReader(key); }
  } reader{queue, queue->registerReader()};
  std::string failure;
  try {
    while (listening_) {
      std::vector<SubscriptionEvent> events = co_await queue->waitEvents(reader.key);
      processBatch(events);
    }
  } catch (const CancelledError&) {
    // Passed on so that the task ends as cancelled, which is how `stop` ends it; other errors are
    // logged below and end the listener until the next `start`.
    throw;
  } catch (const CatchableError& e) {
    failure = e.msg();
  }
  if (!failure.empty()) RAVO_ERROR("discv5 subscription listener failed", (error, failure));
}

// ---- the search ----

Future<std::vector<Record>> RavoDiscoveryV5::findRandomPeers(Discv5RecordFilter filter) {
  Rc<RavoDiscoveryV5> self(this);
  // Holds the protocol for the whole lookup, since `protocol_` may be replaced by a restart while
  // this coroutine is suspended.
  Rc<discv5::Protocol> protocol = protocol_;
  Future<std::vector<Rc<Node>>> lookup =
      tuning_.lookup ? tuning_.lookup(*protocol)
                     : Future<std::vector<Rc<Node>>>(protocol->queryRandom());
  std::vector<Rc<Node>> nodes = co_await lookup;
  // Read only now: a predicate replaced during the lookup already applies.
  std::vector<Record> retained;
  for (const auto& node : nodes) {
    const Record& record = node->record;
    // A filter given by the caller replaces the predicate and is not combined with it. With
    // neither, every record is kept.
    bool keep = filter ? filter(record) : predicate_ ? (*predicate_)(record) : true;
    if (keep) retained.push_back(record);
  }
  // Counting comes after filtering, so the shard metrics describe the records kept and not all
  // those the lookup returned.
  for (const auto& record : retained) countRetainedRecord(record);
  co_return retained;
}

Future<void, Raises<>> RavoDiscoveryV5::searchLoop() {
  Rc<RavoDiscoveryV5> self(this);
  // The peer manager is where found peers go, so without one there is no search.
  if (!peerManager_) co_return;
  RAVO_INFO("Starting discovery v5 search");
  std::string failure;
  try {
    while (listening_) {
      RAVO_TRACE("running discv5 discovery loop");
      auto found = findRandomPeers();
      // Waits for the lookup to finish and then inspects the future, so that a failed lookup can
      // be counted and the loop goes on, while a cancelled one ends it.
      co_await awaitFinished(found);
      if (found.cancelled()) throw CancelledError();
      if (found.failed()) {
        incCounter(discv5Errors(), {"LookupFailure"});
        RAVO_DEBUG("discv5 lookup failed", (error, errorMsg(found.error())));
      } else {
        Discv5Pass pass = convertDiscovered(found.value());
        std::vector<std::string> ids;
        for (const auto& peer : pass.peers) ids.push_back(shortLog(peer->peerId));
        RAVO_TRACE("discv5 discovered peers", (num_discovered_peers, pass.peers.size()),
                   (peers, ids));
        RAVO_TRACE("discv5 discarded wrong records", (wrong_records, pass.wrongRecords));
        // A lookup merges the answers of many nodes and keeps no sender: each
        // peer is charged to the address its own record names (the first, the
        // IPv4 one when it has one), as the discovery table's IP limits are.
        for (const auto& peer : pass.peers) {
          const std::string teller = peer->addrs.empty()
                                         ? std::string(NoIpSource)
                                         : sourceAddressOf(some(peer->addrs.front()));
          peerManager_->addPeer(*peer, PeerOrigin::Discv5, some(teller));
        }
      }
      // The pause follows failed lookups too, which keeps a lookup that fails at once from turning
      // this into a busy loop.
      co_await sleepAsync(tuning_.searchPause);
    }
  } catch (const CancelledError&) {
    throw;
  } catch (const CatchableError& e) {
    failure = e.msg();
  }
  if (!failure.empty()) RAVO_ERROR("discv5 search loop failed", (error, failure));
}

// ---- set-up ----

Result<Rc<RavoDiscoveryV5>, std::string> setupDiscoveryV5(
    const Record& ownRecord, Rc<PeerManager> peerManager,
    Rc<AsyncEventQueue<SubscriptionEvent>> topicSubscriptionQueue, const Discv5Conf& conf,
    const std::vector<RemotePeerInfoRef>& dynamicBootstrapNodes, HmacDrbgRef rng,
    const PrivateKey& nodeKey, const IpAddress& listenIp, uint16_t portsShift,
    Discv5Tuning tuning) {
  RAVO_ASSERT(peerManager != nullptr, "setupDiscoveryV5 needs the peer manager");
  std::vector<Record> dynamicRecords;
  for (const auto& peer : dynamicBootstrapNodes)
    if (peer && hasUdpPort(*peer)) dynamicRecords.push_back(*peer->enr);

  std::vector<Record> records;
  for (const auto& text : conf.bootstrapNodes) addBootstrapNode(text, records);
  for (const auto& record : records) {
    auto peer = toRemotePeerInfo(record);
    if (peer.isOk()) {
      peerManager->addPeer(*peer.value(), PeerOrigin::Discv5);
    } else {
      RAVO_DEBUG(
          "could not convert discv5 bootstrap node to peerInfo, not adding peer to Peer Store",
          (enr, toURI(record)), (error, peer.error()));
    }
  }
  // Appended only after the loop above, so the dynamic records reach the protocol's bootstrap list
  // without being added to the peer manager here.
  records.insert(records.end(), dynamicRecords.begin(), dynamicRecords.end());

  // Clamped so that the narrowing cannot change a value's sign or size unnoticed: 1 stays 1, and
  // anything above INT_MAX becomes INT_MAX.
  const int bitsPerHop = static_cast<int>(std::clamp<int64_t>(conf.bitsPerHop, INT_MIN, INT_MAX));
  RavoDiscoveryV5Config config;
  config.discv5Config =
      discv5::DiscoveryConfig::init(conf.tableIpLimit, conf.bucketIpLimit, bitsPerHop, 256);
  config.address = listenIp;
  // The shift is added to the configured port: 9000 with a shift of 5 listens on 9005.
  config.port = static_cast<uint16_t>(conf.udpPort + portsShift);
  // The raw secret goes straight from the node key into the record layer's
  // key, with no copy left behind; other schemes never reach here.
  auto key = EthPrivateKey::fromRaw(ByteView(nodeKey.skkey().data));
  RAVO_ASSERT(key.isOk(), "the node key is no secp256k1 secret");
  config.privateKey = std::move(key.value());
  config.bootstrapRecords = std::move(records);
  config.autoupdateRecord = conf.enrAutoUpdate;
  return RavoDiscoveryV5::create(std::move(rng), std::move(config), ownRecord,
                                 std::move(peerManager), std::move(topicSubscriptionQueue),
                                 std::move(tuning));
}

Result<Rc<Discv5Port>, std::string> newDiscoveryV5(Discv5Setup s) {
  // Passes no tuning, so the default of `setupDiscoveryV5` applies.
  auto made = setupDiscoveryV5(s.record, s.peerManager, s.topicSubscriptionQueue, s.conf,
                               s.dynamicBootstrapNodes, s.rng, s.nodeKey, s.listenIp, s.portsShift);
  if (made.isErr()) return err(std::move(made.error()));
  return ok(Rc<Discv5Port>(made.value()));
}

}  // namespace ravo
