// ravo_test_peer: our side of the interop suite, one switch of ours with TCP
// and WebSocket, Noise, yamux and/or mplex, identify, ping and "/echo/1.0.0".
// It has the command line and output of js_peer.mjs (see README.md here):
//
//   --listen MULTIADDR   serve; print the full /p2p/ address as the first
//                        stdout line; stop and exit 0 when stdin closes. On
//                        a wildcard address (0.0.0.0 or ::) it announces
//                        the host's interface addresses instead, through the
//                        wildcard address resolver.
//   --dial MULTIADDR     dial, ping three times, wait for identify, print one
//                        JSON line; exit 0 only when everything checked out.
//   --muxer yamux|mplex  offer only that muxer (default: both, yamux first)
//   --key ed25519|secp256k1   identity key type (default ed25519)
//   --echo-streams N     (dial) then echo over N concurrent streams
//   --idle-seconds S     (dial) then leave the connection idle S seconds, check
//                        that it is the same open connection, and ping
//   --check-record       (dial) then check the remote's signed peer record
//   --max-connections N  the switch's connection limit (default the builder's)
//   --max-incoming-per-address N   the incoming connections one source address
//                        may hold (default the builder's; 0: no limit)
//   --tls-key FILE --tls-cert FILE   PEM key and certificate chain of "/wss"
//                        and "/tls/ws" listeners (plain "/ws" without them);
//                        secure dials check no certificate, as the node's.
//
// Router mode, the contract of tests/interop/pubsub/js_pubsub_peer.mjs (see
// tests/interop/pubsub/README.md):
//
//   --router floodsub|gossipsub --topic TOPIC [--listen MULTIADDR] [--dial MULTIADDR]...
//   [--key ed25519|secp256k1] [--reject-prefix HEX] [--d N] [--dlow N] [--dhigh N] [--dout N]
//   [--max-message-size BYTES]
//
// It listens (by default on /ip4/127.0.0.1/tcp/0), subscribes, prints its full
// /p2p/ address, dials each --dial address, and then reads commands from stdin:
// "publish HEX" publishes and prints {"event":"published","peers":N}; "frame
// HEX" writes those bytes as one length-prefixed frame on a new pub/sub stream
// to every dialled peer, as a misbehaving peer would; "metrics" prints the
// counters line at once. It prints one JSON line
// per recorded remote subscription and per delivered message; at the end of
// stdin it stops and prints the pub/sub counters as its last line.
//
// The gossip router runs as the node's relay does (anonymous, unsigned and
// unverified, the SHA-256 of the data as id, the relay's parameters and topic
// parameters), with the mesh degrees given; it also prints
// {"event":"mesh","topic":...,"peers":[...]} after each heartbeat that changed
// the topic's mesh, and its counters and gauges join the last line.
//
// --router relay runs the node's relay router itself: "publish HEX" publishes
// a Ravo message with that payload (content topic RelayContentTopic, time
// stamp filled in) and answers {"event":"published","peers":N,"hash":"0x..."}
// (N is 0 and "outcome" names the failure when nothing was sent); each
// delivered message is {"event":"message","topic":...,"hash":"0x...",
// "payload":HEX,"contentTopic":...,"timestamp":N,"meta":HEX}; mesh lines also
// carry "protocols", the protocol of our stream to each mesh peer; the relay's
// counters join the last line, keyed by their label values joined with "|".
//
// Circuit mode, the contract of tests/interop/run_relay.py (which js_peer.mjs
// shares), entered by any of these flags; without --listen the peer listens
// nowhere (it reaches others and is reached through relays only) and its
// first line is "/p2p/ID":
//
//   --relay              serve as a circuit relay (every node's server)
//   --relay-client       be a relay client: dial circuit addresses and accept
//                        the circuits relays open towards this peer
//   --can-hop            (client) relay for others as well
//   --relay-v1           serve the older relay protocol only
//   --relay-duration S --relay-data BYTES --relay-max-circuit N --relay-per-peer N
//                        the limits of the circuits served (default the node's)
//   --relay-reservation-ttl S   how long the reservations granted last
//   --cluster-id N       (also in AutoNAT mode) answer the node's metadata
//                        exchange on cluster N, so that a node keeps this peer
//   --reserve MULTIADDR  (client) reserve a slot on that relay and print
//                        {"event":"reservation","relay":ID,"circuitAddr":...,
//                        "expire":N,"voucher":BOOL,"limitDuration":S,"limitData":N}
//
// After its address it prints {"event":"connected","peer":ID,"relayed":BOOL,
// "limitDuration":S,"limitData":N} and {"event":"disconnected","peer":ID} as
// peers come and go (the limits are those the relay put on the connection), and
// answers commands from stdin, one line each:
//   "dial ADDR"          {"event":"dialled","ok":true,"peer":ID,"relayed":BOOL,
//                        "rttsMs":[3 pings]} or {"event":"dialled","ok":false,"error":...}
//   "echo PEER BYTES"    {"event":"echoed","ok":BOOL,"bytes":N[,"error":...]}
//   "status"             {"event":"status","circuits":N,"reservations":N}
//   "addrs"              {"event":"addrs","addrs":[the announced addresses]}
//   "conns PEER"         {"event":"conns","peer":ID,"conns":[{"relayed":BOOL,
//                        "dir":"In"|"Out","local":ADDR,"remote":ADDR},...]}
//
// With --hole-punch (a relay client with --listen) the peer is a node behind
// a NAT: it connects to each --dial address (trying each for up to 30 s), runs
// the AutoNAT v1 service every --interval S seconds, and the hole-punching
// service over it with auto-relay on at most 2 relays; its TCP transport
// shares its listen port, from which it dials while it is not reachable. It
// also prints each verdict as the AutoNAT mode does and
// {"event":"relayed","addrs":[...]} whenever its relayed addresses change.
// AutoNAT mode, for the reachability tests in network namespaces:
//
//   --autonat v1|v2|serve --listen MULTIADDR [--dial MULTIADDR]... [--interval S]
//   [--peers N] [--window N] [--threshold X] [--allow-private]
//
// It serves AutoNAT v1 and v2 (v2 with private candidates refused unless
// --allow-private), prints its full /p2p/ address, connects to each --dial
// address (trying each for up to 30 s, as those peers may start later) and,
// with v1 or v2, runs that version's reachability service every S seconds
// (default 2) asking N peers (default 3) with a window of N answers (default
// 3) and a threshold X (default 0.7); the v2 server waits S seconds for a
// requester's filler with --amplification-timeout S (default 30). Each change of the verdict is one line
// {"event":"reachability","version":"v1","reachability":"Reachable",
// "confidence":1.0} (confidence null when there is none); "addrs" on stdin
// answers {"event":"addrs","addrs":[...]} with the announced addresses. At the
// end of stdin it stops. "ask-v2" is a scripted v2 requester instead: it sends
// the server of --dial one DialRequest for --candidate, pays the filler only
// with --pay, prints {"event":"answer","first":TYPE,"status":N,"dialStatus":N}
// and exits.
//
// Stdout carries nothing but those lines. With RAVO_TEST_PEER_LOG set to a
// level (TRACE, DEBUG, ...), log records go to stderr.
#include <cstdio>
#include <deque>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "dravent/dravent.h"
#include "foundation/json_serialization/writer.h"
#include "foundation/streams.h"
#include "libp2p/builders.h"
#include "libp2p/crypto/rng.h"
#include "libp2p/peerstore.h"
#include "libp2p/protocols/connectivity/relay/client.h"
#include "libp2p/protocols/connectivity/relay/rconn.h"
#include "libp2p/protocols/connectivity/autonat/service.h"
#include "libp2p/protocols/connectivity/autonatv2/service.h"
#include "libp2p/protocols/identify.h"
#include "libp2p/protocols/ping.h"
#include "libp2p/protocols/pubsub/floodsub.h"
#include "libp2p/protocols/pubsub/gossipsub.h"
#include "libp2p/routing_record.h"
#include "libp2p/services/autorelayservice.h"
#include "libp2p/services/hpservice.h"
#include "ravo/node/ravo_switch.h"
#include "ravo/ravo_core/message/digest.h"
#include "ravo/ravo_metadata/protocol.h"
#include "ravo/ravo_relay/protocol.h"
#include "tests/interop/peer_support.h"
#include "tests/interop/switch_lines.h"
#include "tests/libp2p/echo_protocol.h"
#include "tests/libp2p/protocols/pubsub/relay_params.h"

