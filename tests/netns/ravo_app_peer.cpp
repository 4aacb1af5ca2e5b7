// ravo_app_peer: a whole node of ours, as a host gets it, for the tests that
// run in network namespaces. The last argument is the host's JSON
// configuration; the application object is made from it with the real
// environment, except that its AutoNAT service probes every 2 s (instead of
// 30 s), so that a test sees a verdict within seconds. The node's peer
// manager drops every peer that does not answer its metadata exchange, which
// no js-libp2p peer speaks; with --without-metadata the environment lacks
// that part, as a build without it would, and the node keeps such peers.
//
// It prints the node's full TCP /p2p/ address as its first line, then one
// JSON line per event:
//   {"event":"reachability","reachability":R,"confidence":C|null} per verdict
//   {"event":"relayed","addrs":[...]} per address list auto-relay hands over
//   {"event":"joined","peer":ID,"relayed":BOOL,"atMs":N} per peer that
//                  connects, N the wall clock in ms since the epoch (which the
//                  benchmarks set beside the stamps of the log records)
// and answers commands from stdin, one line each:
//   "addrs"        {"event":"addrs","addrs":[what identify announces]}
//   "record"       {"event":"record","addrs":[the record's "multiaddrs"]}
//   "conns PEER"   {"event":"conns","peer":ID,"conns":[{"relayed":BOOL,
//                  "dir":"In"|"Out","local":ADDR,"remote":ADDR},...]}
// At the end of stdin it stops the node and exits 0. With RAVO_TEST_PEER_LOG
// set to a level, log records go to stderr.
#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "dravent/dravent.h"
#include "foundation/json_serialization/writer.h"
#include "libp2p/protocols/connectivity/autonat/service.h"
#include "libp2p/protocols/connectivity/relay/rconn.h"
#include "library/ravo_thread_requests/requests/create_ravo.h"
#include "ravo/discovery/autonat_service.h"
#include "ravo/factory/ravo.h"
#include "ravo/ravo_enr/multiaddr.h"
#include "tests/interop/peer_support.h"
#include "tests/interop/switch_lines.h"

