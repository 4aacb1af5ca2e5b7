// Recording fakes of every protocol port the node holds, and the
// `ProtocolFactories` that make them. Each fake writes what it is asked to do
// into one shared journal ("archive.handleMessage /ravo/2/rs/1/0", ...), so a
// test reads the order of calls across protocols; `Script` scripts failures,
// hangs and answers. Replaced by the real objects as their modules land.
//
// Belongs to the test's loop; the `Fakes` record outlives the node it serves.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "dravent/asyncfutures.h"
#include "ravo/node/protocol_factories.h"
#include "ravo/common/self_request.h"
#include "ravo/ravo_rln_relay/rln_fakes.h"
#include "ravo/ravo_rln_relay/rln_relay.h"

namespace ravo::testing {

struct Journal {
  std::vector<std::string> lines;
  void add(std::string line) { lines.push_back(std::move(line)); }
  bool has(const std::string& line) const {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
};

// How the RLN group manager answers `isReady`: true, false, never (until
// cancelled), with a failed query, or by raising instead of giving a query.
enum class RlnReadiness { Ready, Synchronizing, Silent, Fails, Raises };

// What the fakes answer. An empty failure text means success.
struct Script {
  std::string archiveStopFails, archiveHandleFails, resumeStartFails, resumeStopFails;
  std::string rlnCreateFails, rlnStopFails, rlnProofFails, filterStartFails, filterHandleFails,
      rendezvousFails, mixFails;
  uint64_t rlnMaxMessageLimit = 100;
  RlnReadiness rlnReady = RlnReadiness::Ready;
  bool archiveMissingDriver = false;
  bool resumeSetupFails = false;
  ArchiveResult archiveAnswer = ok(ArchiveResponse{});
  LegacyArchiveResult legacyArchiveAnswer = ok(legacy_archive::ArchiveResponse{});
  StoreQueryResult storeAnswer = ok(StoreQueryResponse{});
  legacy_store::HistoryResult historyAnswer = ok(legacy_store::HistoryResponse{});
  // Pubsub topics whose filter requests fail, with the failure's cause.
  std::map<std::string, FilterSubscribeError> filterFailures;
  // Pubsub topics ("*" for unsubscribe-all, "ping") whose requests never end.
  std::set<std::string> filterHangs;
  Result<Rc<Connection>, std::string> mixConnection = err(std::string("no mix path"));
};

// A protocol that records its start and each stream it is handed (then closes it).
template <class Base>
class FakeProto : public Base {
 public:
  FakeProto(Journal* j, std::string name, std::string codec) : j_(j), name_(std::move(name)) {
    this->setCodec(std::move(codec));
    this->setHandler([this](Rc<Connection> conn, std::string proto) -> Future<void> {
      j_->add(name_ + ".stream " + proto);
      co_await conn->close();
    });
  }
  Future<void, CancelOnly> start() override {
    j_->add(name_ + ".start" + (this->started ? " again" : ""));
    this->started = true;
    co_return;
  }

 protected:
  Journal* j_;
  std::string name_;
};

inline Future<void> failIf(const std::string& text) {
  if (!text.empty()) throw ValueError(text);
  co_return;
}

class FakeArchive : public ArchivePort {
 public:
  FakeArchive(Journal* j, Script* s) : j_(j), s_(s) {}
  std::vector<ArchiveQuery> queries;
  void start() override { j_->add("archive.start"); }
  Future<void> stopWait() override {
    j_->add("archive.stopWait");
    return failIf(s_->archiveStopFails);
  }
  Future<void> handleMessage(PubsubTopic topic, RavoMessage) override {
    j_->add("archive.handleMessage " + topic);
    return failIf(s_->archiveHandleFails);
  }
  Future<ArchiveResult> findMessages(ArchiveQuery q) override {
    queries.push_back(q);
    co_return s_->archiveAnswer;
  }
  Future<Result<void, std::string>, CancelOnly> syncMessageIngress(RavoMessageHash,
                                                                   PubsubTopic topic,
                                                                   RavoMessage) override {
    j_->add("archive.syncMessageIngress " + topic);
    co_return ok();
  }