namespace ravo {
namespace {

using interop::jsonLine;
using interop::printLine;
using interop::printAddrs;
using interop::printConns;
using testing::EchoCodec;
constexpr size_t EchoSizes[] = {1, 64 * 1024, 1024 * 1024};
constexpr Duration DialTimeout = seconds(10);
constexpr Duration PingTimeout = seconds(10);
constexpr Duration EchoTimeout = seconds(45);

constexpr const char* Usage =
    "usage: ravo_test_peer (--listen MULTIADDR | --dial MULTIADDR) [--muxer yamux|mplex] "
    "[--key ed25519|secp256k1] [--echo-streams N] [--idle-seconds S] [--check-record] "
    "[--max-connections N] [--max-incoming-per-address N] [--tls-key FILE --tls-cert FILE]\n"
    "       ravo_test_peer --router floodsub|gossipsub|relay --topic TOPIC [--listen MULTIADDR] "
    "[--dial MULTIADDR]... [--key ed25519|secp256k1] [--reject-prefix HEX] [--d N] [--dlow N] "
    "[--dhigh N] [--dout N] [--max-message-size BYTES]\n"
    "       ravo_test_peer [--listen MULTIADDR] (--relay | --relay-client [--can-hop] | "
    "--reserve MULTIADDR) [--relay-v1] [--relay-duration S] [--relay-data BYTES] "
    "[--relay-max-circuit N] [--relay-per-peer N] [--relay-reservation-ttl S] [--cluster-id N] [--hole-punch [--dial MULTIADDR]... "
    "[--interval S]]\n"
    "       ravo_test_peer --autonat v1|v2|serve --listen MULTIADDR [--dial MULTIADDR]... "
    "[--interval S] [--peers N] [--window N] [--threshold X] [--allow-private] "
    "[--amplification-timeout S]\n"
    "       ravo_test_peer --autonat ask-v2 --listen MULTIADDR --dial MULTIADDR --candidate "
    "MULTIADDR [--pay]\n";

struct Options {
  std::string listen, dial, muxer, key = "ed25519";
  int echoStreams = 0;
  int idleSeconds = 0;
  bool checkRecord = false;
  int maxConnections = 0;
  // Unset: the switch's own share of its slots per source address.
  std::optional<int64_t> maxIncomingPerAddress;
  std::string tlsKey, tlsCert;
  // Router mode.
  std::string router, topic;
  std::vector<std::string> dials;
  Bytes rejectPrefix;
  // Mesh degrees of the gossip router; unset: the relay's.
  std::optional<int64_t> d, dLow, dHigh, dOut;
  // The largest frame the relay router reads or sends.
  int64_t maxMessageSize = DefaultMaxMessageSize;
  // Circuit mode.
  bool relayServer = false, relayClient = false;
  relay::CircuitRelayParams relayParams;
  std::string reserve;
  bool holePunch = false;
  bool circuitMode() const { return relayServer || relayClient; }
  // AutoNAT mode.
  std::string autonat;
  int interval = 2, peers = 3, window = 3;
  double threshold = 0.7;
  bool allowPrivate = false;
  int amplificationTimeout = 30;
  std::string candidate;
  bool pay = false;
  // Answer the node's metadata exchange on this cluster (circuit and AutoNAT
  // modes), as the node's peer manager asks of every peer it keeps.
  std::optional<uint32_t> clusterId;
};

using interop::PeerFailure;

Options parseArgs(int argc, char** argv) {
  Options o;
  interop::ArgReader args(argc, argv);
  auto value = [&](int& i) { return args.value(i); };
  auto count = [&](int& i) { return args.count(i); };
  auto degree = [&](int& i) -> int64_t {
    return args.integer(i, 0, 1000, "an integer from 0 to 1000");
  };
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--listen")
      o.listen = value(i);
    else if (a == "--dial")
      o.dials.push_back(o.dial = value(i));
    else if (a == "--muxer")
      o.muxer = value(i);
    else if (a == "--key")
      o.key = value(i);
    else if (a == "--echo-streams")
      o.echoStreams = count(i);
    else if (a == "--idle-seconds")
      o.idleSeconds = count(i);
    else if (a == "--check-record")
      o.checkRecord = true;
    else if (a == "--max-connections")
      o.maxConnections = count(i);
    else if (a == "--max-incoming-per-address")
      o.maxIncomingPerAddress = args.integer(i, 0, 100000, "a count, 0 for no limit");
    else if (a == "--tls-key")
      o.tlsKey = value(i);
    else if (a == "--tls-cert")
      o.tlsCert = value(i);
    else if (a == "--router")
      o.router = value(i);
    else if (a == "--topic")
      o.topic = value(i);
    else if (a == "--d")
      o.d = degree(i);
    else if (a == "--dlow")
      o.dLow = degree(i);
    else if (a == "--dhigh")
      o.dHigh = degree(i);
    else if (a == "--dout")
      o.dOut = degree(i);
    else if (a == "--max-message-size")
      o.maxMessageSize = args.integer(i, 1, std::numeric_limits<int64_t>::max(), "a byte count");
    else if (a == "--relay")
      o.relayServer = true;
    else if (a == "--relay-client")
      o.relayClient = true;
    else if (a == "--can-hop")
      o.relayParams.canHop = true;
    else if (a == "--relay-v1")
      o.relayParams.isCircuitRelayV1 = true;
    else if (a == "--relay-duration")
      o.relayParams.limitDuration = static_cast<uint32_t>(count(i));
    else if (a == "--relay-data")
      o.relayParams.limitData =
          static_cast<uint64_t>(args.integer(i, 1, 1L << 40, "a positive byte count"));
    else if (a == "--relay-max-circuit")
      o.relayParams.maxCircuit = count(i);
    else if (a == "--relay-per-peer")
      o.relayParams.maxCircuitPerPeer = count(i);
    else if (a == "--cluster-id")
      o.clusterId = static_cast<uint32_t>(args.integer(i, 0, 65535, "a cluster id"));
    else if (a == "--relay-reservation-ttl")
      o.relayParams.reservationTTL = seconds(count(i));
    else if (a == "--hole-punch")
      o.holePunch = true;
    else if (a == "--reserve") {
      o.reserve = value(i);
      o.relayClient = true;
    }
    else if (a == "--autonat")
      o.autonat = value(i);
    else if (a == "--interval")
      o.interval = count(i);
    else if (a == "--peers")
      o.peers = count(i);
    else if (a == "--window")
      o.window = count(i);
    else if (a == "--threshold")
      o.threshold = std::stod(value(i));
    else if (a == "--allow-private")
      o.allowPrivate = true;
    else if (a == "--amplification-timeout")
      o.amplificationTimeout = count(i);
    else if (a == "--candidate")
      o.candidate = value(i);
    else if (a == "--pay")
      o.pay = true;
    else if (a == "--reject-prefix")
      try {
        o.rejectPrefix = hexToSeqByte(value(i));
      } catch (const ValueError&) {
        throw PeerFailure("--reject-prefix needs hexadecimal bytes");
      }
    else
      throw PeerFailure("unknown argument " + a);
  }
  if (o.key != "ed25519" && o.key != "secp256k1") throw PeerFailure("unknown key type " + o.key);
  if (o.tlsKey.empty() != o.tlsCert.empty())
    throw PeerFailure("give both --tls-key and --tls-cert, or neither");
  if (!o.autonat.empty()) {
    if (o.autonat != "v1" && o.autonat != "v2" && o.autonat != "serve" && o.autonat != "ask-v2")
      throw PeerFailure("unknown AutoNAT mode " + o.autonat);
    if (o.autonat == "ask-v2" && (o.candidate.empty() || o.dials.size() != 1))
      throw PeerFailure("ask-v2 needs --candidate and one --dial");
    if (o.listen.empty()) throw PeerFailure("--listen is required");
    return o;
  }
  if (!o.router.empty()) {
    if (o.router != "floodsub" && o.router != "gossipsub" && o.router != "relay")
      throw PeerFailure("unknown router " + o.router);
    if (o.topic.empty()) throw PeerFailure("--topic is required");
    if (o.listen.empty()) o.listen = "/ip4/127.0.0.1/tcp/0";
    o.muxer = "yamux";
    return o;
  }
  if (o.relayServer && o.relayClient)
    throw PeerFailure("--relay serves; a client that also relays takes --can-hop");
  if (o.relayParams.canHop && !o.relayClient) throw PeerFailure("--can-hop needs --relay-client");
  if (o.holePunch && (!o.relayClient || o.listen.empty()))
    throw PeerFailure("--hole-punch needs --relay-client and --listen");
  if (o.circuitMode() && !o.holePunch && !o.dial.empty())
    throw PeerFailure("circuit mode takes no --dial");
  if (!o.circuitMode() && o.listen.empty() == o.dial.empty())
    throw PeerFailure("give exactly one of --listen and --dial");
  if (!o.muxer.empty() && o.muxer != "yamux" && o.muxer != "mplex")
    throw PeerFailure("unknown muxer " + o.muxer);
  return o;
}

MultiAddress parseAddress(const std::string& text) {
  auto ma = MultiAddress::init(text);
  if (ma.isErr()) throw PeerFailure("bad multiaddress " + text + ": " + ma.error());
  return ma.value();
}

struct Peer {
  HmacDrbgRef rng;
  Rc<Switch> sw;
  Rc<Ping> ping;
  Rc<relay::Relay> relay;
  Rc<AutonatService> autonat;  // with --hole-punch
};

Future<void> printVerdict(std::string version, NetworkReachability r, Opt<double> confidence);

void mountMetadata(Switch& sw, const Options& o) {
  if (o.clusterId)
    sw.mount(RavoMetadata::create(*o.clusterId, [] { return std::vector<uint16_t>{}; }));
}

Peer makePeer(const Options& o) {
  Peer p;
  p.rng = newRng().value();
  PrivateKey key = o.key == "secp256k1" ? PrivateKey::random(PKScheme::Secp256k1, *p.rng).value()
                                        : PrivateKey::random(*p.rng);
  Rc<TLSPrivateKey> tlsKey;
  Rc<TLSCertificate> tlsCert;
  if (!o.tlsKey.empty()) {
    tlsKey = getSecureKey(o.tlsKey);
    tlsCert = getSecureCert(o.tlsCert);
  }
  EnumSet<ServerFlags> tcpFlags{ServerFlags::ReuseAddr, ServerFlags::TcpNoDelay};
  if (o.holePunch) tcpFlags.incl(ServerFlags::ReusePort);
  SwitchBuilder b;
  b.withRng(p.rng)
      .withPrivateKey(key)
      .withNoise()
      .withTcpTransport(tcpFlags)
      .withWsTransport(tlsKey, tlsCert, {TLSFlags::NoVerifyHost, TLSFlags::NoVerifyServerName},
                       {ServerFlags::ReuseAddr, ServerFlags::TcpNoDelay})
      .withSignedPeerRecord(true)
      .withAgentVersion("ravo-test-peer/0.1.0")
      .withAddresses(o.circuitMode() && o.listen.empty()
                         ? std::vector<MultiAddress>{}
                         : std::vector<MultiAddress>{parseAddress(
                               o.listen.empty() ? "/ip4/127.0.0.1/tcp/0" : o.listen)},
                     o.listen.starts_with("/ip4/0.0.0.0/") || o.listen.starts_with("/ip6/::/"));
  if (o.maxConnections > 0) b.withMaxConnections(o.maxConnections);
  if (o.maxIncomingPerAddress) b.withMaxIncomingPerAddress(*o.maxIncomingPerAddress);
  if (o.relayServer) p.relay = relay::Relay::make(o.relayParams);
  if (o.relayClient) p.relay = relay::RelayClient::make(o.relayParams);
  if (p.relay) b.withCircuitRelay(p.relay);
  if (o.holePunch) {
    p.autonat = AutonatService::create(makeRc<AutonatClient>(), p.rng, some(seconds(o.interval)),
                                       false, o.peers, o.window, o.threshold, seconds(30), true);
    auto autoRelay = AutoRelayService::make(
        2, Rc<relay::RelayClient>(dynamic_cast<relay::RelayClient*>(p.relay.get())),
        [](std::vector<MultiAddress> addrs) { printAddrs("relayed", addrs); }, p.rng);
    b.services.push_back(HPService::make(p.autonat, autoRelay));
  }

  if (o.muxer.empty() || o.muxer == "yamux") b.withYamux();
  if (o.muxer.empty() || o.muxer == "mplex") b.withMplex();
  p.sw = b.build();
  p.ping = Ping::create(nullptr, p.rng);
  p.sw->mount(p.ping);
  p.sw->mount(makeRc<testing::EchoProtocol>());
  mountMetadata(*p.sw, o);
  return p;
}

// `fut`'s outcome, or `PeerFailure` naming `what` when `limit` passed first.
template <class T, class E>
Future<T> within(Future<T, E> fut, Duration limit, std::string what) {
  auto limited = wait(fut, limit);
  co_await awaitFinished(limited);
  if (limited.failed()) {
    try {
      std::rethrow_exception(limited.error());
    } catch (const AsyncTimeoutError&) {
      throw PeerFailure(what + " timed out");
    }
  }
  if (limited.cancelled()) throw CancelledError();
  if constexpr (!std::is_void_v<T>) co_return limited.value();
}

// ---- the listener ----

int listen(const Options& o) {
  auto peer = makePeer(o);
  waitFor(peer.sw->start());
  printLine(interop::fullTcpAddress(*peer.sw));
  interop::waitForStdinEnd();
  waitFor(peer.sw->stop());
  return 0;
}

// ---- the dialer ----

Future<std::vector<double>> pingThrice(Peer peer, PeerId remote) {
  std::vector<double> rtts;
  for (int i = 0; i < 3; ++i) {
    auto stream = co_await within(peer.sw->dial(remote, std::string(PingCodec)), PingTimeout,
                                  "opening a ping stream");
    auto rtt = co_await within(peer.ping->ping(stream), PingTimeout, "ping");
    co_await stream->close();
    rtts.push_back(static_cast<double>(rtt.nanos()) / 1e6);
  }
  co_return rtts;
}

Future<void> echoOnce(Rc<Connection> stream, Bytes message, int index) {
  co_await stream->write(message);
  co_await stream->closeWrite();
  Bytes back;
  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    auto n = co_await stream->readOnce(buf.data(), static_cast<int64_t>(buf.size()));
    if (n == 0) break;
    back.insert(back.end(), buf.begin(), buf.begin() + n);
  }
  co_await stream->close();
  if (back != message)
    throw PeerFailure("echo stream " + std::to_string(index) + ": sent " +
                      std::to_string(message.size()) + " bytes, got back " +
                      std::to_string(back.size()) + " different ones");
}

