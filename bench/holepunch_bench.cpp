// Hole punching in network namespaces (tests/netns/topology.h), timed from
// the peers' own log records, which every namespace stamps from the one
// machine clock (to the millisecond):
//
// - SyncToDirect: two of our test peers behind masquerading NATs, B dialling
//   A through our relay; the time from A's Sync to A's upgraded direct
//   connection. Beside it, a fresh direct dial between the same two hosts
//   with both NATs opened by port forwards, and half the ping round trip over
//   the relayed connection; goal: within 2x the direct dial plus RTT/2.
// - DelayedLinksDialSkew: the same with 50 ms on A's and each B's access
//   link; how far apart the exchange's two dials start (goal: 25 ms).
// - JoinedToDirect: the end-to-end topology, A a whole node made by the
//   application from a relay-client configuration and C one of our test
//   peers; the time from the relayed Joined on A to A's direct connection.
//   Beside it, the bare exchange on A, from its Connect to its direct
//   connection; goal: within 1.2x of that plus the 500 ms wait.
//
// Each iteration punches through to a peer behind a NAT of its own, so that
// no 5-tuple, NAT mapping or TIME_WAIT of an earlier one is met again. Needs
// root; where namespaces are refused each benchmark skips with the reason.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <memory>
#include <numeric>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "netns/peer.h"
#include "netns/topology.h"

namespace ravo::netns {
namespace {

using namespace std::chrono_literals;

constexpr int kPeers = 4;  // one punch per iteration
constexpr int kDirectPort = kPort + 1;

std::string peerIdOf(const std::string& fullAddress) {
  return fullAddress.substr(fullAddress.rfind('/') + 1);
}

// Milliseconds since the epoch of a record "DBG 2026-12-29 10:52:25.915+00:00 ...".
std::optional<double> stampOf(const std::string& line) {
  static const std::regex stamp(R"(^\w+ (\d+)-(\d+)-(\d+) (\d+):(\d+):(\d+)\.(\d+)\+00:00)");
  std::smatch m;
  if (!std::regex_search(line, m, stamp)) return std::nullopt;
  tm t{};
  t.tm_year = std::stoi(m[1]) - 1900;
  t.tm_mon = std::stoi(m[2]) - 1;
  t.tm_mday = std::stoi(m[3]);
  t.tm_hour = std::stoi(m[4]);
  t.tm_min = std::stoi(m[5]);
  t.tm_sec = std::stoi(m[6]);
  return static_cast<double>(timegm(&t)) * 1000.0 + std::stod(m[7]);
}

// The stamp of the last record in the log that holds `text`.
std::optional<double> lastStamp(const std::string& path, const std::string& text) {
  std::ifstream in(path);
  std::optional<double> found;
  for (std::string line; std::getline(in, line);)
    if (line.find(text) != std::string::npos)
      if (auto s = stampOf(line)) found = s;
  return found;
}

// The stamp of the first record holding `text` that follows the last record
// holding `after`.
std::optional<double> stampAfterLast(const std::string& path, const std::string& after,
                                     const std::string& text) {
  std::ifstream in(path);
  std::optional<double> found;
  bool past = false;
  for (std::string line; std::getline(in, line);) {
    if (line.find(after) != std::string::npos) {
      past = true;
      found.reset();
    } else if (past && !found && line.find(text) != std::string::npos) {
      found = stampOf(line);
    }
  }
  return found;
}

bool directOnly(Peer& p, const std::string& remoteId) {
  p.child->send("conns " + remoteId);
  std::string line = p.await("\"event\":\"conns\"", 10s);
  return line.find("\"relayed\":false") != std::string::npos &&
         line.find("\"relayed\":true") == std::string::npos;
}

bool awaitDirect(Peer& p, const std::string& remoteId) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (directOnly(p, remoteId)) return true;
    std::this_thread::sleep_for(200ms);
  }
  return false;
}

double mean(const std::vector<double>& v) {
  return v.empty() ? 0 : std::accumulate(v.begin(), v.end(), 0.0) / v.size();
}