 private:
  Journal* j_;
  Script* s_;
};

class FakeLegacyArchive : public LegacyArchivePort {
 public:
  FakeLegacyArchive(Journal* j, Script* s) : j_(j), s_(s) {}
  std::vector<legacy_archive::ArchiveQuery> queries;
  Future<void> handleMessage(PubsubTopic topic, RavoMessage) override {
    j_->add("legacyArchive.handleMessage " + topic);
    co_return;
  }
  Future<LegacyArchiveResult> findMessagesV2(legacy_archive::ArchiveQuery q) override {
    queries.push_back(q);
    co_return s_->legacyArchiveAnswer;
  }

 private:
  Journal* j_;
  Script* s_;
};

class FakeStore : public FakeProto<RavoStorePort> {
 public:
  FakeStore(Journal* j, StoreQueryRequestHandler h, Opt<RateLimitSetting> limit)
      : FakeProto(j, "store", std::string(RavoStoreCodec)), handler(std::move(h)), limit(limit) {}
  // Records the request and answers it with the node's handler, as the service.
  Future<Result<StoreQueryResponse, std::string>> selfRequest(StoreQueryRequest request) override {
    selfRequests.push_back(request);
    return answerSelfRequest(handler, std::move(request));
  }
  std::vector<StoreQueryRequest> selfRequests;
  StoreQueryRequestHandler handler;
  Opt<RateLimitSetting> limit;
};

class FakeLegacyStore : public FakeProto<RavoLegacyStorePort> {
 public:
  FakeLegacyStore(Journal* j, legacy_store::HistoryQueryHandler h)
      : FakeProto(j, "legacyStore", std::string(legacy_store::RavoLegacyStoreCodec)),
        handler(std::move(h)) {}
  // Records the query and answers it with the node's handler, as the service.
  Future<Result<legacy_store::HistoryResponse, std::string>> selfRequest(
      legacy_store::HistoryQuery query) override {
    selfQueries.push_back(query);
    return answerSelfRequest(handler, std::move(query));
  }
  legacy_store::HistoryQueryHandler handler;
  std::vector<legacy_store::HistoryQuery> selfQueries;
};

class FakeStoreClient : public RavoStoreClientPort {
 public:
  explicit FakeStoreClient(Script* s) : s_(s) {}
  int calls = 0;
  int callsToAny = 0;
  Future<StoreQueryResult> query(StoreQueryRequest, Rc<RemotePeerInfo>) override {
    ++calls;
    co_return s_->storeAnswer;
  }
  Future<StoreQueryResult> queryToAny(StoreQueryRequest) override {
    ++callsToAny;
    co_return s_->storeAnswer;
  }

 private:
  Script* s_;
};

class FakeLegacyStoreClient : public RavoLegacyStoreClientPort {
 public:
  explicit FakeLegacyStoreClient(Script* s) : s_(s) {}
  Future<legacy_store::HistoryResult> query(legacy_store::HistoryQuery,
                                            Rc<RemotePeerInfo>) override {
    co_return s_->historyAnswer;
  }

 private:
  Script* s_;
};

class FakeStoreResume : public StoreResumePort {
 public:
  FakeStoreResume(Journal* j, Script* s) : j_(j), s_(s) {}
  Future<void> start() override {
    j_->add("resume.start");
    return failIf(s_->resumeStartFails);
  }
  Future<void> stopWait() override {
    j_->add("resume.stopWait");
    return failIf(s_->resumeStopFails);
  }

 private:
  Journal* j_;
  Script* s_;
};

class FakeReconciliation : public FakeProto<SyncReconciliationPort> {
 public:
  FakeReconciliation(Journal* j, std::vector<PubsubTopic> topics)
      : FakeProto(j, "reconciliation", std::string(SyncReconciliationCodec)),
        pubsubTopics(std::move(topics)) {}
  std::vector<PubsubTopic> pubsubTopics;
  Future<void> startSync() override {
    j_->add("reconciliation.startSync");
    co_return;
  }
  Future<void> stopSync() override {
    j_->add("reconciliation.stopSync");
    co_return;
  }
  void messageIngress(const PubsubTopic& topic, const RavoMessage&) override {
    j_->add("sync.messageIngress " + topic);
  }
  bool contains(const SyncID&) override { return false; }
};

class FakeTransfer : public FakeProto<SyncTransferPort> {
 public:
  explicit FakeTransfer(Journal* j) : FakeProto(j, "transfer", std::string(SyncTransferCodec)) {}
  Future<void> startSync() override {
    j_->add("transfer.startSync");
    co_return;
  }
  Future<void> stopSync() override {
    j_->add("transfer.stopSync");
    co_return;
  }
};

class FakeFilter : public FakeProto<RavoFilterPort> {
 public:
  FakeFilter(Journal* j, Script* s)
      : FakeProto(j, "filter", std::string(RavoFilterSubscribeCodec)), s_(s) {}
  Future<void> startFilter() override {
    j_->add("filter.startFilter");
    this->started = true;
    return failIf(s_->filterStartFails);
  }
  Future<void> handleMessage(PubsubTopic topic, RavoMessage) override {
    j_->add("filter.handleMessage " + topic);
    return failIf(s_->filterHandleFails);
  }
  std::vector<FilterSubscriber> subscribers() const override { return {}; }