// Opens every stream first, so that all of them are open at once, then echoes
// a message of each size in turn over them in parallel.
Future<std::pair<int, size_t>> echoOverStreams(Peer peer, PeerId remote, int count) {
  std::vector<Future<Rc<Connection>, DialErrors>> opening;
  for (int i = 0; i < count; ++i) opening.push_back(peer.sw->dial(remote, std::string(EchoCodec)));
  std::vector<Rc<Connection>> streams;
  for (auto& f : opening) {
    auto s = co_await within(f, DialTimeout, "opening an echo stream");
    streams.push_back(s);
  }
  std::vector<Future<void>> echoes;
  size_t bytes = 0;
  for (int i = 0; i < count; ++i) {
    Bytes message(EchoSizes[i % 3]);
    generate(*peer.rng, message);
    bytes += message.size();
    echoes.push_back(echoOnce(streams[i], std::move(message), i));
  }
  for (auto& e : echoes) co_await within(e, EchoTimeout, "echo");
  co_return std::make_pair(count, bytes);
}

std::vector<std::string> texts(const std::vector<MultiAddress>& addrs) {
  std::vector<std::string> out;
  for (const auto& a : addrs) out.push_back(toString(a));
  return out;
}

Future<std::string> dial(Options o) {
  auto peer = makePeer(o);
  MultiAddress target = parseAddress(o.dial);
  auto split = parseFullAddress(target);
  if (split.isErr()) throw PeerFailure(o.dial + " has no /p2p/ peer id");
  PeerId remote = split.value().first;

  co_await peer.sw->start();
  std::exception_ptr failure;
  OutputStream out = memoryOutput();
  try {
    // Connecting identifies the peer before it completes.
    PeerId reached = co_await within(peer.sw->connect(target, false), DialTimeout, "dial");
    if (reached != remote)
      throw PeerFailure("dialed " + toString(remote) + ", reached " + toString(reached));
    Rc<Muxer> muxer = peer.sw->connManager->selectMuxer(remote);
    auto rtts = co_await pingThrice(peer, remote);

    auto& store = *peer.sw->peerStore;
    auto observations = store.identifyProtocol->observedAddrManager->observations;
    JsonWriter w(out);
    w.beginObject();
    w.writeMember("ok", true);
    w.writeMember("peerId", toString(remote));
    w.writeMember("rttsMs", rtts);
    w.writeMember("protocols", store.book<ProtoBook>()[remote]);
    w.writeName("agentVersion");
    if (store.book<AgentBook>().contains(remote))
      w.writeValue(store.book<AgentBook>()[remote]);
    else
      w.writeValue(static_cast<const char*>(nullptr));
    w.writeMember("listenAddrs", texts(store.book<AddressBook>()[remote]));
    w.writeName("observedAddr");
    if (observations.empty())
      w.writeValue(static_cast<const char*>(nullptr));
    else
      w.writeValue(toString(observations.back().address));
    w.writeMember("muxer", muxer->connection->protocol);

    if (o.echoStreams > 0) {
      auto [streams, bytes] = co_await echoOverStreams(peer, remote, o.echoStreams);
      w.writeName("echo");
      w.beginObject();
      w.writeMember("streams", streams);
      w.writeMember("bytes", bytes);
      w.endObject();
    }
    if (o.idleSeconds > 0) {
      co_await sleepAsync(seconds(o.idleSeconds));
      if (peer.sw->connManager->selectMuxer(remote) != muxer || muxer->connection->closed())
        throw PeerFailure("connection closed during " + std::to_string(o.idleSeconds) +
                          " s of idleness");
      auto idleRtts = co_await pingThrice(peer, remote);
      if (peer.sw->connManager->selectMuxer(remote) != muxer)
        throw PeerFailure("pings after idleness did not go over the original connection");
      w.writeName("idle");
      w.beginObject();
      w.writeMember("seconds", o.idleSeconds);
      w.writeMember("rttsMs", idleRtts);
      w.endObject();
    }
    if (o.checkRecord) {
      if (!store.book<SPRBook>().contains(remote))
        throw PeerFailure("identify carried no signed peer record");
      auto encoded = encode(store.book<SPRBook>()[remote]);
      if (encoded.isErr()) throw PeerFailure("the stored signed peer record does not encode");
      // Signature, payload type and the record's peer id against the signer.
      auto record = SignedPeerRecord::decode(encoded.value());
      if (record.isErr())
        throw PeerFailure("signed peer record does not verify: " + enumName(record.error()));
      if (PeerId::init(record.value().envelope.publicKey).value() != remote)
        throw PeerFailure("signed peer record is signed by another key");
      if (record.value().data.peerId != remote)
        throw PeerFailure("signed peer record names " + toString(record.value().data.peerId));
      std::vector<std::string> addrs;
      for (const auto& a : record.value().data.addresses) addrs.push_back(toString(a.address));
      w.writeName("signedPeerRecord");
      w.beginObject();
      w.writeMember("seq", std::to_string(record.value().data.seqNo));
      w.writeMember("addrs", addrs);
      w.endObject();
    }
    w.endObject();
  } catch (const CatchableError&) {
    failure = std::current_exception();
  }
  co_await peer.sw->stop();
  if (failure) std::rethrow_exception(failure);
  co_return out.getOutput<std::string>();
}