// Three AutoNAT servers and our relay in public, A behind router "ra" and
// the peers b1..bN behind routers of their own.
struct World {
  std::unique_ptr<Topology> t;
  std::vector<std::string> servers;
  Peer relay;
  std::string skip, failure;
  std::string logLevel = "DEBUG";

  // With `linkDelayMs`, A's and every B's access link delay each frame by
  // that much each way.
  bool make(bool appNode, int linkDelayMs = 0) {
    if (std::string(RAVO_TEST_PEER).empty()) {
      skip = "built without the test peers";
      return false;
    }
    TopologySpec spec{{"s1", "s2", "s3", "relay"}, {{"ra", false, {"a"}}}};
    for (int i = 1; i <= kPeers; ++i)
      spec.routers.push_back({"rb" + std::to_string(i), false, {"b" + std::to_string(i)}});
    if (linkDelayMs > 0)
      for (const auto& r : spec.routers) spec.delayMs[r.hosts.front()] = linkDelayMs;
    t = Topology::make(spec, skip);
    if (!t) return false;
    const std::vector<std::string> meta{"--cluster-id", "0"};
    for (const char* s : {"s1", "s2", "s3"}) {
      std::vector<std::string> argv{RAVO_TEST_PEER, "--autonat", "serve", "--listen",
                                    listenOn(t->address(s))};
      if (appNode) argv.insert(argv.end(), meta.begin(), meta.end());
      servers.push_back(start(s, argv).address);
    }
    std::vector<std::string> relayArgv{RAVO_TEST_PEER, "--relay", "--listen",
                                       listenOn(t->address("relay"))};
    if (appNode) relayArgv.insert(relayArgv.end(), meta.begin(), meta.end());
    relay = start("relay", relayArgv);
    return failure.empty();
  }
  Peer start(const std::string& host, std::vector<std::string> argv,
             const std::string& label = "") {
    argv.insert(argv.begin(), {"env", "RAVO_TEST_PEER_LOG=" + logLevel});
    Peer p{&t->start(host, label.empty() ? host : label, argv), ""};
    auto first = p.child->readLine(30s);
    if (first && first->starts_with("/ip4/"))
      p.address = *first;
    else if (failure.empty())
      failure = host + " did not start";
    return p;
  }
  // A hole-punching test peer of ours on `host`.
  Peer holePuncher(const std::string& host, bool meta) {
    std::vector<std::string> argv{RAVO_TEST_PEER,
                                  "--relay-client",
                                  "--hole-punch",
                                  "--listen",
                                  listenOn(t->address(host)),
                                  "--interval",
                                  "2"};
    if (meta) argv.insert(argv.end(), {"--cluster-id", "0"});
    for (const auto& s : servers) argv.insert(argv.end(), {"--dial", s});
    argv.insert(argv.end(), {"--dial", relay.address});
    return start(host, argv);
  }
  bool ready(Peer& p, const std::string& host) {
    if (p.await("\"reachability\":\"NotReachable\"", 120s).empty() ||
        p.await("\"event\":\"relayed\"", 60s).find("p2p-circuit") == std::string::npos) {
      failure = host + " did not turn NotReachable and reserve";
      return false;
    }
    return true;
  }
  // The hole punchers b1..bN, once they and `a` are not reachable and have
  // reserved; none when one of them fails.
  // The world of two plain hole punchers' scenarios, links delayed by
  // `linkDelayMs`: A and its peers. False, with the benchmark skipped, when
  // any of them fails to come up.
  bool punchers(benchmark::State& state, int linkDelayMs, Peer& a, std::vector<Peer>& bs) {
    if (!make(false, linkDelayMs)) {
      state.SkipWithError((skip.empty() ? failure : skip).c_str());
      return false;
    }
    a = holePuncher("a", false);
    bs = others(a, false);
    if (bs.empty()) {
      state.SkipWithError(failure.c_str());
      return false;
    }
    return true;
  }