 private:
  Script* s_;
};

class FakeFilterClient : public FakeProto<RavoFilterClientPort> {
 public:
  FakeFilterClient(Journal* j, Script* s)
      : FakeProto(j, "filterClient", std::string(RavoFilterPushCodec)), s_(s) {}
  Future<FilterSubscribeResult> subscribe(Rc<RemotePeerInfo>, PubsubTopic topic,
                                          std::vector<ContentTopic> topics) override {
    return answer("subscribe", topic, topics);
  }
  Future<FilterSubscribeResult> unsubscribe(Rc<RemotePeerInfo>, PubsubTopic topic,
                                            std::vector<ContentTopic> topics) override {
    return answer("unsubscribe", topic, topics);
  }
  Future<FilterSubscribeResult> unsubscribeAll(Rc<RemotePeerInfo>) override {
    return answer("unsubscribeAll", "*", {});
  }
  // Scripted under the topic "ping".
  Future<FilterSubscribeResult> ping(Rc<RemotePeerInfo>) override {
    return answer("ping", "ping", {});
  }
  void registerPushHandler(FilterPushHandler handler) override {
    j_->add("filterClient.registerPushHandler");
    pushHandlers.push_back(std::move(handler));
  }
  void addSubscrObserver(Rc<SubscriptionObserver> observer) override {
    j_->add("filterClient.addSubscrObserver");
    observers.push_back(std::move(observer));
  }
  std::vector<FilterPushHandler> pushHandlers;
  std::vector<Rc<SubscriptionObserver>> observers;

 private:
  Future<FilterSubscribeResult> answer(std::string op, std::string topic,
                                       std::vector<ContentTopic> topics) {
    std::string line = "filterClient." + op + " " + topic;
    for (const auto& t : topics) line += " " + t;
    j_->add(line);
    co_await sleepAsync(s_->filterHangs.count(topic) ? hours(1) : milliseconds(1));
    auto it = s_->filterFailures.find(topic);
    if (it != s_->filterFailures.end()) co_return err(it->second);
    co_return ok();
  }
  Script* s_;
};

class FakeLightPush : public FakeProto<RavoLightPushPort> {
 public:
  FakeLightPush(Journal* j, PushMessageHandler h, Opt<Sharding> sharding)
      : FakeProto(j, "lightpush", std::string(RavoLightPushCodec)),
        handler(std::move(h)),
        sharding(sharding) {}
  PushMessageHandler handler;
  Opt<Sharding> sharding;
  Future<PushResult> handleSelfLightPushRequest(Opt<PubsubTopic> topic, RavoMessage) override {
    j_->add("lightpush.self " + topic.get(""));
    co_return ok(uint32_t{7});
  }
};

class FakeLegacyLightPush : public FakeProto<RavoLegacyLightPushPort> {
 public:
  FakeLegacyLightPush(Journal* j, LegacyPushMessageHandler h)
      : FakeProto(j, "legacyLightpush", std::string(RavoLegacyLightPushCodec)),
        handler(std::move(h)) {}
  LegacyPushMessageHandler handler;
  Future<LegacyPushResult> handleSelfLightPushRequest(PubsubTopic topic, RavoMessage) override {
    j_->add("legacyLightpush.self " + topic);
    co_return ok(std::string());
  }
};

class FakeLightPushClient : public RavoLightPushClientPort {
 public:
  explicit FakeLightPushClient(Journal* j) : j_(j) {}
  Future<PushResult> publish(Opt<PubsubTopic> topic, RavoMessage, Rc<RemotePeerInfo>) override {
    j_->add("lightpushClient.publish " + topic.get(""));
    co_return ok(uint32_t{3});
  }
  Future<PushResult> publishWithConn(PubsubTopic topic, RavoMessage, Rc<Connection>,
                                     PeerId) override {
    j_->add("lightpushClient.publishWithConn " + topic);
    co_return ok(uint32_t{4});
  }
  Future<PushResult> publishToAny(PubsubTopic topic, RavoMessage) override {
    j_->add("lightpushClient.publishToAny " + topic);
    co_return ok(uint32_t{5});
  }
  void addPublishObserver(Rc<PublishObserver> observer) override {
    j_->add("lightpushClient.addPublishObserver");
    observers.push_back(std::move(observer));
  }
  std::vector<Rc<PublishObserver>> observers;

