// The application tests' world: configurations built by the configuration
// builder and bound to one 127.0.0.N each, a node environment whose network
// configuration and record builders are small stand-ins, whose protocol
// factories make the node core's recording fakes, and whose every mount and
// start operation is journalled with its arguments before it runs; and
// recording fakes of every service port (scripted failures and hangs).
//
// Teardown stops and closes every object the test made and checks that no
// socket is left open. `storeNodeAnswersRelayed` is the store set-up end to
// end, on any archive URL.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "dravent/port_support.h"
#include "foundation/quillspire/log_test_support.h"
#include "libp2p/switch_support.h"
#include "ravo/common/enr/builder.h"
#include "ravo/factory/conf_builder/conf_builder.h"
#include "ravo/factory/node_factory.h"
#include "ravo/factory/ravo.h"
#include "ravo/node/api/relay_api.h"
#include "ravo/node/api/store_api.h"
#include "ravo/node/node_fakes.h"
#include "ravo/node/node_fixture.h"
#include "ravo/ravo_enr/capabilities.h"
#include "ravo/ravo_enr/multiaddr.h"
#include "ravo/ravo_enr/sharding.h"
#include "ravo/ravo_metadata/protocol.h"
#include "ravo/ravo_peer_exchange/protocol.h"

namespace ravo::testing {

// ---- journalled arguments ----

inline void describeArg(std::string& out, const std::string& v) {
  // The leading space separates this argument from what came before, so the name `op` with the
  // argument `a` reads `op a`; an empty string leaves just the space.
  out += " " + v;
}
// A plain function beats a template on an equal match, so flags print as words; without this
// overload the integral template below would take them and print 1 or 0.
inline void describeArg(std::string& out, bool v) {
  out += v ? " true" : " false";
}
// The constraint makes this template win over the unconstrained one below for integers.
// Enumerations are not integral, so they fall through to that one and leave no text.
template <class T>
requires std::is_integral_v<T>
inline void describeArg(std::string& out, const T& v) {
  out += " " + std::to_string(v);
}
// Integer division cuts the fraction: 1500 ms is written as `1s`, and anything under a second as
// `0s`.
inline void describeArg(std::string& out, Duration d) {
  out += " " + std::to_string(d.nanos() / 1'000'000'000) + "s";
}
// The period is shown in whole milliseconds, so a volume of 4 over two seconds reads
// `limit=4/2000ms`.
inline void describeArg(std::string& out, const RateLimitSetting& s) {
  out += " limit=" + std::to_string(s.volume) + "/" + std::to_string(s.period.nanos() / 1'000'000) +
         "ms";
}
// No comma goes before the first element: {0, 3} gives `[0,3]` and an empty list gives `[]`, so an
// empty argument still shows in the line.
inline void describeArg(std::string& out, const std::vector<uint16_t>& v) {
  out += " [";
  for (size_t i = 0; i < v.size(); ++i) out += (i ? "," : "") + std::to_string(v[i]);
  out += "]";
}
// Elements are joined as they are, without quotes, so one element containing a comma reads like
// two.
inline void describeArg(std::string& out, const std::vector<std::string>& v) {
  out += " [";
  for (size_t i = 0; i < v.size(); ++i) out += (i ? "," : "") + v[i];
  out += "]";
}
inline void describeArg(std::string& out, const Opt<uint16_t>& v) {
  out += v.isOk() ? " some(" + std::to_string(v.value()) + ")" : " none";
}
// A handler has no printable value, so just its presence is written; a test can tell that a
// handler was passed, not which one.
inline void describeArg(std::string& out, const Opt<RoutingRecordsHandler>& v) {
  out += v.isOk() ? " pxHandler" : " noPxHandler";
}
// The pointer is dereferenced, so the operation must be called with a peer set. Six characters
// keep the line short, and two peers whose ids begin alike look the same.
inline void describeArg(std::string& out, const Rc<RemotePeerInfo>& p) {
  out += " " + toString(p->peerId).substr(0, 6);
}
// Just the shard numbers appear; whatever else an entry holds must be checked by other means.
inline void describeArg(std::string& out, const std::vector<ProtectedShard>& v) {
  out += " protected[";
  for (size_t i = 0; i < v.size(); ++i) out += (i ? "," : "") + std::to_string(v[i].shard);
  out += "]";
}
inline void describeArg(std::string& out, const std::vector<RemotePeerInfoRef>& v) {
  out += " peers=" + std::to_string(v.size());
}
// Nodes, drivers, handlers and keys say nothing.
template <class T>
inline void describeArg(std::string&, const T&) {}

// `real` after a journal line of `name` and the arguments it can show.
template <class R, class... A>
std::function<R(A...)> journalled(Journal* j, std::string name, std::function<R(A...)> real) {
  // The closure owns copies of the name and of the wrapped function but holds the journal by plain
  // pointer, so the journal must outlive every copy of the returned function.
  return [j, name, real](A... args) -> R {
    // Each call starts from a fresh copy of the name. The overloads for standard types are found
    // here by ordinary lookup, so a new one has to be declared above this template; placed below,
    // it would be passed over and the catch-all would silently print nothing.
    std::string line = name;
    (describeArg(line, args), ...);
    // The line is complete before the arguments are forwarded, since forwarding may move them out.
    // It also stands in the journal when the real operation fails or never finishes.
    j->add(line);
    return real(std::forward<A>(args)...);
  };
}

// ---- stand-ins of the network configuration and the record ----

inline Result<NetConfig, std::string> standInNetConfig(uint16_t clusterId, const EndpointConf& ep,
                                                       const Opt<Discv5Conf>& discv5, uint8_t flags,
                                                       std::vector<IpAddress> nameServers,
                                                       uint16_t shift) {
  NetConfig n;
  n.clusterId = clusterId;
  n.bindIp = ep.p2pListenAddress;
  // The sum is cut back to 16 bits: port 6000 with shift 5 gives 6005. Port 0 with shift 0 stays
  // 0, which leaves the choice to the system at bind time.
  n.bindPort = uint16_t(ep.p2pTcpPort + shift);
  n.hostAddress = MultiAddress::init(initTAddress(n.bindIp, n.bindPort)).value();
  auto text = toString(n.hostAddress);
  auto at = text.find("0.0.0.0");
  if (at != std::string::npos) text.replace(at, 7, "127.0.0.1");
  n.announcedAddresses = {MultiAddress::init(text).value()};
  // The record's address and port are always set here, because `standInRecord` takes their values
  // without checking. They are the bound ones, without the loopback replacement made above.
  n.enrIp = some(n.bindIp);
  n.enrPort = some(n.bindPort);
  // With no discv5 configuration the port stays unset, and `standInRecord` then builds a record
  // without a UDP port.
  if (discv5.isOk()) n.discv5UdpPort = some(uint16_t(discv5.value().udpPort + shift));
  n.ravoFlags = some(CapabilitiesBitfield{flags});
  n.dnsNameServers = std::move(nameServers);
  return ok(n);
}

inline Result<Record, std::string> standInRecord(const RavoConf& conf, const NetConfig& net) {
  auto b = EnrBuilder::init(conf.nodeKey, 1);
  // Needs a network configuration whose record address and port are set, as `standInNetConfig`
  // leaves them; the UDP port may be absent.
  b.withIpAddressAndPorts(
      net.enrIp.value(), net.enrPort.value(),
      net.discv5UdpPort.isOk() ? std::optional<uint16_t>(net.discv5UdpPort.value()) : std::nullopt);
  withMultiaddrs(b, net.enrMultiAddrs);
  // The shards come from the application's configuration, not from the network one. A refusal is
  // reported with a fixed text, and the cause given by the sharding helper is dropped.
  auto sharded = withRavoRelaySharding(b, RelayShards{conf.clusterId, conf.subscribeShards});
  if (sharded.isErr()) return err(std::string("could not initialize ENR with shards"));
  return b.build();
}

// An RLN relay configuration that passes validation.
inline RlnRelayConf rlnConf() {
  RlnRelayConf r;
  r.ethContractAddress = "0x0000000000000000000000000000000000000001";
  r.ethClientUrls = {"http://127.0.0.1:8540"};
  r.userMessageLimit = 1;
  return r;
}

// ---- service fakes ----

struct ServiceScript {
  // An empty text means success; any other text is returned as the error of that step. The fakes
  // read these when they are called, so a test may still change them after the services have been
  // handed out.
  std::string restFails, restSupportFails, metricsFails, healthStartFails, deliveryFails,
      discv5StartFails;
  // DNS reads in order: an empty text is a success with `dnsPeers`.
  std::deque<std::string> dnsReads;
  std::vector<RemotePeerInfoRef> dnsPeers;
};

// Stopping is journalled in the same list as the other fakes' calls, so a test can check the
// shutdown order across services.
class FakeRest : public RestServerPort {
 public:
  explicit FakeRest(Journal* j) : j_(j) {}
  Future<void> stop() override {
    j_->add("rest.stop");
    co_return;
  }

 private:
  Journal* j_;
};

class FakeMetrics : public MetricsServerPort {
 public:
  explicit FakeMetrics(Journal* j) : j_(j) {}
  Future<void> stop() override {
    j_->add("metrics.stop");
    co_return;
  }

 private:
  Journal* j_;
};

// Never changes state by itself: a test drives it by calling the observer it was given.
class FakeOnline : public OnlineMonitorPort {
 public:
  explicit FakeOnline(Journal* j) : j_(j) {}
  void setPeerStore(Rc<PeerStore>) override { j_->add("online.setPeerStore"); }
  void addOnlineStateObserver(Rc<OnOnlineStateChange> o) override {
    j_->add("online.addObserver");
    // The latest observer replaces the earlier one, and it is null until the application registers
    // one.
    observer = std::move(o);
  }
  // Always offline, whatever has been passed to the observer, so code that polls and code that
  // listens can see different states.
  bool amIOnline() const override { return false; }
  Rc<OnOnlineStateChange> observer;

 private:
  Journal* j_;
};

class FakeHealth : public HealthMonitorPort {
 public:
  // The online monitor is made once here, so the application and the test, through `onlineMonitor`
  // and `online`, share one object and the observer registered on it.
  FakeHealth(Journal* j, ServiceScript* s) : j_(j), s_(s), online_(makeRc<FakeOnline>(j)) {}
  void setNode(Rc<RavoNode>) override { j_->add("health.setNode"); }
  Rc<OnlineMonitorPort> onlineMonitor() override { return online_; }
  Result<void, std::string> start() override {
    // The attempt is journalled before the script is consulted, so a failed start leaves the same
    // line as a successful one.
    j_->add("health.start");
    if (!s_->healthStartFails.empty()) return err(s_->healthStartFails);
    return ok();
  }
  Future<void> stop() override {
    j_->add("health.stop");
    co_return;
  }
  // The status becomes part of the line, which lets a test read the sequence of overall states
  // from the journal.
  void setOverallHealth(HealthStatus status) override { j_->add("health." + toString(status)); }
  Future<HealthReport, CancelOnly> getNodeHealthReport() override { co_return HealthReport{}; }
  Rc<FakeOnline> online() { return online_; }

 private:
  Journal* j_;
  ServiceScript* s_;
  Rc<FakeOnline> online_;
};

class FakeDelivery : public DeliveryMonitorPort {
 public:
  explicit FakeDelivery(Journal* j) : j_(j) {}
  void start() override { j_->add("delivery.start"); }
  Future<void> stop() override {
    j_->add("delivery.stop");
    co_return;
  }
  // Kept so that a test holding this fake can report a delivery outcome itself; nothing in the
  // fake calls it.
  void setDeliveryFeedback(DeliveryFeedbackCallback cb) override { feedback = std::move(cb); }
  DeliveryFeedbackCallback feedback;

 private:
  Journal* j_;
};

// Setters keep what they receive in public members and journal the call, while `found` and
// `bootstrap` are what the fake hands back. A test fills `found` to decide the outcome of a search
// and calls `recordHook` to play a changed record.
class FakeDiscv5 : public Discv5Port {
 public:
  FakeDiscv5(Journal* j, ServiceScript* s) : j_(j), s_(s) {}
  Future<Result<void, std::string>> start() override {
    j_->add("discv5.start");
    if (!s_->discv5StartFails.empty()) co_return err(s_->discv5StartFails);
    co_return ok();
  }
  Future<void> stop() override {
    j_->add("discv5.stop");
    co_return;
  }
  void setLocalRecord(const Record& r) override {
    j_->add("discv5.setLocalRecord");
    localRecord = r;
  }
  std::vector<Record> bootstrapRecords() override { return bootstrap; }
  void updateBootstrapRecords(std::vector<Record> records) override {
    j_->add("discv5.updateBootstrapRecords " + std::to_string(records.size()));
    // The new list replaces the old one, and `bootstrapRecords` returns it from then on.
    bootstrap = std::move(records);
  }
  Result<void, std::string> updateBootstrapRecords(std::string_view json) override {
    // The JSON form is journalled as text and not parsed: `bootstrap` keeps its earlier content,
    // so a test of this path checks the journal line.
    j_->add("discv5.updateBootstrapRecords json " + std::string(json));
    return ok();
  }
  Result<void, std::string> updateAnnouncedMultiAddress(std::vector<MultiAddress> a) override {
    j_->add("discv5.updateAnnouncedMultiAddress " + std::to_string(a.size()));
    return ok();
  }
  void setRecordHook(std::function<void(const Record&)> hook) override {
    j_->add("discv5.setRecordHook");
    recordHook = std::move(hook);
  }
  Future<std::vector<Record>> findRandomPeers() override {
    j_->add("discv5.findRandomPeers");
    // A copy is returned and `found` stays as it is, so repeated searches give the same records
    // until the test changes them.
    co_return found;
  }
  // Empty until the application sets a record, which tells "never set" apart from any record.
  std::optional<Record> localRecord;
  std::vector<Record> found;
  std::function<void(const Record&)> recordHook;
  std::vector<Record> bootstrap;

 private:
  Journal* j_;
  ServiceScript* s_;
};

// A switch service that does nothing; as AutoNAT it takes any status callback.
class FakeService : public ReachabilityService {
 public:
  explicit FakeService(std::string n) : name(std::move(n)) {}
  std::string name;
  // Filled by `newHolePunchService` alone, with the reachability service and the relay service it
  // was given, so a test can check how the three were wired together.
  Rc<Service> inner1, inner2;
  Future<void, Raises<CancelledError, LPError>> run(Rc<Switch>) override { co_return; }
  // The callback is dropped, so no reachability change is ever reported through this fake.
  void statusAndConfidenceHandler(StatusAndConfidenceHandler) override {}
};

class FakeCircuitRelay : public relay::Relay {
 public:
  // The codec and handler give it the shape of a mountable protocol, but an incoming connection is
  // simply closed: no reservation is answered. A test of real relaying needs the real relay.
  explicit FakeCircuitRelay(bool client) : client_(client) {
    setCodec("/libp2p/circuit/relay/0.2.0/hop");
    setHandler([](Rc<Connection> conn, std::string) -> Future<void> { co_await conn->close(); });
  }
  bool isClient() const override { return client_; }

 private:
  bool client_;
};

// Owns the script and remembers the objects the application asked for. The pointers are null until
// the matching factory function runs, and a second call replaces them, so they show the latest
// object made.
struct ServiceFakes {
  Journal ownJournal;
  // Points at the member above by default, so the struct works alone; `AppTest` redirects it to
  // the journal shared with the node operations. A copy of this struct would still point at the
  // journal of the one it was copied from.
  Journal* journal = &ownJournal;
  ServiceScript script;
  Rc<FakeHealth> health;
  Rc<FakeDiscv5> discv5;
  Rc<FakeCircuitRelay> relay;
  Rc<FakeService> autonat, autoRelay, holePunch;
  ReservationHandler reservationHandler;
  HmacDrbgRef autonatRng;
  std::optional<Discv5Setup> discv5Setup;

  // The returned functions hold plain pointers to this object and its script, so it has to outlive
  // the application that uses them.
  AppServices services() {
    AppServices s;
    // The journal pointer is read once, now. Changing `journal` later does not affect services
    // already handed out.
    Journal* j = journal;
    ServiceScript* sc = &script;
    s.startRestServerEssentials = [j, sc](
                                      Rc<HealthMonitorPort>, RestServerConf,
                                      uint16_t shift) -> Result<Rc<RestServerPort>, std::string> {
      j->add("rest.essentials " + std::to_string(shift));
      if (!sc->restFails.empty()) return err(sc->restFails);
      return ok(Rc<RestServerPort>(makeRc<FakeRest>(j)));
    };
    s.startRestServerProtocolSupport =
        [j, sc](Rc<RestServerPort>, Rc<RestCachesPort>&, Rc<RavoNode>, Rc<Discv5Port> d,
                RestServerConf, bool, bool, uint16_t, std::vector<uint16_t>,
                std::vector<std::string>) -> Result<void, std::string> {
      // Records whether a discovery object was passed, which depends on the application having set
      // up discv5 before it adds the protocol support.
      j->add(std::string("rest.protocolSupport") + (d ? " discv5" : " noDiscv5"));
      if (!sc->restSupportFails.empty()) return err(sc->restSupportFails);
      return ok();
    };
    s.startMetricsServerAndLogging =
        [j, sc](MetricsServerConf,
                uint16_t shift) -> Future<Result<Rc<MetricsServerPort>, std::string>> {
      j->add("metrics.start " + std::to_string(shift));
      if (!sc->metricsFails.empty()) co_return err(sc->metricsFails);
      co_return ok(Rc<MetricsServerPort>(makeRc<FakeMetrics>(j)));
    };
    s.newHealthMonitor = [this, j, sc](std::vector<IpAddress>, HmacDrbgRef) {
      j->add("health.new");
      // Stored before it is returned, so a test can reach the very object the application holds.
      health = makeRc<FakeHealth>(j, sc);
      return Rc<HealthMonitorPort>(health);
    };
    s.newDeliveryMonitor =
        [j, sc](Rc<RavoStoreClientPort>, Rc<RavoRelay>, Rc<RavoLightPushClientPort>,
                Rc<RavoFilterClientPort>) -> Result<Rc<DeliveryMonitorPort>, std::string> {
      j->add("delivery.new");
      if (!sc->deliveryFails.empty()) return err(sc->deliveryFails);
      return ok(Rc<DeliveryMonitorPort>(makeRc<FakeDelivery>(j)));
    };
    s.retrieveDynamicBootstrapNodes =
        [j, sc](std::string url, std::vector<IpAddress>,
                HmacDrbgRef) -> Future<Result<std::vector<RemotePeerInfoRef>, std::string>> {
      j->add("dns.read " + url);
      std::string outcome;
      // With nothing queued `outcome` stays empty, which is the success case below.
      if (!sc->dnsReads.empty()) {
        outcome = sc->dnsReads.front();
        sc->dnsReads.pop_front();
      }
      // The word `hang` keeps the read pending for an hour so that a test can cancel it or let a
      // timeout expire; if the hour did pass, the read would fail with the text `hang`.
      if (outcome == "hang") co_await sleepAsync(hours(1));
      if (!outcome.empty()) co_return err(outcome);
      co_return ok(sc->dnsPeers);
    };
    s.setupDiscoveryV5 = [this, j, sc](Discv5Setup setup) {
      j->add("discv5.setup");
      // Setting up always succeeds and the arguments are kept for inspection. A discv5 failure is
      // scripted through `discv5StartFails`, which takes effect at the start.
      discv5Setup = setup;
      discv5 = makeRc<FakeDiscv5>(j, sc);
      return Result<Rc<Discv5Port>, std::string>(ok(Rc<Discv5Port>(discv5)));
    };
    s.getAutonatService = [this, j](HmacDrbgRef rng) {
      j->add("autonat.new");
      autonatRng = rng;
      autonat = makeRc<FakeService>("autonat");
      return Rc<ReachabilityService>(autonat);
    };
    s.newCircuitRelay = [this, j](bool client, CircuitRelayParams) {
      j->add(std::string("circuitRelay.new ") + (client ? "client" : "server"));
      relay = makeRc<FakeCircuitRelay>(client);
      return Rc<relay::Relay>(relay);
    };
    s.newAutoRelayService = [this, j](int maxRelays, Rc<relay::Relay> client,
                                      ReservationHandler handler, HmacDrbgRef) {
      // A limit of 2 with a relay client reads `autoRelay.new 2 client`. `noClient` covers both a
      // missing relay and one that is a server.
      j->add("autoRelay.new " + std::to_string(maxRelays) +
             (client && client->isClient() ? " client" : " noClient"));
      // Kept so that a test can hand the application a reservation without a relay being involved.
      reservationHandler = std::move(handler);
      autoRelay = makeRc<FakeService>("autoRelay");
      return Rc<Service>(autoRelay);
    };
    s.newHolePunchService = [this, j](Rc<ReachabilityService> a, Rc<Service> r) {
      j->add("holePunch.new");
      holePunch = makeRc<FakeService>("holePunch");
      holePunch->inner1 = a;
      holePunch->inner2 = r;
      return Rc<Service>(holePunch);
    };
    return s;
  }
};

// ---- the fixture ----

class AppTest : public NodeTest {
 protected:
  Fakes fakes;  // the node core's protocol fakes
  // Declared before the services and the lists of nodes and applications, and so destroyed after
  // them: their closures hold its address.
  Journal calls;
  ServiceFakes services;
  // Anything added here or to `apps` is stopped and released by `TearDown`, so a test that builds
  // an object by another route must add it or close it itself.
  std::vector<Rc<RavoNode>> builtNodes;
  std::vector<Rc<Ravo>> apps;

  Rc<LPProtocol> switchRelay;  // what the last switch was given
  // The application's own network configuration and record instead of the
  // stand-ins (NAT "none", no DNS name: nothing leaves the host).
  bool realNetwork = false;

  // Has to happen before `services()` is called, because the functions made there capture the
  // pointer as it is at that moment.
  AppTest() { services.journal = &calls; }

  // A configuration of this test on `ip`, port 0, NAT none and a loopback name
  // server; `shape` sets what the builder derives more from (the record's
  // capability bits come from the services it is given).
  RavoConfRef conf(const std::string& ip = "127.0.0.1",
                   const std::function<void(RavoConfBuilder&)>& shape = {}) {
    auto b = RavoConfBuilder::init();
    // Runs before the build, so derived values follow from it. The fields assigned after the build
    // win over the shape: a port or connection limit set there is overwritten, and a test changes
    // those on the returned configuration.
    if (shape) shape(b);
    auto rng = testRng("conf " + ip);
    auto built = b.build(*rng);
    EXPECT_TRUE(built.isOk()) << built.error();
    RavoConfRef c = built.value();
    c->endpointConf.p2pListenAddress = parseIpAddress(ip);
    // Port 0 lets the system pick a free port, so tests do not collide; the actual port is known
    // once the node has bound it.
    c->endpointConf.p2pTcpPort = 0;
    c->endpointConf.natStrategy = "none";
    c->dnsAddrsNameServers = {parseIpAddress("127.0.0.1")};
    c->maxConnections = 50;
    // Zero lifts the limit, so several nodes of one test may share a loopback address.
    c->colocationLimit = 0;
    return c;
  }

  NodeEnv nodeEnv() {
    NodeEnv env = defaultNodeEnv();
    // The whole factory table is replaced, which is why the peer exchange and metadata factories
    // are added after this line; added earlier, they would be lost.
    env.factories = fakes.factories();
    env.sizedFactories = {};
    addPeerExchangeFactories(env.factories);
    addMetadataFactory(env.factories);
    // A fixed answer instead of asking the host, so results do not depend on the machine's
    // network.
    env.primaryAddressProbe = [] {
      return Result<std::string, std::string>(ok(std::string("192.168.1.5")));
    };
    NodeOps& o = env.ops;
    // The coroutine captures nothing and takes its arguments by value, so they live in its own
    // frame even if the function object is gone before it finishes.
    o.networkConfiguration = [](uint16_t cluster, EndpointConf ep, Opt<Discv5Conf> d5,
                                Opt<WebSocketConf>, uint8_t flags, std::vector<IpAddress> ns,
                                uint16_t shift,
                                std::string) -> Future<Result<NetConfig, std::string>> {
      co_return standInNetConfig(cluster, ep, d5, flags, std::move(ns), shift);
    };
    o.enrConfiguration = [](const RavoConf& c, const NetConfig& n) { return standInRecord(c, n); };
    // The flag is read while the environment is being built, so a test sets `realNetwork` before
    // calling `nodeEnv` or `appEnv`. It restores these two operations and leaves the fake
    // factories in place.
    if (realNetwork) {
      auto real = defaultNodeEnv();
      o.networkConfiguration = real.ops.networkConfiguration;
      o.enrConfiguration = real.ops.enrConfiguration;
    }
    // Replaces the operation rather than wrapping it: no validator is installed. Shards 0 and 3 in
    // cluster 2 read `addSignedShardsValidator protected[0,3] 2`.
    o.addSignedShardsValidator = [this](Rc<RavoRelay>, std::vector<ProtectedShard> shards,
                                        uint16_t cluster) {
      std::string line = "addSignedShardsValidator";
      describeArg(line, shards);
      describeArg(line, cluster);
      calls.add(line);
    };
    // The fake relay stops at the switch's parameters: the switch does not
    // mount it.
    auto realSwitch = env.constructors.newSwitch;
    env.constructors.newSwitch = [this, realSwitch](const RavoSwitchParams& p) {
      switchRelay = p.circuitRelay;
      // The relay is cleared in a copy, while `switchRelay` keeps the one the builder chose, or
      // null when it gave none.
      auto withoutRelay = p;
      withoutRelay.circuitRelay = nullptr;
      return realSwitch(withoutRelay);
    };
    Journal* j = &calls;
// The current function is passed in before the assignment, so the wrapper calls what `o.op` held
// until now. Replacements therefore belong above this block; an operation that a test sets on the
// returned environment is not journalled unless the test wraps it.
#define RAVO_JOURNAL(op) o.op = journalled(j, #op, o.op)
    RAVO_JOURNAL(mountMetadata);
    RAVO_JOURNAL(newArchiveDriver);
    RAVO_JOURNAL(mountLegacyArchive);
    RAVO_JOURNAL(newRetentionPolicy);
    RAVO_JOURNAL(mountArchive);
    RAVO_JOURNAL(mountLegacyStore);
    RAVO_JOURNAL(mountStore);
    RAVO_JOURNAL(mountStoreSync);
    RAVO_JOURNAL(mountStoreClient);
    RAVO_JOURNAL(mountLegacyStoreClient);
    RAVO_JOURNAL(setupStoreResume);
    RAVO_JOURNAL(mountAutoSharding);
    RAVO_JOURNAL(mountRelay);
    RAVO_JOURNAL(mountRendezvous);
    RAVO_JOURNAL(mountLibp2pPing);
    RAVO_JOURNAL(mountRlnRelay);
    RAVO_JOURNAL(mountLightPush);
    RAVO_JOURNAL(mountLegacyLightPush);
    RAVO_JOURNAL(mountLightPushClient);
    RAVO_JOURNAL(mountLegacyLightPushClient);
    RAVO_JOURNAL(mountFilter);
    RAVO_JOURNAL(mountFilterClient);
    RAVO_JOURNAL(mountPeerExchange);
    RAVO_JOURNAL(mountPeerExchangeClient);
    RAVO_JOURNAL(mountMix);
    RAVO_JOURNAL(addServicePeer);
    RAVO_JOURNAL(startNode);
    RAVO_JOURNAL(stopNode);
    RAVO_JOURNAL(connectToNodeTexts);
    RAVO_JOURNAL(connectToPeers);
    RAVO_JOURNAL(fetchPeerExchangePeers);
    RAVO_JOURNAL(startPeerExchangeLoop);
    RAVO_JOURNAL(startPeerManager);
#undef RAVO_JOURNAL
    return env;
  }

  AppEnv appEnv() {
    AppEnv env;
    env.node = nodeEnv();
    env.services = services.services();
    // Just journals the level and format as numbers, so the process-wide log settings stay as the
    // test program left them.
    env.setupLog = [this](LogLevel level, LogFormat format) {
      calls.add("setupLog " + std::to_string(int(level)) + " " + std::to_string(int(format)));
    };
    // Waits in real time. A test of a long retry or period can replace it on the returned
    // environment.
    env.sleep = [](Duration d) { return sleepAsync(d); };
    return env;
  }

  // The lines of `calls` that begin with one of `prefixes`.
  std::vector<std::string> callsOf(std::initializer_list<std::string_view> prefixes) const {
    // Prefixes are compared as text, so `mountStore` also selects `mountStoreSync` and
    // `mountStoreClient`; a trailing space narrows it when the operation has shown arguments.
    std::vector<std::string> out;
    for (const auto& line : calls.lines)
      for (auto p : prefixes)
        if (line.rfind(p, 0) == 0) {
          // Leaving the inner loop here keeps a line once even if two prefixes match it, and the
          // outer loop keeps the order of the calls.
          out.push_back(line);
          break;
        }
    return out;
  }

  // Not the framework's `SetUp`, which differs in its capital: tests call this one themselves. A
  // failed set-up returns its error and registers nothing.
  Result<Rc<RavoNode>, std::string> setUp(RavoConfRef c, const NodeEnv& env) {
    auto made = waitFor(setupNode(c, testRng("setup"), nullptr, env));
    if (made.isOk()) builtNodes.push_back(made.value());
    return made;
  }

  Result<Rc<Ravo>, std::string> create(RavoConfRef c, AppEnv env,
                                       Rc<AppCallbacks> callbacks = nullptr) {
    auto made = waitFor(Ravo::create(c, callbacks, std::move(env)));
    if (made.isOk()) apps.push_back(made.value());
    return made;
  }

  // `conf` with discv5 on a UDP port free now (the record carries the port
  // before it is bound) and `bootstrap` as its records; the routing table's IP
  // limits leave room for every node of a test.
  RavoConfRef discv5NodeConf(const std::string& ip, std::vector<std::string> bootstrap = {},
                             const std::function<void(RavoConfBuilder&)>& shape = {}) {
    auto c = conf(ip, shape);
    // Assigned after `conf` has returned, so it replaces any discv5 settings the shape made. The
    // port is merely free at this moment and not held, so the node should be started soon after.
    c->discv5Conf = some(Discv5Conf{std::move(bootstrap), freeUdpPort(ip), 10, 10, 1, false});
    return c;
  }

  // Made and started; null, with the failure recorded, when either fails.
  Rc<Ravo> startedApp(RavoConfRef c, AppEnv env, Rc<AppCallbacks> callbacks = nullptr) {
    auto made = create(c, std::move(env), callbacks);
    EXPECT_TRUE(made.isOk()) << made.error();
    if (made.isErr()) return nullptr;
    // The application is already in `apps`, so one that fails to start is still stopped and closed
    // by `TearDown`.
    auto start = waitFor(startRavo(made.value()));
    EXPECT_TRUE(start.isOk()) << start.error();
    return start.isOk() ? made.value() : nullptr;
  }

  // Two nodes of the real factories on `storeIp` and `otherIp`, relaying to
  // each other: the first keeps its store in `dbUrl`, the other publishes a
  // message and queries the store node until the message comes back. The
  // store node, or null with the failure recorded.
  Rc<Ravo> storeNodeAnswersRelayed(const std::string& dbUrl, const std::string& storeIp,
                                   const std::string& otherIp) {
    // Must precede the first call of `env`, and it stays set for the rest of the test.
    realNetwork = true;
    auto env = [&] {
      auto e = appEnv();
      auto real = defaultNodeEnv();
      // Puts the real protocol factories back over the fakes, because messages have to cross real
      // sockets here. The operations stay journalled and the services around the node stay fakes.
      e.node.factories = real.factories;
      e.node.sizedFactories = real.sizedFactories;
      return e;
    };
    // The relay subscribes its shards for the host's handler.
    auto callbacks = makeRc<AppCallbacks>();
    callbacks->relayHandler = [](PubsubTopic, RavoMessage) -> Future<void> { co_return; };
    auto ca = conf(storeIp);
    ca->relay = true;
    StoreServiceConf store;
    store.dbMigration = true;
    store.dbURl = dbUrl;
    store.maxNumDbConnections = 50;  // the builder's default
    ca->storeServiceConf = some(store);
    auto a = startedApp(ca, env(), callbacks);
    if (!a) return nullptr;
    auto cb = conf(otherIp);
    cb->relay = true;
    // The first node must be running by now: its port was chosen at start, and the second node
    // needs the address with the peer id to dial it.
    cb->staticNodes = {toString(a->node->announcedAddresses.at(0)) + "/p2p/" +
                       toString(peerId(*a->node))};
    auto b = startedApp(cb, env(), callbacks);
    if (!b) return nullptr;

    const std::string topic = "/ravo/2/rs/0/0";
    // Being connected is not enough: a message published before the mesh has formed may reach
    // nobody. The mesh is asked for once the connection exists, and an error from it counts as not
    // ready yet.
    if (!eventually([&] { return isConnected(*b->node->sw->peerStore, peerId(*a->node)); }) ||
        !eventually([&] {
          auto nb = b->node->ravoRelay->getNumPeersInMesh(topic);
          return nb.isOk() && nb.value() > 0;
        })) {
      ADD_FAILURE() << "the nodes did not meet";
      return nullptr;
    }
    RavoMessage m;
    m.payload = toBytes("kept");
    m.contentTopic = "/app/1/chat/proto";
    m.timestamp = getNowInNanosecondTime();
    auto published = waitFor(publish(b->node, some(topic), m));
    EXPECT_TRUE(published.isOk()) << published.error();

    StoreQueryRequest request;
    // The payload is compared at the end, so the reply has to carry the messages and not just
    // their hashes.
    request.includeData = true;
    request.pubsubTopic = some(topic);
    request.contentTopics = {m.contentTopic};
    auto storePeer = RemotePeerInfo::init(peerId(*a->node), a->node->announcedAddresses);
    std::vector<RavoMessageKeyValue> found;
    // Relaying and storing go on after `publish` returns, so the query is repeated. A failed query
    // and an empty reply both mean another try.
    bool answered = eventually([&] {
      auto r = waitFor(query(b->node, request, storePeer));
      if (r.isOk()) found = r.value().messages;
      return !found.empty();
    });
    EXPECT_TRUE(answered);
    // Zero covers a message that never arrived and two a message stored twice. The size is tested
    // first, so the element is not touched when the list is empty.
    if (found.size() != 1 || found[0].message.isErr()) {
      ADD_FAILURE() << found.size() << " messages found";
      return nullptr;
    }
    EXPECT_EQ(found[0].message.value().payload, m.payload);
    // The hash covers the topic together with the message, so a match shows more than equal
    // payloads.
    EXPECT_EQ(found[0].messageHash, computeMessageHash(topic, m));
    // The result is shared with `apps`, so the caller may go on using the node but leaves stopping
    // it to `TearDown`.
    return a;
  }

  void TearDown() override {
    // Applications go first, each stopped before it is closed.
    for (auto& app : apps) {
      waitFor(stop(app));
      waitFor(close(app));
    }
    apps.clear();
    for (auto& n : builtNodes) {
      // A node that was set up but never started has nothing to stop, yet still has to be
      // released.
      if (n->started) waitFor(stop(n));
      waitFor(releaseNode(n));
    }
    builtNodes.clear();
    // Comes last, after the lists have dropped their references, so the base class's own teardown
    // finds the test's objects already closed.
    NodeTest::TearDown();
  }
};

}  // namespace ravo::testing