// ---- router mode ----

void writeOptional(JsonWriter& w, const char* name, const Bytes& value) {
  w.writeName(name);
  if (value.empty())
    w.writeValue(static_cast<const char*>(nullptr));
  else
    w.writeValue(toHex(value));
}

// The messages a validator saw, kept until the topic handler delivers their
// payload: the handler gets the payload only, the event line wants the rest.
struct Deliveries {
  std::map<Bytes, std::deque<Message>> pending;
};

// The pub/sub counters, and the gossip router's counters and gauges.
void printCounters() {
  std::string line = jsonLine([](JsonWriter& w) {
    w.writeMember("event", "metrics");
    w.writeName("counters");
    w.beginObject();
    for (const auto& c : defaultRegistry().collectors) {
      const bool pubsub =
          c->name.rfind("libp2p_pubsub_", 0) == 0 && dynamic_cast<Counter*>(c.get()) != nullptr;
      const bool gossip = c->name.rfind("libp2p_gossipsub_", 0) == 0;
      const bool relay = c->name.rfind("ravo_relay_", 0) == 0;
      if (!pubsub && !gossip && !relay) continue;
      w.writeName(c->name);
      w.beginObject();
      c->collect([&](std::string_view name, std::span<const std::string>,
                     std::span<const std::string> values, double value, Timestamp) {
        if (name.ends_with("_created")) return;
        std::string key;
        for (const auto& v : values) key += (key.empty() ? "" : "|") + v;
        w.writeMember(key, value);
      });
      w.endObject();
    }
    w.endObject();
  });
  printLine(line);
}