 private:
  Journal* j_;
};

class FakeLegacyLightPushClient : public RavoLegacyLightPushClientPort {
 public:
  explicit FakeLegacyLightPushClient(Journal* j) : j_(j) {}
  std::string raises;
  Future<LegacyPushResult> publish(PubsubTopic topic, RavoMessage, Rc<RemotePeerInfo>) override {
    j_->add("legacyLightpushClient.publish " + topic);
    if (!raises.empty()) throw ValueError(raises);
    co_return ok(std::string());
  }

 private:
  Journal* j_;
};

// The RLN relay is the real one, over a group manager that follows the
// script: its stop is journalled as "rln.stop", its proofs are fixed records
// of root 1 for the message's x (or `rlnProofFails`), and its readiness is
// `rlnReady`.
class FakeRlnGroup : public ScriptedGroupManager {
 public:
  FakeRlnGroup(Journal* j, Script* s) : s_(s) {
    note = [j](std::string line) { j->add(std::move(line)); };
    rlnRelayMaxMessageLimit = s->rlnMaxMessageLimit;
    userMessageLimit = 10;
    initialized = true;
    MerkleNode root{};
    root.fill(1);
    validRoots.push_back(root);
    proofs = [root](ByteView signal, const Epoch& epoch,
                    uint64_t id) -> Result<RateLimitProof, std::string> {
      RateLimitProof p;
      p.shareX = signalX(signal);
      p.merkleRoot = root;
      p.epoch = epoch;
      p.nullifier.fill(static_cast<uint8_t>(id + 1));
      return ok(p);
    };
  }
  Future<void> stop() override {
    stopFails = s_->rlnStopFails;
    return ScriptedGroupManager::stop();
  }
  Future<bool> isReady() override {
    switch (s_->rlnReady) {
      case RlnReadiness::Ready: readiness = ScriptedReadiness::Ready; break;
      case RlnReadiness::Synchronizing: readiness = ScriptedReadiness::NotReady; break;
      case RlnReadiness::Silent: readiness = ScriptedReadiness::Silent; break;
      case RlnReadiness::Fails: readiness = ScriptedReadiness::Fails; break;
      case RlnReadiness::Raises: readiness = ScriptedReadiness::Raises; break;
    }
    return ScriptedGroupManager::isReady();
  }
  Result<RateLimitProof, std::string> generateProof(ByteView data, const Epoch& epoch, uint64_t id,
                                                    const RlnIdentifier& rlnId) override {
    proofFails = s_->rlnProofFails;
    return ScriptedGroupManager::generateProof(data, epoch, id, rlnId);
  }

 private:
  Script* s_;
};

inline RavoRlnConfig fakeRlnConfig(uint64_t userMessageLimit = 10) {
  RavoRlnConfig c;
  c.epochSizeSec = 10;
  c.userMessageLimit = userMessageLimit;
  return c;
}

class FakeRendezvous : public RendezvousPort {
 public:
  explicit FakeRendezvous(Journal* j) : j_(j) {}
  Future<void> start() override {
    j_->add("rendezvous.start");
    co_return;
  }
  Future<void> stopWait() override {
    j_->add("rendezvous.stopWait");
    co_return;
  }