  std::vector<Peer> others(Peer& a, bool meta) {
    std::vector<Peer> bs;
    for (int i = 1; i <= kPeers; ++i) bs.push_back(holePuncher("b" + std::to_string(i), meta));
    bool ok = failure.empty() && ready(a, "a");
    for (int i = 0; ok && i < kPeers; ++i) ok = ready(bs[i], "b" + std::to_string(i + 1));
    if (!ok) bs.clear();
    return bs;
  }
  std::string log(const std::string& label) const { return t->dir() + "/" + label + ".err"; }
  std::string circuit() const { return relay.address + "/p2p-circuit"; }
  // The relayed dial's three ping round trips, or nothing when it failed.
  std::optional<std::vector<double>> dialThroughRelay(Peer& from, const std::string& toId) {
    from.child->send("dial " + circuit() + "/p2p/" + toId);
    std::string line = from.await("\"event\":\"dialled\"", 30s);
    if (line.find("\"ok\":true") == std::string::npos) return std::nullopt;
    std::vector<double> rtts;
    std::smatch m;
    static const std::regex list(R"re("rttsMs":\[([^\]]*)\])re");
    if (std::regex_search(line, m, list)) {
      std::istringstream in(m[1].str());
      for (std::string v; std::getline(in, v, ',');) rtts.push_back(std::stod(v));
    }
    return rtts;
  }
};

void SyncToDirect(benchmark::State& state) {
  World w;
  Peer a;
  std::vector<Peer> bs;
  if (!w.punchers(state, 0, a, bs)) return;
  const std::string aId = peerIdOf(a.address);
  std::vector<double> halfRtts;
  int i = 0;
  for (auto _ : state) {
    Peer& b = bs[i % kPeers];
    auto rtts = w.dialThroughRelay(b, aId);
    if (!rtts || !awaitDirect(a, peerIdOf(b.address))) {
      state.SkipWithError("the relayed dial or the punch failed");
      return;
    }
    auto sync = lastStamp(w.log("a"), "Dcutr initiator has sent a Sync message.");
    auto direct = lastStamp(w.log("a"), "Dcutr initiator has directly connected");
    if (!sync || !direct) {
      state.SkipWithError("no Sync or direct-connection record on A");
      return;
    }
    state.SetIterationTime((*direct - *sync) / 1000.0);
    if (!rtts->empty()) halfRtts.push_back(mean(*rtts) / 2);
    ++i;
  }

  // The direct dial between the same hosts, both NATs opened: a listener on
  // A's host, a fresh dialler from each B host.
  Peer direct = w.start("a",
                        {RAVO_TEST_PEER, "--listen",
                         "/ip4/" + w.t->address("a") + "/tcp/" + std::to_string(kDirectPort)},
                        "a-direct");
  w.t->forward("a", kDirectPort);
  const std::string target = "/ip4/" + w.t->publicAddress("a") + "/tcp/" +
                             std::to_string(kDirectPort) + "/p2p/" + peerIdOf(direct.address);
  std::vector<double> dials;
  for (int k = 1; k <= kPeers; ++k) {
    const std::string host = "b" + std::to_string(k);
    w.t->forward(host, kDirectPort);
    const std::string label = host + "-dial";
    Child& c = w.t->start(host, label,
                          {"env", "RAVO_TEST_PEER_LOG=DEBUG", RAVO_TEST_PEER, "--dial", target});
    c.wait(60s);
    auto from = lastStamp(w.log(label), "Dialing peer");
    auto to = lastStamp(w.log(label), "Dial successful");
    if (from && to) dials.push_back(*to - *from);
  }
  const double dialMs = mean(dials), halfRttMs = mean(halfRtts);
  state.counters["direct_dial_ms"] = dialMs;
  state.counters["rtt_half_ms"] = halfRttMs;
  state.counters["goal_ms"] = 2 * dialMs + halfRttMs;
}
BENCHMARK(SyncToDirect)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(kPeers);

