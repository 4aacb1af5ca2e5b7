// ravo_discv5_peer: our side of the discovery interop suite, one discovery
// protocol of ours on a UDP socket. It has the command line and output of
// discv5_peer.mjs (see README.md here):
//
//   --bind IP:PORT        the socket, also announced in the record
//   --protocol-id ID      six characters in every packet header (default ours)
//   --bootstrap ENR       a bootstrap record in its "enr:" text form; repeatable
//
// It prints its record's "enr:" text as its first stdout line, then answers
// each stdin line with one JSON line, {"ok":true,...} or
// {"ok":false,"error":TEXT}:
//
//   add ENR               the record into the table: "added"
//   ping ENR              "enrSeq" (decimal text), "ip", "port" of the PONG
//   findnode ENR D[,D]…   one FINDNODE at those distances: "records"
//   lookup [NODEID]       a lookup toward that id (hex), else a random one:
//                         "records" of every node it met
//   table                 "records" in the routing table
//   decode ENR            "record", read from the text form
//
// A record in an answer is {"enr","nodeId" (hex),"seq" (decimal text),"ip",
// "udp"} (the last two null when absent). At the end of stdin it closes the
// protocol and exits 0.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "discovery/eth/p2p/discoveryv5/protocol.h"
#include "dravent/dravent.h"
#include "libp2p/crypto/rng.h"
#include "tests/interop/peer_support.h"

namespace ravo {
namespace {

using discv5::Protocol;
using interop::jsonLine;
using interop::printLine;

constexpr const char* Usage =
    "usage: ravo_discv5_peer --bind IP:PORT [--protocol-id ID] [--bootstrap ENR]...\n";

using interop::PeerFailure;

struct Options {
  IpAddress ip;
  uint16_t port = 0;
  ProtocolId protocolId = ravo::protocolId;
  std::vector<Record> bootstrap;
};

uint64_t parseNumber(const std::string& text, uint64_t max, const std::string& what) {
  char* end = nullptr;
  unsigned long long n = std::strtoull(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || n > max) throw PeerFailure("invalid " + what + ": " + text);
  return n;
}

Record parseRecord(const std::string& text) {
  auto r = Record::fromURI(text);
  if (r.isErr()) throw PeerFailure("invalid record " + text + ": " + r.error());
  return std::move(r.value());
}

Options parseArgs(int argc, char** argv) {
  Options o;
  bool bound = false;
  interop::ArgReader args(argc, argv);
  auto value = [&](int& i) { return args.value(i); };
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--bind") {
      std::string v = value(i);
      auto colon = v.rfind(':');
      if (colon == std::string::npos) throw PeerFailure("--bind needs IP:PORT");
      try {
        o.ip = parseIpAddress(v.substr(0, colon));
      } catch (const CatchableError& e) {
        throw PeerFailure("invalid --bind address " + v + ": " + e.what());
      }
      o.port = static_cast<uint16_t>(parseNumber(v.substr(colon + 1), 65535, "port"));
      bound = true;
    } else if (a == "--protocol-id") {
      std::string v = value(i);
      if (v.size() != o.protocolId.size()) throw PeerFailure("--protocol-id needs 6 characters");
      std::copy(v.begin(), v.end(), o.protocolId.begin());
    } else if (a == "--bootstrap") {
      o.bootstrap.push_back(parseRecord(value(i)));
    } else {
      throw PeerFailure("unknown argument " + a);
    }
  }
  if (!bound) throw PeerFailure("--bind is required");
  return o;
}

void writeRecord(JsonWriter& w, const Record& r) {
  Rc<Node> n = Node::fromRecord(r);
  auto id = toBytesBE(n->id);
  w.beginObject();
  w.writeMember("enr", toURI(r));
  w.writeMember("nodeId", toHex(ByteView(id)));
  w.writeMember("seq", std::to_string(r.seqNum));
  w.writeName("ip");
  if (n->address)
    w.writeValue(toString(n->address->ip));
  else
    w.writeValue(static_cast<const char*>(nullptr));
  w.writeName("udp");
  if (auto udp = r.tryGet<uint16_t>("udp"))
    w.writeValue(*udp);
  else
    w.writeValue(static_cast<const char*>(nullptr));
  w.endObject();
}

std::string recordsLine(const std::vector<Rc<Node>>& nodes) {
  return jsonLine([&](JsonWriter& w) {
    w.writeMember("ok", true);
    w.writeName("records");
    w.beginArray();
    for (const auto& n : nodes) writeRecord(w, n->record);
    w.endArray();
  });
}

std::vector<uint16_t> parseDistances(const std::string& text) {
  std::vector<uint16_t> out;
  size_t start = 0;
  for (;;) {
    auto comma = text.find(',', start);
    out.push_back(
        static_cast<uint16_t>(parseNumber(text.substr(start, comma - start), 256, "distance")));
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    auto end = line.find(' ', i);
    if (end == std::string::npos) end = line.size();
    if (end > i) out.push_back(line.substr(i, end - i));
    i = end + 1;
  }
  return out;
}