 private:
  Journal* j_;
};

class FakeMix : public RavoMixPort {
 public:
  FakeMix(Journal* j, Script* s, std::string address)
      : mixAddress(std::move(address)),
        proto(makeRc<FakeProto<LPProtocol>>(j, "mix", "/mix/1.0.0")),
        j_(j),
        s_(s) {
    pubKey.fill(0xab);
  }
  std::string mixAddress;
  Rc<FakeProto<LPProtocol>> proto;
  Rc<LPProtocol> protocol() override { return proto; }
  Future<void> startMix() override {
    j_->add("mix.startMix");
    co_return;
  }
  void registerDestReadBehavior(std::string codec, int64_t maxSize) override {
    j_->add("mix.registerDestReadBehavior " + codec + " " + std::to_string(maxSize));
  }
  void setMixAddress(std::string address) override { mixAddress = std::move(address); }
  Future<Result<Rc<Connection>, std::string>> toConnection(MixDestination, std::string codec,
                                                           Opt<MixParameters>) override {
    j_->add("mix.toConnection " + codec);
    co_return s_->mixConnection;
  }

 private:
  Journal* j_;
  Script* s_;
};

// The fakes made so far, the journal and the script.
struct Fakes {
  Journal journal;
  Script script;
  Rc<FakeArchive> archive;
  Rc<FakeLegacyArchive> legacyArchive;
  Rc<FakeStore> store;
  Rc<FakeLegacyStore> legacyStore;
  Rc<FakeReconciliation> reconciliation;
  Rc<FakeFilter> filter;
  Rc<FakeFilterClient> filterClient;
  Rc<FakeLightPush> lightpush;
  Rc<FakeLegacyLightPush> legacyLightpush;
  Rc<FakeLegacyLightPushClient> legacyLightpushClient;
  Rc<FakeMix> mix;
  Rc<RavoRlnRelay> rln;
  Rc<FakeRlnGroup> rlnGroup;
  Opt<RateLimitSetting> lastLimit;

  // A running RLN relay over a scripted group manager, as the node's tests
  // set it without mounting.
  Rc<RavoRlnRelay> newRln() {
    rlnGroup = makeRc<FakeRlnGroup>(&journal, &script);
    rln = makeRc<RavoRlnRelay>(fakeRlnConfig(), rlnGroup, systemRlnRelayClock());
    return rln;
  }