Future<void> sendFrame(Rc<Switch> sw, PeerId peer, std::string codec, Bytes frame) {
  auto stream =
      co_await within(sw->dial(peer, std::move(codec)), DialTimeout, "opening a pub/sub stream");
  co_await stream->writeLp(frame);
  co_await stream->close();
}

// Publishes the bytes of a "publish" line and gives the answer line.
using PublishCommand = std::function<Future<std::string>(Bytes)>;

Future<std::string> publishedLine(Rc<FloodSub> router, std::string topic, Bytes data) {
  int64_t n = co_await router->publish(topic, std::move(data));
  co_return jsonLine([&](JsonWriter& w) {
    w.writeMember("event", "published");
    w.writeMember("peers", n);
  });
}

// What the command lines of router mode act with.
struct Commands {
  Peer peer;
  PublishCommand publish;
  std::string codec;
  std::vector<PeerId> dialled;
};

Future<void> runCommand(const Commands* c, std::string line) {
  auto space = line.find(' ');
  std::string command = line.substr(0, space);
  Bytes arg;
  try {
    arg = hexToSeqByte(space == std::string::npos ? "" : line.substr(space + 1));
  } catch (const ValueError&) {
    throw PeerFailure("not hexadecimal: " + line);
  }
  if (command == "publish") {
    printLine(co_await c->publish(std::move(arg)));
  } else if (command == "frame") {
    for (const auto& id : c->dialled) co_await sendFrame(c->peer.sw, id, c->codec, arg);
  } else if (command == "metrics") {
    printCounters();
  } else if (!command.empty()) {
    throw PeerFailure("unknown command " + line);
  }
}

// Prints the topic's mesh after each heartbeat that changed it.
// With `protocols`, also the protocol of our stream to each of them, in the
// same order ("" while there is none).
Future<void, Raises<>> watchMesh(Rc<GossipSub> router, std::string topic, Rc<AsyncEvent> beat,
                                 bool protocols = false) {
  std::vector<std::pair<std::string, std::string>> last;
  bool printed = false;
  for (;;) {
    co_await beat->wait();
    beat->clear();
    std::vector<std::pair<std::string, std::string>> now;
    if (const PeerSet* mesh = router->mesh.find(topic))
      for (const auto& [id, p] : *mesh)
        now.emplace_back(toString(id), protocols && p->sendConn ? p->sendConn->protocol : "");
    std::sort(now.begin(), now.end());
    if (printed && now == last) continue;
    printed = true;
    last = now;
    std::vector<std::string> peers, protos;
    for (const auto& [id, proto] : now) {
      peers.push_back(id);
      protos.push_back(proto);
    }
    printLine(jsonLine([&](JsonWriter& w) {
      w.writeMember("event", "mesh");
      w.writeMember("topic", topic);
      w.writeMember("peers", peers);
      if (protocols) w.writeMember("protocols", protos);
    }));
  }
}

Rc<FloodSub> makeRouter(const Options& o, Peer& peer) {
  if (o.router == "floodsub") {
    PubSubSettings settings;
    settings.rng = peer.rng;
    settings.sign = true;
    settings.verifySignature = true;
    return PubSub::create<FloodSub>(*peer.sw, settings);
  }
  PubSubSettings settings = testing::relaySettings();
  settings.rng = peer.rng;
  GossipSubParams params = testing::relayParams();
  params.d = o.d.value_or(params.d);
  params.dLow = o.dLow.value_or(params.dLow);
  params.dHigh = o.dHigh.value_or(params.dHigh);
  params.dOut = o.dOut.value_or(params.dOut);
  auto router = PubSub::create<GossipSub>(*peer.sw, settings, params);
  auto set = router->setTopicParams(o.topic, testing::relayTopicParams());
  if (set.isErr()) throw PeerFailure(set.error());
  return router;
}