// One command's answer line.
Future<std::string> answer(Rc<Protocol> p, std::vector<std::string> w) {
  const std::string& command = w.front();
  auto arity = [&](size_t n) {
    if (w.size() != n + 1)
      throw PeerFailure(command + " needs " + std::to_string(n) + " arguments");
  };
  if (command == "add") {
    arity(1);
    bool added = p->addNode(parseRecord(w[1]));
    co_return jsonLine([&](JsonWriter& j) {
      j.writeMember("ok", true);
      j.writeMember("added", added);
    });
  }
  if (command == "ping") {
    arity(1);
    auto pong = co_await p->ping(Node::fromRecord(parseRecord(w[1])));
    if (pong.isErr()) throw PeerFailure(pong.error());
    co_return jsonLine([&](JsonWriter& j) {
      j.writeMember("ok", true);
      j.writeMember("enrSeq", std::to_string(pong.value().enrSeq));
      j.writeMember("ip", toString(pong.value().ip));
      j.writeMember("port", pong.value().port);
    });
  }
  if (command == "findnode") {
    arity(2);
    auto nodes = co_await p->findNode(Node::fromRecord(parseRecord(w[1])), parseDistances(w[2]));
    if (nodes.isErr()) throw PeerFailure(nodes.error());
    co_return recordsLine(nodes.value());
  }
  if (command == "lookup") {
    if (w.size() > 2) throw PeerFailure("lookup needs at most 1 argument");
    if (w.size() == 1) co_return recordsLine(co_await p->queryRandom());
    NodeIdBytes target;
    try {
      hexToByteArrayStrict(w[1], target);
    } catch (const ValueError& e) {
      throw PeerFailure(std::string("bad node id: ") + e.what());
    }
    co_return recordsLine(co_await p->query(nodeIdFromBytesBE(target), discv5::QueryRandomK));
  }
  if (command == "table") {
    arity(0);
    std::vector<Rc<Node>> nodes;
    for (const auto& b : p->routingTable.buckets())
      nodes.insert(nodes.end(), b.nodes.begin(), b.nodes.end());
    co_return recordsLine(nodes);
  }
  if (command == "decode") {
    arity(1);
    Record r = parseRecord(w[1]);
    co_return jsonLine([&](JsonWriter& j) {
      j.writeMember("ok", true);
      j.writeName("record");
      writeRecord(j, r);
    });
  }
  throw PeerFailure("unknown command " + command);
}

// Answers one line: a failed command answers with its failure.
Future<void> answerLine(Rc<Protocol> p, std::string line) {
  auto w = words(line);
  if (w.empty()) co_return;
  std::string out;
  try {
    out = co_await answer(p, std::move(w));
  } catch (const CatchableError& e) {
    out = jsonLine([&](JsonWriter& j) {
      j.writeMember("ok", false);
      j.writeMember("error", std::string(e.what()));
    });
  }
  printLine(out);
}

int run(const Options& o) {
  auto drbg = newRng();
  if (drbg.isErr()) throw PeerFailure("no entropy source");
  SkRngFill rng = [g = drbg.value()](std::span<uint8_t> out) { g->generate(out); };
  EthPrivateKey key = EthKeyPair::random(rng).seckey;
  discv5::DiscoveryConfig config = discv5::defaultDiscoveryConfig;
  config.protocolId = o.protocolId;
  // The runner bounds each answer itself. The node's own few seconds for a
  // challenge or a reply would let a peer slowed by a loaded machine fail a
  // scenario that checks no timing.
  config.handshakeTimeout = seconds(20);
  config.responseTimeout = seconds(20);
  auto p = Protocol::newProtocol(key, o.ip, std::nullopt, o.port, {}, o.bootstrap, std::nullopt,
                                 o.port, o.ip, false, false, config, rng);
  p->open();
  // Without bootstrap records every request is the runner's. The node's own
  // revalidation would ping the node a scenario has just added while the
  // scripted ping still waits for its challenge, and a JavaScript peer slowed
  // then by a loaded machine challenged both packets and answered neither
  // handshake. A lookup scenario needs the loops' first refresh toward its
  // bootstrap node.
  if (!o.bootstrap.empty()) p->start();
  printLine(toURI(p->localNode->record));

  interop::serveStdinLines([p](std::string line) { return answerLine(p, std::move(line)); });
  waitFor(p->closeWait());
  return 0;
}

}  // namespace
}  // namespace ravo

int main(int argc, char** argv) {
  return ravo::interop::peerMain(argc, argv, ravo::Usage, ravo::parseArgs, ravo::run);
}