namespace ravo {
namespace {

using interop::jsonLine;
using interop::PeerFailure;
using interop::printLine;
using interop::printAddrs;
using interop::printConns;

constexpr const char* Usage = "usage: ravo_app_peer [--without-metadata] CONFIG_JSON\n";

struct Options {
  bool withoutMetadata = false;
  std::string config;
};

Options parseArgs(int argc, char** argv) {
  Options o;
  int i = 1;
  if (i < argc && std::string(argv[i]) == "--without-metadata") {
    o.withoutMetadata = true;
    ++i;
  }
  if (i + 1 != argc) throw PeerFailure("one configuration expected");
  o.config = argv[i];
  return o;
}

// The addresses of the record's "multiaddrs" field.
std::vector<MultiAddress> recordAddrs(const Record& record) {
  std::vector<MultiAddress> out;
  auto field = record.get<Bytes>(std::string(MultiaddrEnrField));
  if (field.isErr()) return out;
  const Bytes& b = field.value();
  for (size_t i = 0; i + 2 <= b.size();) {
    size_t n = (size_t(b[i]) << 8) | b[i + 1];
    i += 2;
    if (i + n > b.size()) break;
    auto ma = MultiAddress::init(ByteView(b.data() + i, n));
    if (ma.isOk()) out.push_back(ma.value());
    i += n;
  }
  return out;
}

Future<void> command(Rc<Ravo> app, std::string line) {
  std::istringstream words(line);
  std::string cmd, arg;
  words >> cmd >> arg;
  auto& sw = *app->node->sw;
  if (cmd == "addrs") {
    printAddrs("addrs", sw.peerInfo->addrs);
  } else if (cmd == "record") {
    printAddrs("record", recordAddrs(app->node->enr));
  } else if (cmd == "conns") {
    PeerId remote;
    if (!init(remote, arg)) throw PeerFailure("usage: conns PEER");
    printConns(sw, remote, arg);
  } else if (!cmd.empty()) {
    throw PeerFailure("unknown command " + line);
  }
  co_return;
}

int run(const Options& o) {
  auto nodeConf = library::ravoNodeConfFromJson(o.config);
  if (nodeConf.isErr()) throw PeerFailure(nodeConf.error());
  auto conf = library::libraryRavoConf(nodeConf.value());
  if (conf.isErr()) throw PeerFailure(conf.error());

  AppEnv env = defaultAppEnv();
  // Logging stays where the runner put it: stdout is for the lines above.
  env.setupLog = [](LogLevel, LogFormat) {};
  if (o.withoutMetadata) env.node.factories.metadata = nullptr;
  Rc<AutonatService> autonat;
  env.services.getAutonatService = [&autonat](HmacDrbgRef rng) {
    auto service = getAutonatService(std::move(rng), [](HmacDrbgRef r, AutonatServiceParams p) {
      p.scheduleInterval = some(seconds(2));
      return newAutonatService(std::move(r), p);
    });
    autonat = Rc<AutonatService>(dynamic_cast<AutonatService*>(service.get()));
    return service;
  };
  auto newAutoRelay = env.services.newAutoRelayService;
  env.services.newAutoRelayService = [newAutoRelay](int maxRelays, Rc<relay::Relay> client,
                                                    ReservationHandler onReservation,
                                                    HmacDrbgRef rng) {
    return newAutoRelay(
        maxRelays, std::move(client),
        [onReservation](std::vector<MultiAddress> addrs) {
          printAddrs("relayed", addrs);
          onReservation(std::move(addrs));
        },
        std::move(rng));
  };

  auto made = waitFor(Ravo::create(conf.value(), makeRc<AppCallbacks>(), std::move(env)));
  if (made.isErr()) throw PeerFailure(made.error());
  Rc<Ravo> app = made.value();
  auto started = waitFor(startRavo(app));
  if (started.isErr()) {
    waitFor(stop(app));
    waitFor(close(app));
    throw PeerFailure(started.error());
  }
  if (autonat) {
    // The hole-punching service installed its handler at start; ours prints
    // first.
    auto inner = autonat->statusHandler();
    autonat->statusAndConfidenceHandler([inner](NetworkReachability r, Opt<double> c) {
      printLine(jsonLine([&](JsonWriter& w) {
        w.writeMember("event", "reachability");
        w.writeMember("reachability", toString(r));
        w.writeName("confidence");
        if (c.isOk())
          w.writeValue(c.value());
        else
          w.writeValue(static_cast<const char*>(nullptr));
      }));
      return inner ? inner(r, c) : Future<void>::completedVoid();
    });
  }
  Switch* sw = app->node->sw.get();
  sw->addPeerEventHandler(PeerEventHandler::Fn([sw](PeerId remote, PeerEvent) {
                            bool relayed = false;
                            auto conns = sw->connManager->getConnections();
                            if (auto it = conns.find(remote); it != conns.end())
                              for (const auto& m : it->second)
                                relayed = relayed || relay::isRelayed(m->connection);
                            const auto at = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now().time_since_epoch());
                            printLine(jsonLine([&](JsonWriter& w) {
                              w.writeMember("event", "joined");
                              w.writeMember("peer", toString(remote));
                              w.writeMember("relayed", relayed);
                              w.writeMember("atMs", static_cast<int64_t>(at.count()));
                            }));
                            return Future<void>::completedVoid();
                          }),
                          PeerEventKind::Joined);
  printLine(interop::fullTcpAddress(*app->node->sw));
  std::exception_ptr failure;
  try {
    interop::serveStdinLines([app](std::string line) { return command(app, line); });
  } catch (const CatchableError&) {
    failure = std::current_exception();
  }
  waitFor(stop(app));
  waitFor(close(app));
  if (failure) std::rethrow_exception(failure);
  return 0;
}

}  // namespace
}  // namespace ravo

int main(int argc, char** argv) {
  return ravo::interop::peerMain(argc, argv, ravo::Usage, ravo::parseArgs, ravo::run);
}