// A line per remote subscription recorded, as many as the router reads of one RPC.
void printSubscriptions(PubSub& router) {
  auto observer = makeRc<PubSubObserver>();
  observer->onRecv = [topicsHigh = router.topicsHigh](PubSubPeer& from, RPCMsg& rpc) {
    size_t n = std::min<size_t>(rpc.subscriptions.size(), static_cast<size_t>(topicsHigh));
    for (size_t i = 0; i < n; ++i)
      printLine(jsonLine([&](JsonWriter& w) {
        w.writeMember("event", rpc.subscriptions[i].subscribe ? "subscribed" : "unsubscribed");
        w.writeMember("peer", toString(from.peerId));
        w.writeMember("topic", rpc.subscriptions[i].topic);
      }));
  };
  router.addObserver(observer);
}

// Starts the switch, prints the address, dials, serves stdin until it ends and
// stops: `stopRouter` runs before the switch stops.
int serveCommands(const Options& o, Peer& peer, PublishCommand publish, std::string codec,
                  Future<void, Raises<>> meshWatch, std::function<void()> stopRouter = {}) {
  waitFor(peer.sw->start());
  printLine(interop::fullTcpAddress(*peer.sw));
  Commands commands{peer, std::move(publish), std::move(codec), {}};
  for (const auto& target : o.dials)
    commands.dialled.push_back(waitFor(
        within(peer.sw->connect(parseAddress(target), false), DialTimeout, "dial " + target)));

  std::exception_ptr failure;
  try {
    interop::serveStdinLines(
        [&commands](std::string line) { return runCommand(&commands, std::move(line)); });
  } catch (const CatchableError&) {
    failure = std::current_exception();
  }
  if (meshWatch) waitFor(cancelAndWait(meshWatch));
  if (stopRouter) stopRouter();
  waitFor(peer.sw->stop());
  printCounters();
  if (failure) std::rethrow_exception(failure);
  return 0;
}

int runRouter(const Options& o) {
  auto peer = makePeer(o);
  Rc<FloodSub> router = makeRouter(o, peer);
  peer.sw->mount(router);
  Future<void, Raises<>> meshWatch;
  if (auto gossip = Rc<GossipSub>(dynamic_cast<GossipSub*>(router.get()))) {
    auto beat = newAsyncEvent();
    gossip->heartbeatEvents.push_back(beat);
    meshWatch = watchMesh(gossip, o.topic, beat);
  }
  printSubscriptions(*router);
  Deliveries deliveries;
  Bytes reject = o.rejectPrefix;
  router->addValidator({o.topic}, ValidatorHandler([&deliveries, reject](std::string, Message m) {
                         bool rejected = !reject.empty() && m.data.size() >= reject.size() &&
                                         std::equal(reject.begin(), reject.end(), m.data.begin());
                         if (!rejected) deliveries.pending[m.data].push_back(m);
                         return Future<ValidationResult>::completedWith(
                             rejected ? ValidationResult::Reject : ValidationResult::Accept);
                       }));
  router->subscribe(o.topic, TopicHandler([&deliveries](std::string topic, Bytes data) {
                      auto& queue = deliveries.pending[data];
                      Message m =
                          queue.empty() ? Message{{}, data, {}, topic, {}, {}} : queue.front();
                      if (!queue.empty()) queue.pop_front();
                      if (queue.empty()) deliveries.pending.erase(data);
                      printLine(jsonLine([&](JsonWriter& w) {
                        w.writeMember("event", "message");
                        w.writeMember("topic", topic);
                        w.writeMember("data", toHex(data));
                        w.writeName("from");
                        if (m.fromPeer.data.empty())
                          w.writeValue(static_cast<const char*>(nullptr));
                        else
                          w.writeValue(toString(m.fromPeer));
                        writeOptional(w, "seqno", m.seqno);
                        writeOptional(w, "signature", m.signature);
                        writeOptional(w, "key", m.key);
                      }));
                      return Future<void>::completedVoid();
                    }));
  auto publish = [router, topic = o.topic](Bytes data) {
    return publishedLine(router, topic, std::move(data));
  };
  return serveCommands(o, peer, publish, router->codec(), meshWatch);
}

// ---- relay mode ----

constexpr const char* RelayContentTopic = "/interop/1/relay/proto";

// The message's hash on the topic, and its fields.
void writeRavoMessage(JsonWriter& w, const std::string& topic, const RavoMessage& m) {
  w.writeMember("hash", to0xHex(computeMessageHash(topic, m)));
  w.writeMember("payload", toHex(m.payload));
  w.writeMember("contentTopic", m.contentTopic);
  w.writeMember("timestamp", m.timestamp);
  w.writeMember("meta", toHex(m.meta));
}

Future<std::string> relayPublishedLine(Rc<RavoRelay> relay, std::string topic, Bytes payload) {
  RavoMessage msg;
  msg.payload = std::move(payload);
  msg.contentTopic = RelayContentTopic;
  msg.timestamp = getNowInNanosecondTime();
  auto sent = co_await relay->publish(topic, msg);
  co_return jsonLine([&](JsonWriter& w) {
    w.writeMember("event", "published");
    w.writeMember("peers", sent.isOk() ? sent.value() : int64_t{0});
    if (sent.isErr()) w.writeMember("outcome", enumName(sent.error()));
    writeRavoMessage(w, topic, msg);
  });
}

int runRelay(const Options& o) {
  auto peer = makePeer(o);
  auto created = RavoRelay::create(*peer.sw, o.maxMessageSize);
  if (created.isErr()) throw PeerFailure(created.error());
  Rc<RavoRelay> relay = created.value();
  peer.sw->mount(relay);
  auto beat = newAsyncEvent();
  relay->heartbeatEvents.push_back(beat);
  auto meshWatch = watchMesh(relay, o.topic, beat, true);
  printSubscriptions(*relay);
  relay->subscribe(o.topic, [](PubsubTopic topic, RavoMessage m) {
    printLine(jsonLine([&](JsonWriter& w) {
      w.writeMember("event", "message");
      w.writeMember("topic", topic);
      writeRavoMessage(w, topic, m);
    }));
    return Future<void>::completedVoid();
  });
  waitFor(relay->startRelay());
  auto publish = [relay, topic = o.topic](Bytes payload) {
    return relayPublishedLine(relay, topic, std::move(payload));
  };
  return serveCommands(o, peer, publish, std::string(RavoRelayCodec), meshWatch,
                       [relay] { waitFor(relay->stopRelay()); });
}

