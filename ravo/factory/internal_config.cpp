/*
 * Works out how a node can be reached and puts the result into its signed record.
 * `networkConfiguration` asks NAT first, falls back to a DNS lookup when a name is set but no
 * external IP came back, and passes the collected values to `NetConfig::init`; `enrConfiguration`
 * then needs the finished `NetConfig`. The NAT call runs on a detached thread, which meets the
 * event loop in a `NatHandoff` guarded by its lock.
 */
#include "ravo/factory/internal_config.h"

#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "dravent/threadsync.h"
#include "foundation/quillspire/log.h"
#include "libp2p/nameresolving/dnsresolver.h"
#include "ravo/common/enr/builder.h"
#include "ravo/ravo_enr/multiaddr.h"
#include "ravo/ravo_enr/sharding.h"

namespace ravo {

namespace {

// What the NAT helper thread and the loop share. The thread fires the signal
// only under the lock and only while the loop still waits, and the loop marks
// itself gone under the lock before it closes the signal, so a late answer
// never touches a closed signal.
struct NatHandoff {
  std::mutex lock;
  bool loopGone = false;
  // Empty until the thread has finished in time; an error from NAT counts as an answer too.
  std::optional<Result<NatAnswer, std::string>> answer;
  ThreadSignalPtr signal;
};

// Ends the loop's side on every path out of the wait, cancellation included.
struct NatWaitEnd {
  std::shared_ptr<NatHandoff> h;
  // Collects the answer and shuts the door in one locked step: once this has run, the thread can
  // no longer store an answer or fire. The result is empty when the thread is still at work.
  std::optional<Result<NatAnswer, std::string>> take() {
    std::lock_guard<std::mutex> g(h->lock);
    h->loopGone = true;
    return std::move(h->answer);
  }
  // `take` has to come before `close`, as it stops the thread from firing. After a normal wait it
  // runs a second time, which does no harm because the result is dropped.
  ~NatWaitEnd() {
    take();
    (void)h->signal.close();
  }
};

Result<NatAnswer, std::string> libraryNat(std::string_view natConf, std::string_view clientId,
                                          uint16_t tcpPort, uint16_t udpPort) {
  return setupNat(natConf, clientId, tcpPort, udpPort, defaultNatLayer());
}

// NAT's answer, off the loop and within `NatSetupTimeout`; an empty answer,
// with a Warn record, when it takes longer.
Future<Result<NatAnswer, std::string>> natOffLoop(NatSetup nat, std::string natConf,
                                                  std::string clientId, uint16_t port) {
  auto h = std::make_shared<NatHandoff>();
  auto signal = ThreadSignalPtr::create();
  if (signal.isErr()) co_return err(signal.error());
  h->signal = signal.value();
  // Declared once the signal exists, so each later exit closes it, a failed thread start included.
  NatWaitEnd end{h};
  try {
    // Detached, so nobody waits for it. It owns copies of the texts and a share of the handoff,
    // which stay valid after the coroutine has ended.
    std::thread([h, nat = std::move(nat), natConf, clientId, port] {
      Result<NatAnswer, std::string> answer = err(std::string("NAT set-up failed"));
      try {
        answer = nat(natConf, clientId, port, port);
      } catch (const CatchableError& e) {
        // Turned into an answer, because an exception that leaves a thread's function ends the
        // program.
        answer = err(e.msg());
      }
      std::lock_guard<std::mutex> g(h->lock);
      if (h->loopGone) return;
      // Stored before the signal fires, so the woken loop finds it.
      h->answer = std::move(answer);
      (void)h->signal.fireSync();
    }).detach();
  } catch (const std::system_error& e) {
    co_return err(std::string(e.what()));
  }
  // The outcome of the wait is not examined; the answer slot decides. An answer stored just after
  // the limit but before `take` still counts.
  co_await withTimeout(h->signal.wait(), NatSetupTimeout);
  if (auto answer = end.take()) co_return std::move(*answer);
  RAVO_WARN("NAT set-up did not finish in time");
  co_return ok(NatAnswer{});
}

Rc<NameResolver> libraryResolver(std::vector<TransportAddress> servers) {
  auto rng = newRng();
  // Raised because the return type has no room for an error.
  if (rng.isErr()) throw ValueError("cannot seed the resolver's random generator");
  return makeRc<DnsResolver>(std::move(servers), rng.value());
}

}  // namespace

Future<Result<std::string, std::string>> dnsResolve(std::string domain,
                                                    std::vector<IpAddress> nameServers,
                                                    NameResolverMaker resolver) {
  std::vector<TransportAddress> servers;
  servers.reserve(nameServers.size());
  for (const auto& ip : nameServers) servers.push_back(initTAddress(ip, DnsNameServerPort));
  Rc<NameResolver> r;
  if (resolver)
    r = resolver(std::move(servers));
  else
    r = libraryResolver(std::move(servers));
  // AF_UNSPEC leaves the address family open. Port 0 is a filler, since only the host of the first
  // result is used.
  auto found = co_await r->resolveIp(domain, 0, SocketDomain{AF_UNSPEC});
  if (found.empty()) co_return err(std::string("Could not resolve IP from DNS: empty response"));
  co_return ok(host(found.front()));
}

Future<Result<NetConfig, std::string>> networkConfiguration(
    uint16_t clusterId, EndpointConf endpointConf, Opt<Discv5Conf> discv5Conf,
    Opt<WebSocketConf> webSocketConf, uint8_t ravoFlags, std::vector<IpAddress> dnsAddrsNameServers,
    uint16_t portsShift, std::string clientId, NetworkPorts ports) {
  // The sum is computed as an int and the cast keeps its low 16 bits: 60000 shifted by 100 is
  // 60100, while 65500 shifted by 100 is 65600 - 65536 = 64.
  auto shifted = [portsShift](uint16_t port) { return static_cast<uint16_t>(port + portsShift); };
  const uint16_t bindPort = shifted(endpointConf.p2pTcpPort);

  // A local, not a conditional in the call: g++ 12 loses the operand's value
  // when a coroutine's argument is such an expression.
  NatSetup natSetup = &libraryNat;
  if (ports.nat) natSetup = std::move(ports.nat);
  auto nat = co_await natOffLoop(std::move(natSetup), endpointConf.natStrategy, clientId, bindPort);
  if (nat.isErr()) co_return err("failed to setup NAT: " + nat.error());
  Opt<IpAddress> extIp = toOpt(nat.value().ip);
  Opt<uint16_t> extPort = toOpt(nat.value().tcpPort);

  Opt<uint16_t> discv5UdpPort;
  if (discv5Conf.isOk()) discv5UdpPort = some(shifted(discv5Conf.value().udpPort));

  const auto& dnsName = endpointConf.dns4DomainName;
  // Without a port from NAT, the shifted bind port is announced, provided there is an address or
  // name to go with it. With TCP port 60000 and a shift of 1 that is 60001; with neither IP nor
  // name the port stays unset.
  if (extPort.isErr() && (extIp.isOk() || dnsName.isOk())) extPort = some(bindPort);

  // An external IP from NAT wins: the name is then not looked up, though it is still passed to
  // `NetConfig::init`.
  if (dnsName.isOk() && extIp.isErr()) {
    std::string failure;
    try {
      auto resolved = co_await dnsResolve(dnsName.value(), dnsAddrsNameServers, ports.resolver);
      if (resolved.isErr()) co_return err(resolved.error());
      extIp = some(parseIpAddress(resolved.value()));
    } catch (const CancelledError&) {
      // Handled ahead of the general case, so cancellation reaches the caller instead of becoming
      // an error text.
      throw;
    } catch (const CatchableError& e) {
      failure = e.msg();
    }
    // Still unset only after a caught failure, since the other ways through the try block either
    // return or set the address.
    if (extIp.isErr()) co_return err("Could not update extIp to resolved DNS IP: " + failure);
  }

  Opt<uint16_t> wsBindPort;
  bool wsEnabled = false, wssEnabled = false;
  if (webSocketConf.isOk()) {
    wsEnabled = true;
    wsBindPort = some(shifted(webSocketConf.value().port));
    // The mere presence of a secure part switches this on; its paths are not needed here.
    wssEnabled = webSocketConf.value().secureConf.isOk();
  }

  co_return NetConfig::init(endpointConf.p2pListenAddress, bindPort, extIp, extPort,
                            endpointConf.extMultiAddrs, endpointConf.extMultiAddrsOnly, wsBindPort,
                            wsEnabled, wssEnabled, dnsName, discv5UdpPort, clusterId,
                            some(CapabilitiesBitfield{ravoFlags}), dnsAddrsNameServers);
}

Result<Record, std::string> enrConfiguration(const RavoConf& conf, const NetConfig& netConfig) {
  // The steps below add fields to this one builder, so they must all come before `build`, which
  // makes the record.
  auto builder = EnrBuilder::init(conf.nodeKey, 1);
  builder.withIpAddressAndPorts(toOption(netConfig.enrIp), toOption(netConfig.enrPort),
                                toOption(netConfig.discv5UdpPort));
  if (netConfig.ravoFlags.isOk()) withRavoCapabilities(builder, netConfig.ravoFlags.value());
  withMultiaddrs(builder, netConfig.enrMultiAddrs);
  // Built directly: a node that subscribes no shard still announces its cluster.
  RelayShards shards{conf.clusterId, conf.subscribeShards};
  if (withRavoRelaySharding(builder, shards).isErr())
    return err(std::string("could not initialize ENR with shards"));
  auto record = builder.build();
  if (record.isErr()) RAVO_ERROR("failed to create record", (error, record.error()));
  return record;
}

}  // namespace ravo