  ProtocolFactories factories() {
    ProtocolFactories f;
    Journal* j = &journal;
    Script* s = &script;
    f.archive = [this, j, s](Rc<RcObject> driver, Rc<RcObject>) -> Made<ArchivePort> {
      if (!driver || s->archiveMissingDriver) return err(std::string("archive driver is Nil"));
      archive = makeRc<FakeArchive>(j, s);
      return ok(Rc<ArchivePort>(archive));
    };
    f.legacyArchive = [this, j, s](Rc<RcObject> driver) -> Made<LegacyArchivePort> {
      if (!driver) return err(std::string("archive driver is Nil"));
      legacyArchive = makeRc<FakeLegacyArchive>(j, s);
      return ok(Rc<LegacyArchivePort>(legacyArchive));
    };
    f.store = [this, j](Rc<PeerManager>, HmacDrbgRef, StoreQueryRequestHandler h,
                        Opt<RateLimitSetting> limit) {
      store = makeRc<FakeStore>(j, std::move(h), limit);
      return Rc<RavoStorePort>(store);
    };
    f.legacyStore = [this, j](Rc<PeerManager>, HmacDrbgRef, legacy_store::HistoryQueryHandler h,
                              Opt<RateLimitSetting>) {
      legacyStore = makeRc<FakeLegacyStore>(j, std::move(h));
      return Rc<RavoLegacyStorePort>(legacyStore);
    };
    f.storeClient = [s](Rc<PeerManager>, HmacDrbgRef) {
      return Rc<RavoStoreClientPort>(makeRc<FakeStoreClient>(s));
    };
    f.legacyStoreClient = [s](Rc<PeerManager>, HmacDrbgRef) {
      return Rc<RavoLegacyStoreClientPort>(makeRc<FakeLegacyStoreClient>(s));
    };
    f.storeResume = [j, s](Rc<PeerManager>, Rc<ArchivePort>,
                           Rc<RavoStoreClientPort>) -> Made<StoreResumePort> {
      if (s->resumeSetupFails) return err(std::string("Failed to setup last online DB"));
      return ok(Rc<StoreResumePort>(makeRc<FakeStoreResume>(j, s)));
    };
    f.syncReconciliation = [this, j](std::vector<PubsubTopic> topics, std::vector<ContentTopic>,
                                     Rc<PeerManager>, Rc<ArchivePort>, Duration, Duration, Duration,
                                     SyncQueues,
                                     Rc<ReplyBudget>) -> Future<Made<SyncReconciliationPort>> {
      reconciliation = makeRc<FakeReconciliation>(j, std::move(topics));
      co_return ok(Rc<SyncReconciliationPort>(reconciliation));
    };
    f.syncTransfer = [j](Rc<PeerManager>, Rc<ArchivePort>, SyncQueues, Rc<SyncReconciliationPort>,
                         std::vector<PubsubTopic>, std::vector<ContentTopic>, SyncValidate) {
      return Rc<SyncTransferPort>(makeRc<FakeTransfer>(j));
    };
    f.filter = [this, j, s](Rc<PeerManager>, Duration, uint32_t, uint32_t, Duration,
                            Opt<RateLimitSetting>) {
      filter = makeRc<FakeFilter>(j, s);
      return Rc<RavoFilterPort>(filter);
    };
    f.filterClient = [this, j, s](Rc<PeerManager>, HmacDrbgRef) {
      filterClient = makeRc<FakeFilterClient>(j, s);
      return Rc<RavoFilterClientPort>(filterClient);
    };
    f.lightpush = [this, j](Rc<PeerManager>, HmacDrbgRef, PushMessageHandler h, Opt<Sharding> sh,
                            Opt<RateLimitSetting> limit) {
      lastLimit = limit;
      lightpush = makeRc<FakeLightPush>(j, std::move(h), sh);
      return Rc<RavoLightPushPort>(lightpush);
    };
    f.legacyLightpush = [this, j](Rc<PeerManager>, HmacDrbgRef, LegacyPushMessageHandler h,
                                  Opt<RateLimitSetting>) {
      legacyLightpush = makeRc<FakeLegacyLightPush>(j, std::move(h));
      return Rc<RavoLegacyLightPushPort>(legacyLightpush);
    };
    f.lightpushClient = [j](Rc<PeerManager>, HmacDrbgRef) {
      return Rc<RavoLightPushClientPort>(makeRc<FakeLightPushClient>(j));
    };
    f.legacyLightpushClient = [this, j](Rc<PeerManager>, HmacDrbgRef) {
      legacyLightpushClient = makeRc<FakeLegacyLightPushClient>(j);
      return Rc<RavoLegacyLightPushClientPort>(legacyLightpushClient);
    };
    f.rendezvous = [j, s](Rc<Switch>, Rc<PeerManager>, uint16_t, ShardGetter,
                          CapabilitiesGetter) -> Made<RendezvousPort> {
      if (!s->rendezvousFails.empty()) return err(s->rendezvousFails);
      return ok(Rc<RendezvousPort>(makeRc<FakeRendezvous>(j)));
    };
    f.mix =
        [this, j, s](
            std::string address, Rc<PeerManager>, uint16_t, std::array<uint8_t, 32>,
            std::vector<std::pair<MultiAddress, std::array<uint8_t, 32>>>) -> Made<RavoMixPort> {
      if (!s->mixFails.empty()) return err(s->mixFails);
      mix = makeRc<FakeMix>(j, s, std::move(address));
      return ok(Rc<RavoMixPort>(mix));
    };
    GroupManagerFactory groups;
    groups.make = [this, j, s](const RavoRlnConfig&, RlnHandle rln, std::optional<RegistrationHandler>,
                               const RlnRelayClock&) -> Rc<GroupManager> {
      if (!s->rlnCreateFails.empty()) throw ValueError(s->rlnCreateFails);
      rlnGroup = makeRc<FakeRlnGroup>(j, s);
      rlnGroup->rlnInstance = std::move(rln);
      return rlnGroup;
    };
    auto makeRelay = rlnRelayFactory(groups);
    f.rlnRelay = [this, makeRelay](RavoRlnConfig conf, std::optional<RegistrationHandler> handler)
        -> Future<Made<RlnRelayPort>> {
      Fakes* self = this;  // the closure may not outlive the suspension
      auto making = makeRelay(std::move(conf), std::move(handler));
      auto made = co_await making;
      if (made.isOk()) self->rln = Rc<RavoRlnRelay>(static_cast<RavoRlnRelay*>(made.value().get()));
      co_return made;
    };
    return f;
  }
};

// An opaque driver handle for the archive mounts.
inline Rc<RcObject> fakeDriver() {
  return makeRc<RcObject>();
}

}  // namespace ravo::testing
