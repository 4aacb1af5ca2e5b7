// The node's Node Discovery v5 service: it wraps one discv5 `Protocol` for the
// node, collects the bootstrap records, binds and releases the UDP socket, and
// runs two tasks while it listens: the search loop, which looks up random
// nodes, keeps those that serve one of the node's relay shards (or are
// bootstrap nodes) and hands them to the peer manager as `Discv5` peers
// (charged in the peer store to the address of their record), and
// the subscription listener, which keeps the own record's relay-shard field in
// step with the node's pubsub subscriptions.
//
// A closed protocol is never reopened: a `start` after a `stop` (or after a
// failed open) makes a fresh one that continues from the previous local record
// and takes the current bootstrap records, so `protocol()` may name a new
// object after each start. `stop` cancels and awaits both tasks (the listener
// unregisters its reader) before it closes the protocol, so after `stop`
// nothing of the service runs.
//
// The record hook, when set, receives the protocol's local record whenever it
// may have moved (at once when set, after each record change made here, and
// when the service stops), so the node's copy is the record peers see.
//
// Belongs to the node's loop; nothing locks. It holds the peer manager and the
// topic subscription queue by reference count; the owner must `stop` a started
// service before dropping it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/eth/p2p/discoveryv5/protocol.h"
#include "dravent/taskset.h"
#include "ravo/factory/ports/discv5_port.h"
#include "ravo/ravo_enr/sharding.h"

namespace ravo {

// The search loop's pause between two lookups.
inline constexpr Duration Discv5SearchPause = seconds(5);

struct RavoDiscoveryV5Config {
  // Absent: the protocol's default configuration.
  std::optional<discv5::DiscoveryConfig> discv5Config;
  IpAddress address;
  uint16_t port = 0;
  EthPrivateKey privateKey;
  std::vector<Record> bootstrapRecords;
  bool autoupdateRecord = false;
};

// Keeps a discovered record when it is one of the bootstrap records (by
// bytes), or when it announces capabilities and one of the own shards. An
// immutable value made from the own shards and the bootstrap records of one
// moment; a change of either makes a new one.
class RavoDiscv5Predicate {
 public:
  RavoDiscv5Predicate(std::vector<Record> bootstrapRecords, RelayShards ownShards)
      : bootstrapRecords_(std::move(bootstrapRecords)), ownShards_(std::move(ownShards)) {}

  bool operator()(const Record& record) const;
  const RelayShards& ownShards() const { return ownShards_; }

 private:
  std::vector<Record> bootstrapRecords_;
  RelayShards ownShards_;
};

// Absent (and logged) when the own record does not type or lists no shard:
// then every discovered record passes.
std::optional<RavoDiscv5Predicate> shardingPredicate(const Record& ownRecord,
                                                     const std::vector<Record>& bootstrapRecords);

// A non-empty address text: "MultiAddress bootstrap addresses are not
// supported", "Invalid ENR bootstrap record", "ENode bootstrap addresses are
// not supported", "Ignoring unrecognized bootstrap address type".
Result<Record, std::string> parseBootstrapAddress(std::string_view address);
// Appends the record of a valid text; skips "" and "#..." silently and logs
// any other invalid text.
void addBootstrapNode(std::string_view address, std::vector<Record>& records);

// "ravo_discv5_discovered_per_shard" {shard} and "ravo_discv5_errors" {type}.
Gauge& discv5DiscoveredPerShard();
Counter& discv5Errors();

// One pass's conversion of the retained records: the peers, and each record
// that did not convert as "(" record text "," error ")", counted in
// "ravo_discv5_errors" under the conversion's text.
struct Discv5Pass {
  std::vector<RemotePeerInfoRef> peers;
  std::vector<std::string> wrongRecords;
};
Discv5Pass convertDiscovered(const std::vector<Record>& records);
// The metrics of one retained record: "ParseFailure" when it does not type,
// "NoShardInfo" without shards, else its shard ids (duplicates again).
void countRetainedRecord(const Record& record);

// The random lookup the search loop runs; the protocol's `queryRandom` unless
// a test replaces it.
using Discv5Lookup = std::function<Future<std::vector<Rc<Node>>>(discv5::Protocol&)>;
// An override of the service's predicate for one lookup.
using Discv5RecordFilter = std::function<bool(const Record&)>;

struct Discv5Tuning {
  Duration searchPause = Discv5SearchPause;
  Discv5Lookup lookup;  // empty: `queryRandom`
};

class RavoDiscoveryV5 : public Discv5Port {
 public:
  // `new`: the service, not listening, with its protocol made from `conf`
  // (continuing from `ownRecord` when given); the protocol's construction
  // error text otherwise. The predicate comes from `ownRecord`.
  static Result<Rc<RavoDiscoveryV5>, std::string> create(
      HmacDrbgRef rng, RavoDiscoveryV5Config conf, std::optional<Record> ownRecord,
      Rc<PeerManager> peerManager, Rc<AsyncEventQueue<SubscriptionEvent>> topicSubscriptionQueue,
      Discv5Tuning tuning = {});