// ---- circuit mode ----

// The relayed connection the connection to `peer` runs on, if any.
Rc<relay::RelayConnection> relayedUnder(Peer& peer, const PeerId& remote) {
  Rc<Muxer> muxer = peer.sw->connManager->selectMuxer(remote);
  if (!muxer) return nullptr;
  for (Rc<Connection> c = muxer->connection; c; c = c->getWrapped())
    if (auto* r = dynamic_cast<relay::RelayConnection*>(c.get()))
      return Rc<relay::RelayConnection>(r);
  return nullptr;
}

void printPeerEvents(Peer& peer) {
  peer.sw->addPeerEventHandler(
      PeerEventHandler::Fn([p = &peer](PeerId remote, PeerEvent) {
        auto relayed = relayedUnder(*p, remote);
        printLine(jsonLine([&](JsonWriter& w) {
          w.writeMember("event", "connected");
          w.writeMember("peer", toString(remote));
          w.writeMember("relayed", bool(relayed));
          w.writeMember("limitDuration", relayed ? relayed->limitDuration : 0);
          w.writeMember("limitData", relayed ? relayed->limitData : 0);
        }));
        return Future<void>::completedVoid();
      }),
      PeerEventKind::Joined);
  peer.sw->addPeerEventHandler(
      PeerEventHandler::Fn([](PeerId remote, PeerEvent) {
        printLine(jsonLine([&](JsonWriter& w) {
          w.writeMember("event", "disconnected");
          w.writeMember("peer", toString(remote));
        }));
        return Future<void>::completedVoid();
      }),
      PeerEventKind::Left);
}

Future<void> reserveOn(Peer* peer, std::string relayAddr) {
  auto split = parseFullAddress(parseAddress(relayAddr));
  if (split.isErr()) throw PeerFailure(relayAddr + " has no /p2p/ peer id");
  auto client = Rc<relay::RelayClient>(dynamic_cast<relay::RelayClient*>(peer->relay.get()));
  std::vector<MultiAddress> addrs{split.value().second};
  auto rsvp =
      co_await within(client->reserve(split.value().first, addrs), DialTimeout, "reservation");
  printLine(jsonLine([&](JsonWriter& w) {
    w.writeMember("event", "reservation");
    w.writeMember("relay", toString(split.value().first));
    w.writeMember("circuitAddr",
                  relayAddr + "/p2p-circuit/p2p/" + toString(peer->sw->peerInfo->peerId));
    w.writeMember("expire", rsvp.expire);
    w.writeMember("voucher", rsvp.voucher.isOk());
    w.writeMember("limitDuration", rsvp.limitDuration);
    w.writeMember("limitData", rsvp.limitData);
  }));
}

Future<std::string> dialCommand(Peer* peer, std::string target) {
  try {
    PeerId remote = co_await within(peer->sw->connect(parseAddress(target), false), DialTimeout,
                                    "dial " + target);
    auto rtts = co_await pingThrice(*peer, remote);
    co_return jsonLine([&](JsonWriter& w) {
      w.writeMember("event", "dialled");
      w.writeMember("ok", true);
      w.writeMember("peer", toString(remote));
      w.writeMember("relayed", bool(relayedUnder(*peer, remote)));
      w.writeMember("rttsMs", rtts);
    });
  } catch (const CatchableError& e) {
    co_return jsonLine([&](JsonWriter& w) {
      w.writeMember("event", "dialled");
      w.writeMember("ok", false);
      w.writeMember("error", std::string(e.what()));
    });
  }
}

Future<std::string> echoCommand(Peer* peer, PeerId remote, size_t size) {
  try {
    auto stream = co_await within(peer->sw->dial(remote, std::string(EchoCodec)), DialTimeout,
                                  "opening an echo stream");
    Bytes message(size);
    generate(*peer->rng, message);
    co_await within(echoOnce(stream, std::move(message), 0), EchoTimeout, "echo");
    co_return jsonLine([&](JsonWriter& w) {
      w.writeMember("event", "echoed");
      w.writeMember("ok", true);
      w.writeMember("bytes", size);
    });
  } catch (const CatchableError& e) {
    co_return jsonLine([&](JsonWriter& w) {
      w.writeMember("event", "echoed");
      w.writeMember("ok", false);
      w.writeMember("bytes", size);
      w.writeMember("error", std::string(e.what()));
    });
  }
}

Future<void> connectWithin(Rc<Switch> sw, MultiAddress address, Duration limit);

Future<void> circuitCommand(Peer* peer, std::string line) {
  std::istringstream words(line);
  std::string command, arg;
  words >> command >> arg;
  if (command == "dial") {
    printLine(co_await dialCommand(peer, arg));
  } else if (command == "echo") {
    PeerId remote;
    size_t size = 0;
    if (!init(remote, arg) || !(words >> size)) throw PeerFailure("usage: echo PEER BYTES");
    printLine(co_await echoCommand(peer, remote, size));
  } else if (command == "status") {
    printLine(jsonLine([&](JsonWriter& w) {
      w.writeMember("event", "status");
      w.writeMember("circuits", peer->relay->circuits());
      w.writeMember("reservations", peer->relay->rsvp.size());
    }));
  } else if (command == "addrs") {
    printAddrs("addrs", peer->sw->peerInfo->addrs);
  } else if (command == "conns") {
    PeerId remote;
    if (!init(remote, arg)) throw PeerFailure("usage: conns PEER");
    printConns(*peer->sw, remote, arg);
  } else if (!command.empty()) {
    throw PeerFailure("unknown command " + line);
  }
}

int runCircuit(const Options& o) {
  auto peer = makePeer(o);
  printPeerEvents(peer);
  waitFor(peer.sw->start());
  if (peer.autonat) {
    // The hole-punching service installed its handler; ours prints first.
    auto inner = peer.autonat->statusHandler();
    peer.autonat->statusAndConfidenceHandler([inner](NetworkReachability r, Opt<double> c) {
      waitFor(printVerdict("v1", r, c));
      return inner(r, c);
    });
  }
  printLine(o.listen.empty() ? "/p2p/" + toString(peer.sw->peerInfo->peerId)
                             : interop::fullTcpAddress(*peer.sw));
  std::exception_ptr failure;
  try {
    if (o.holePunch)
      for (const auto& d : o.dials) waitFor(connectWithin(peer.sw, parseAddress(d), seconds(30)));
    if (!o.reserve.empty()) waitFor(reserveOn(&peer, o.reserve));
    interop::serveStdinLines([&peer](std::string line) { return circuitCommand(&peer, line); });
  } catch (const CatchableError&) {
    failure = std::current_exception();
  }
  waitFor(peer.sw->stop());
  if (failure) std::rethrow_exception(failure);
  return 0;
}