// The delayed topology of HolePunching.DelayedLinksStillDialTogether, 50 ms
// on A's and every B's access link, so that a round trip between them takes
// 200 ms more. Each iteration's time is how far apart the exchange's two
// dials start: A's after its Sync (it waits half its measured round trip)
// and B's on that Sync's arrival, from the two peers' records; goal: 25 ms.
void DelayedLinksDialSkew(benchmark::State& state) {
  World w;
  w.logLevel = "TRACE";
  Peer a;
  std::vector<Peer> bs;
  if (!w.punchers(state, 50, a, bs)) return;
  const std::string aId = peerIdOf(a.address);
  int i = 0;
  for (auto _ : state) {
    const std::string host = "b" + std::to_string(i % kPeers + 1);
    Peer& b = bs[i % kPeers];
    if (!w.dialThroughRelay(b, aId) || !awaitDirect(a, peerIdOf(b.address))) {
      state.SkipWithError("the relayed dial or the punch failed");
      return;
    }
    auto fromA = stampAfterLast(w.log("a"), "Dcutr initiator has sent a Sync message.",
                                "Dialing remote peer");
    auto fromB = stampAfterLast(w.log(host), "Dcutr receiver has received a Sync message.",
                                "Dialing remote peer");
    if (!fromA || !fromB) {
      state.SkipWithError("no dial record after the Sync on A or B");
      return;
    }
    state.SetIterationTime(std::abs(*fromA - *fromB) / 1000.0);
    ++i;
  }
  state.counters["goal_ms"] = 25;
}
BENCHMARK(DelayedLinksDialSkew)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(kPeers);

void JoinedToDirect(benchmark::State& state) {
  World w;
  if (!w.make(true)) {
    state.SkipWithError((w.skip.empty() ? w.failure : w.skip).c_str());
    return;
  }
  std::string statics;
  for (const auto& s : w.servers) statics += "\"" + s + "\",";
  statics += "\"" + w.relay.address + "\"";
  const std::string config = "{\"listenAddress\":\"" + w.t->address("a") +
                             "\",\"tcpPort\":" + std::to_string(kPort) +
                             ",\"nat\":\"none\",\"isRelayClient\":true,\"relay\":false,"
                             "\"staticnodes\":[" +
                             statics + "],\"logLevel\":\"Warn\"}";
  Peer a = w.start("a", {RAVO_APP_PEER, config});
  std::vector<Peer> cs = w.others(a, true);
  if (cs.empty()) {
    state.SkipWithError(w.failure.c_str());
    return;
  }
  const std::string aId = peerIdOf(a.address);
  std::vector<double> exchanges;
  int i = 0;
  for (auto _ : state) {
    Peer& c = cs[i % kPeers];
    const std::string cId = peerIdOf(c.address);
    if (!w.dialThroughRelay(c, aId)) {
      state.SkipWithError("the relayed dial failed");
      return;
    }
    std::string joined;
    for (std::string line; (line = a.await("\"event\":\"joined\"", 30s)) != "";)
      if (line.find(cId) != std::string::npos) {
        joined = line;
        break;
      }
    std::smatch m;
    static const std::regex at(R"re("atMs":(\d+))re");
    if (joined.find("\"relayed\":true") == std::string::npos || !std::regex_search(joined, m, at) ||
        !awaitDirect(a, cId)) {
      state.SkipWithError("no relayed Joined for C, or no punch");
      return;
    }
    auto connect = lastStamp(w.log("a"), "Dcutr initiator has sent a Connect message.");
    auto direct = lastStamp(w.log("a"), "Dcutr initiator has directly connected");
    if (!connect || !direct) {
      state.SkipWithError("no exchange records on A");
      return;
    }
    state.SetIterationTime((*direct - std::stod(m[1])) / 1000.0);
    exchanges.push_back(*direct - *connect);
    ++i;
  }
  const double exchangeMs = mean(exchanges);
  state.counters["start_sync_ms"] = exchangeMs;
  state.counters["goal_ms"] = 1.2 * exchangeMs + 500;
}
BENCHMARK(JoinedToDirect)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(kPeers);

}  // namespace
}  // namespace ravo::netns