  // "already listening"; "failed to open udp port: " and the OS text (then
  // still not listening); a fresh protocol's construction error.
  Future<Result<void, std::string>> start() override;
  // Completes at once when not listening.
  Future<void> stop() override;

  void setLocalRecord(const Record& record) override;
  std::vector<Record> bootstrapRecords() override;
  void updateBootstrapRecords(std::vector<Record> records) override;
  // A JSON array of "enr:" texts, all or nothing: "exception parsing json enr
  // records: …", "updateBootstrapRecords should receive a json array
  // containing ENRs", "wrong enr given: …".
  Result<void, std::string> updateBootstrapRecords(std::string_view json) override;
  Result<void, std::string> updateAnnouncedMultiAddress(
      std::vector<MultiAddress> addresses) override;
  void setRecordHook(std::function<void(const Record&)> hook) override;

  // Adds (`add`) or removes the shards of the pubsub topics in the own
  // record's "rs"/"rsv" field; writes nothing when the shards stay the same.
  Result<void, std::string> updateENRShards(std::span<const std::string> topics, bool add);

  // One lookup, filtered by `filter` when given, else by the current predicate
  // (read once the lookup has completed), with the per-shard and error
  // metrics of what is retained.
  Future<std::vector<Record>> findRandomPeers(Discv5RecordFilter filter);
  Future<std::vector<Record>> findRandomPeers() override { return findRandomPeers({}); }

  bool listening() const { return listening_; }
  discv5::Protocol& protocol() const { return *protocol_; }
  const std::optional<RavoDiscv5Predicate>& predicate() const { return predicate_; }
  // The search loop and listener still running (0 after `stop`).
  size_t runningTasks() const { return tasks_.running(); }

 private:
  RavoDiscoveryV5() = default;

  Future<void, Raises<>> searchLoop();
  Future<void, Raises<>> subscriptionsListener();
  void processBatch(const std::vector<SubscriptionEvent>& events);
  Result<void, std::string> makeProtocol(std::optional<Record> previous,
                                         std::vector<Record> bootstrapRecords);
  void recordChanged();

  RavoDiscoveryV5Config conf_;
  HmacDrbgRef rng_;
  Discv5Tuning tuning_;
  Rc<discv5::Protocol> protocol_;
  // The protocol has been opened (or failed to open) and is not used again.
  bool protocolSpent_ = false;
  bool listening_ = false;
  std::optional<RavoDiscv5Predicate> predicate_;
  Rc<PeerManager> peerManager_;
  Rc<AsyncEventQueue<SubscriptionEvent>> topicSubscriptionQueue_;
  std::function<void(const Record&)> recordHook_;
  TaskSet tasks_;
};

// The node's service: bootstrap records from the configured texts (those that
// convert also go to the peer manager as `Discv5` peers) followed by the
// records of the dynamic peers with a UDP port; the socket on the configured
// port plus the shift (wrapping past 65535). The node key must be secp256k1
// and the peer manager set.
Result<Rc<RavoDiscoveryV5>, std::string> setupDiscoveryV5(
    const Record& ownRecord, Rc<PeerManager> peerManager,
    Rc<AsyncEventQueue<SubscriptionEvent>> topicSubscriptionQueue, const Discv5Conf& conf,
    const std::vector<RemotePeerInfoRef>& dynamicBootstrapNodes, HmacDrbgRef rng,
    const PrivateKey& nodeKey, const IpAddress& listenIp, uint16_t portsShift,
    Discv5Tuning tuning = {});

}  // namespace ravo