// ---- AutoNAT mode ----

Future<void> printVerdict(std::string version, NetworkReachability r, Opt<double> confidence) {
  printLine(jsonLine([&](JsonWriter& w) {
    w.writeMember("event", "reachability");
    w.writeMember("version", version);
    w.writeMember("reachability", toString(r));
    w.writeName("confidence");
    if (confidence.isOk())
      w.writeValue(confidence.value());
    else
      w.writeValue(static_cast<const char*>(nullptr));
  }));
  return Future<void>::completedVoid();
}

Future<void> connectWithin(Rc<Switch> sw, MultiAddress address, Duration limit) {
  const Moment deadline = now() + limit;
  for (;;) {
    auto connecting = sw->connect(address, false);
    co_await awaitFinished(connecting);
    if (connecting.completed()) co_return;
    if (connecting.cancelled()) throw CancelledError();
    if (now() > deadline) throw PeerFailure("could not connect to " + toString(address));
    co_await sleepAsync(milliseconds(200));
  }
}

// A scripted requester: one DialRequest for `candidate`, the filler paid
// only with `pay`; the messages it got back.
Future<std::string> askV2(Rc<Switch> sw, MultiAddress server, MultiAddress candidate, bool pay) {
  using namespace autonatv2;
  using autonatv2::MsgType;
  auto id = PeerId::init(toString(server).substr(toString(server).rfind('/') + 1));
  if (id.isErr()) throw PeerFailure("no peer id in " + toString(server));
  auto stream = co_await sw->dial(id.value(), std::string(AutonatV2DialRequestCodec));
  Bytes request = encode(AutonatV2Msg{DialRequest{{candidate}, 7}}).buffer;
  co_await stream->writeLp(std::move(request));
  auto first = decodeAutonatV2Msg(co_await stream->readLp(AutonatV2MsgLpSize));
  if (first.isErr()) throw PeerFailure("undecodable answer");
  std::string firstType = toString(first.value().msgType());
  DialResponse resp;
  if (first.value().msgType() == MsgType::DialDataRequest) {
    const auto req = std::get<DialDataRequest>(first.value().payload);
    if (pay) {
      resp = co_await handleDialDataRequest(stream, req);
    } else {
      auto last = decodeAutonatV2Msg(co_await stream->readLp(AutonatV2MsgLpSize));
      if (last.isErr() || last.value().msgType() != MsgType::DialResponse)
        throw PeerFailure("no DialResponse");
      resp = std::get<DialResponse>(last.value().payload);
    }
  } else if (first.value().msgType() == MsgType::DialResponse) {
    resp = std::get<DialResponse>(first.value().payload);
  }
  co_await stream->close();
  co_return jsonLine([&](JsonWriter& w) {
    w.writeMember("event", "answer");
    w.writeMember("first", firstType);
    w.writeMember("status", static_cast<int64_t>(resp.status));
    w.writeName("dialStatus");
    if (resp.dialStatus.isOk())
      w.writeValue(static_cast<int64_t>(resp.dialStatus.value()));
    else
      w.writeValue(static_cast<const char*>(nullptr));
  });
}

int runAutonat(const Options& o) {
  auto rng = newRng().value();
  SwitchBuilder b;
  b.withRng(rng)
      .withPrivateKey(PrivateKey::random(*rng))
      .withNoise()
      .withYamux()
      .withTcpTransport({ServerFlags::ReuseAddr, ServerFlags::TcpNoDelay})
      .withSignedPeerRecord(true)
      .withAgentVersion("ravo-test-peer/0.1.0")
      // The v2 dial-back comes over a second connection from the server.
      .withMaxConnsPerPeer(2)
      .withAutonat()
      .withAddresses({parseAddress(o.listen)}, false);
  autonatv2::AutonatV2Config serverConfig;
  serverConfig.allowPrivateAddresses = o.allowPrivate;
  serverConfig.amplificationAttackTimeout = seconds(o.amplificationTimeout);
  b.autonatV2ServerConfig = some(serverConfig);
  Rc<ReachabilityService> service;
  if (o.autonat == "v1") {
    service = AutonatService::create(makeRc<AutonatClient>(), rng, some(seconds(o.interval)),
                                     false, o.peers, o.window, o.threshold, seconds(30), true);
    b.services.push_back(service);
  } else if (o.autonat == "v2") {
    b.autonatV2Client = AutonatV2Client::create(rng);
    b.autonatV2ServiceConfig = AutonatV2ServiceConfig{some(seconds(o.interval)), false, o.peers,
                                                      o.window, o.threshold, true};
  }
  auto sw = b.build();
  mountMetadata(*sw, o);
  if (o.autonat == "v2")
    for (const auto& s : sw->services)
      if (auto v2 = Rc<ReachabilityService>(dynamic_cast<ReachabilityService*>(s.get()))) service = v2;
  if (service)
    service->statusAndConfidenceHandler([version = o.autonat](NetworkReachability r,
                                                              Opt<double> c) {
      return printVerdict(version, r, c);
    });
  waitFor(sw->start());
  printLine(interop::fullTcpAddress(*sw));
  for (const auto& d : o.dials) waitFor(connectWithin(sw, parseAddress(d), seconds(30)));
  if (o.autonat == "ask-v2") {
    printLine(waitFor(askV2(sw, parseAddress(o.dials[0]), parseAddress(o.candidate), o.pay)));
    waitFor(sw->stop());
    return 0;
  }
  interop::serveStdinLines([sw](std::string line) {
    if (line == "addrs") printAddrs("addrs", sw->peerInfo->addrs);
    return Future<void>::completedVoid();
  });
  waitFor(sw->stop());
  return 0;
}

// The dial's line, or {"ok":false,"error":...} when it failed.
int dialOnce(const Options& o) {
  std::string line;
  int status = 0;
  try {
    line = waitFor(dial(o));
  } catch (const CatchableError& e) {
    std::fprintf(stderr, "%s: %s\n", e.name(), e.what());
    line = jsonLine([&](JsonWriter& w) {
      w.writeMember("ok", false);
      w.writeMember("error", std::string(e.what()));
    });
    status = 1;
  }
  printLine(line);
  return status;
}

int run(const Options& o) {
  if (!o.autonat.empty()) return runAutonat(o);
  if (!o.router.empty()) return o.router == "relay" ? runRelay(o) : runRouter(o);
  if (o.circuitMode()) return runCircuit(o);
  if (!o.listen.empty()) return listen(o);
  return dialOnce(o);
}

}  // namespace
}  // namespace ravo

int main(int argc, char** argv) {
  return ravo::interop::peerMain(argc, argv, ravo::Usage, ravo::parseArgs, ravo::run);
}
