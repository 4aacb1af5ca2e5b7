// ravo_light_peer: our side of the light-protocol interop scenarios
// (run_light.py), a switch of ours on 127.0.0.1 with TCP, Noise and yamux as
// the node builds it. Every mode prints {"event":"ready","addr":FULL_P2P_ADDR,
// "peerId":…} first; messages in its lines are in protobufjs's object form, as
// light_peer.mjs prints them (bytes in base64, 64-bit numbers as decimal texts).
//
//   --store N --forward-limit F --backward-limit B
//       serves the store query protocol from a SQLite archive of N messages
//       (written through the driver), prints {"event":"pages","forward":[…],
//       "backward":[…]}: the pages of the whole archive in each direction as
//       the archive itself answers them with those page sizes, and serves
//       until stdin closes.
//   --query ADDR
//       asks the store query service at ADDR once with the client, prints
//       {"event":"response","request":…,"response":…} (or {"event":"error",
//       "error":…}) and exits.
//   --legacy-store N --page-size P
//       serves the legacy store protocol from a legacy SQLite archive of N
//       messages, prints {"event":"pages","forward":[…],"backward":[…]}: the
//       pages of size P our legacy client gets from that service, from a
//       second switch of ours, each {"messages":[…],"cursor":PagingIndexRPC}
//       (no cursor on the last); and serves until stdin closes.
//   --legacy-query ADDR [--max-message-size M]
//       asks the legacy store service at ADDR once with the legacy client,
//       whose replies are bounded by a maximum message size of M (default
//       150 KiB), prints {"event":"response","response":{"messages",
//       ["cursor"]}}, {"event":"error","error":TEXT} for a history error, or
//       {"event":"raised","error":TEXT} when the query raised, and exits.
//
// With RAVO_TEST_PEER_LOG set to a level, log records go to stderr.
#include <string>
#include <vector>

#include "dravent/dravent.h"
#include "foundation/json_serialization/writer.h"
#include "libp2p/crypto/rng.h"
#include "ravo/common/base64.h"
#include "ravo/node/api/store_api.h"
#include "ravo/node/peer_manager/peer_manager.h"
#include "ravo/node/ravo_switch.h"
#include "ravo/ravo_archive/archive.h"
#include "ravo/ravo_archive/driver/builder.h"
#include "ravo/ravo_archive_legacy/archive.h"
#include "ravo/ravo_archive_legacy/driver.h"
#include "ravo/ravo_core/message/digest.h"
#include "ravo/ravo_store/client.h"
#include "ravo/ravo_store/protocol.h"
#include "ravo/ravo_store_legacy/client.h"
#include "ravo/ravo_store_legacy/protocol.h"
#include "tests/interop/peer_support.h"
#include "tests/ravo/common/databases/temp_dir.h"
#include "tests/ravo/common/loopback_node.h"

namespace ravo {
namespace {

constexpr const char* Usage =
    "usage: ravo_light_peer --store N --forward-limit F --backward-limit B\n"
    "       ravo_light_peer --query MULTIADDR\n"
    "       ravo_light_peer --legacy-store N --page-size P\n"
    "       ravo_light_peer --legacy-query MULTIADDR [--max-message-size M]\n";
constexpr const char* ShardTopic = "/ravo/2/rs/1/0";
constexpr uint64_t MaxMessageSize = 150 * 1024;

using interop::jsonLine;
using interop::PeerFailure;
using interop::printLine;

struct Options {
  int store = 0;
  uint64_t forwardLimit = 0, backwardLimit = 0;
  std::string query;
  int legacyStore = 0;
  uint64_t pageSize = 0;
  std::string legacyQuery;
  int64_t maxMessageSize = MaxMessageSize;
};

Options parseArgs(int argc, char** argv) {
  Options o;
  interop::ArgReader args(argc, argv);
  auto value = [&](int& i) { return args.value(i); };
  auto count = [&](int& i) { return args.count(i); };
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--store")
      o.store = count(i);
    else if (a == "--forward-limit")
      o.forwardLimit = static_cast<uint64_t>(count(i));
    else if (a == "--backward-limit")
      o.backwardLimit = static_cast<uint64_t>(count(i));
    else if (a == "--query")
      o.query = value(i);
    else if (a == "--legacy-store")
      o.legacyStore = count(i);
    else if (a == "--page-size")
      o.pageSize = static_cast<uint64_t>(count(i));
    else if (a == "--legacy-query")
      o.legacyQuery = value(i);
    else if (a == "--max-message-size")
      o.maxMessageSize = count(i);
    else
      throw PeerFailure("unknown argument " + a);
  }
  if (int(o.store > 0) + int(!o.query.empty()) + int(o.legacyStore > 0) +
          int(!o.legacyQuery.empty()) !=
      1)
    throw PeerFailure("give exactly one of --store, --query, --legacy-store and --legacy-query");
  if (o.legacyStore > 0 && o.pageSize == 0) throw PeerFailure("--legacy-store needs --page-size");
  if (o.store > 0 && (o.forwardLimit == 0 || o.backwardLimit == 0))
    throw PeerFailure("--store needs --forward-limit and --backward-limit");
  return o;
}

// ---- protobufjs's object form ----

std::string b64(ByteView bytes) {
  return base64::encode(bytes);
}

void writeMessage(JsonWriter& w, const RavoMessage& m) {
  w.beginObject();
  w.writeMember("payload", b64(m.payload));
  w.writeMember("contentTopic", m.contentTopic);
  w.writeMember("version", m.version);
  w.writeMember("timestamp", std::to_string(m.timestamp));
  w.writeMember("meta", b64(m.meta));
  w.writeMember("proof", b64(m.proof));
  w.writeMember("ephemeral", m.ephemeral);
  w.endObject();
}

void writeResponse(JsonWriter& w, const StoreQueryResponse& r) {
  w.beginObject();
  w.writeMember("requestId", r.requestId);
  w.writeMember("statusCode", r.statusCode);
  w.writeMember("statusDesc", r.statusDesc);
  w.writeName("messages");
  w.beginArray();
  for (const auto& kv : r.messages) {
    w.beginObject();
    w.writeMember("messageHash", b64(kv.messageHash.data));
    if (kv.message.isOk()) {
      w.writeName("message");
      writeMessage(w, kv.message.value());
    }
    if (kv.pubsubTopic.isOk()) w.writeMember("pubsubTopic", kv.pubsubTopic.value());
    w.endObject();
  }
  w.endArray();
  if (r.paginationCursor.isOk())
    w.writeMember("paginationCursor", b64(r.paginationCursor.value().data));
  w.endObject();
}

void writeRequest(JsonWriter& w, const StoreQueryRequest& r) {
  w.beginObject();
  w.writeMember("requestId", r.requestId);
  w.writeMember("includeData", r.includeData);
  if (r.pubsubTopic.isOk()) w.writeMember("pubsubTopic", r.pubsubTopic.value());
  w.writeMember("contentTopics", r.contentTopics);
  if (r.startTime.isOk()) w.writeMember("timeStart", std::to_string(r.startTime.value()));
  if (r.endTime.isOk()) w.writeMember("timeEnd", std::to_string(r.endTime.value()));
  w.writeName("messageHashes");
  w.beginArray();
  for (const auto& h : r.messageHashes) w.writeValue(b64(h.data));
  w.endArray();
  if (r.paginationCursor.isOk())
    w.writeMember("paginationCursor", b64(r.paginationCursor.value().data));
  w.writeMember("paginationForward", r.paginationForward == PagingDirection::FORWARD);
  if (r.paginationLimit.isOk())
    w.writeMember("paginationLimit", std::to_string(r.paginationLimit.value()));
  w.endObject();
}

// ---- the node's parts ----

using Peer = testing::LoopbackNode;

void printReady(const Peer& p) {
  std::string addr = interop::fullTcpAddress(*p.sw);
  printLine(jsonLine([&](JsonWriter& w) {
    w.writeMember("event", "ready");
    w.writeMember("addr", addr);
    w.writeMember("peerId", toString(p.sw->peerInfo->peerId));
  }));
}

// Varied messages over two hours: sizes, content topics, meta, versions and
// ephemeral flags differ, and some share a timestamp so that the hash orders
// them.
RavoMessage storedMessage(int i) {
  RavoMessage m;
  m.payload = Bytes(static_cast<size_t>(i % 7 == 0 ? 0 : 1 + (i * 37) % 900), uint8_t(i));
  m.contentTopic = i % 3 == 0 ? "/interop/1/odd/proto" : "/interop/1/even/proto";
  if (i % 4 == 0) m.meta = Bytes(static_cast<size_t>(1 + i % 64), uint8_t(255 - i));
  m.version = static_cast<uint32_t>(i % 5);
  m.timestamp = 1'700'000'000'000'000'000 + static_cast<int64_t>(i / 2) * 28'800'000'000;
  if (i % 11 == 0) m.proof = Bytes(16, uint8_t(i * 3));
  return m;
}

// The archive's own pages of everything, in one direction.
Future<std::vector<StoreQueryResponse>> archivePages(Rc<RavoArchive> archive, uint64_t limit,
                                                     PagingDirection direction) {
  std::vector<StoreQueryResponse> pages;
  StoreQueryRequest r;
  r.includeData = true;
  r.paginationLimit = ok(limit);
  r.paginationForward = direction;
  while (true) {
    auto page = toStoreResult(co_await archive->findMessages(toArchiveQuery(r)));
    if (page.isErr()) throw PeerFailure("archive query failed: " + toString(page.error()));
    pages.push_back(page.value());
    if (!page.value().paginationCursor.isOk()) break;
    r.paginationCursor = page.value().paginationCursor;
  }
  co_return pages;
}

Future<void> fill(Rc<ArchiveDriver> driver, int n) {
  for (int i = 0; i < n; ++i) {
    RavoMessage m = storedMessage(i);
    auto put = co_await driver->put(computeMessageHash(ShardTopic, m), ShardTopic, m);
    if (put.isErr()) throw PeerFailure("driver put failed: " + put.error());
  }
}

int serveStore(const Options& o) {
  testing::TempDir dir;
  auto made =
      waitFor(newArchiveDriver("sqlite://" + dir.file("archive.sqlite3"), false, true, 1, {}));
  if (made.isErr()) throw PeerFailure(made.error());
  Rc<ArchiveDriver> driver = made.value();
  waitFor(fill(driver, o.store));
  auto archive = RavoArchive::init(driver, messageValidator(), {}).value();

  Peer p = testing::makeLoopbackNode();
  StoreQueryRequestHandler handler = [archive](StoreQueryRequest r) -> Future<StoreQueryResult> {
    co_return toStoreResult(co_await archive->findMessages(toArchiveQuery(r)));
  };
  auto store = RavoStore::init(p.pm, p.rng, handler, {});
  p.sw->mount(store, protocolMatcher(std::string(RavoStoreCodec)));
  waitFor(p.sw->start());
  printReady(p);

  auto forward = waitFor(archivePages(archive, o.forwardLimit, PagingDirection::FORWARD));
  auto backward = waitFor(archivePages(archive, o.backwardLimit, PagingDirection::BACKWARD));
  printLine(jsonLine([&](JsonWriter& w) {
    w.writeMember("event", "pages");
    for (auto [name, pages] : {std::pair{"forward", &forward}, std::pair{"backward", &backward}}) {
      w.writeName(name);
      w.beginArray();
      for (const auto& page : *pages) writeResponse(w, page);
      w.endArray();
    }
  }));

  interop::waitForStdinEnd();
  waitFor(p.sw->stop());
  waitFor(p.pm->close());
  // The service holds the peer manager, which holds the switch.
  p.sw->ms->handlers.clear();
  waitFor(archive->stopWait());
  (void)waitFor(driver->close());
  return 0;
}

// The request of the --query mode: every field set, so that the other side's
// decoder shows each of them.
StoreQueryRequest fullRequest() {
  StoreQueryRequest r;
  r.requestId = "interop-1";
  r.includeData = true;
  r.pubsubTopic = ok(std::string(ShardTopic));
  r.contentTopics = {"/interop/1/odd/proto", "/interop/1/even/proto"};
  r.startTime = ok(int64_t(-5));
  r.endTime = ok(int64_t(1'700'000'000'000'000'000));
  RavoMessageHash h;
  for (size_t i = 0; i < h.data.size(); ++i) h.data[i] = static_cast<uint8_t>(i + 1);
  r.messageHashes = {h};
  r.paginationCursor = ok(h);
  r.paginationForward = PagingDirection::FORWARD;
  r.paginationLimit = ok(uint64_t(1) << 40);
  return r;
}

int queryOnce(const Options& o) {
  Peer p = testing::makeLoopbackNode();
  waitFor(p.sw->start());
  printReady(p);
  auto target = MultiAddress::init(o.query);
  if (target.isErr()) throw PeerFailure("bad address " + o.query);
  auto info = parsePeerInfo(target.value());
  if (info.isErr()) throw PeerFailure("bad peer address " + o.query + ": " + info.error());
  auto client = RavoStoreClient::init(p.pm, p.rng, MaxMessageSize);
  StoreQueryRequest r = fullRequest();
  auto answer = waitFor(client->query(r, info.value()));
  printLine(jsonLine([&](JsonWriter& w) {
    if (answer.isErr()) {
      w.writeMember("event", "error");
      w.writeMember("error", toString(answer.error()));
    } else {
      w.writeMember("event", "response");
      w.writeName("request");
      writeRequest(w, r);
      w.writeName("response");
      writeResponse(w, answer.value());
    }
  }));
  waitFor(p.sw->stop());
  waitFor(p.pm->close());
  return answer.isErr() ? 1 : 0;
}

// ---- the legacy store ----

Rc<RemotePeerInfo> peerInfoAt(const std::string& text) {
  auto target = MultiAddress::init(text);
  if (target.isErr()) throw PeerFailure("bad address " + text);
  auto info = parsePeerInfo(target.value());
  if (info.isErr()) throw PeerFailure("bad peer address " + text + ": " + info.error());
  return info.value();
}

// A page in the object form of the wire's records: the messages, and the
// cursor as a PagingIndexRPC.
void writeHistoryResponse(JsonWriter& w, const legacy_store::HistoryResponse& r) {
  w.beginObject();
  w.writeName("messages");
  w.beginArray();
  for (const auto& m : r.messages) writeMessage(w, m);
  w.endArray();
  if (r.cursor.isOk()) {
    const auto& c = r.cursor.value();
    w.writeName("cursor");
    w.beginObject();
    w.writeMember("digest", b64(c.digest));
    w.writeMember("receiverTime", std::to_string(c.storeTime));
    w.writeMember("senderTime", std::to_string(c.senderTime));
    w.writeMember("pubsubTopic", c.pubsubTopic);
    w.endObject();
  }
  w.endObject();
}

// Every page our legacy client gets from `peer`, in one direction.
Future<std::vector<legacy_store::HistoryResponse>> clientPages(
    Rc<legacy_store::RavoStoreClient> client, Rc<RemotePeerInfo> peer, uint64_t pageSize,
    PagingDirection direction) {
  std::vector<legacy_store::HistoryResponse> pages;
  legacy_store::HistoryQuery q;
  q.pageSize = pageSize;
  q.direction = direction;
  while (true) {
    auto page = co_await client->query(q, peer);
    if (page.isErr()) throw PeerFailure("legacy client query failed: " + toString(page.error()));
    pages.push_back(page.value());
    if (!page.value().cursor.isOk()) break;
    q.cursor = page.value().cursor;
  }
  co_return pages;
}

int serveLegacyStore(const Options& o) {
  testing::TempDir dir;
  auto made = waitFor(legacy_archive::newArchiveDriver(
      "sqlite://" + dir.file("legacy.sqlite3"), false, true, 1, {}));
  if (made.isErr()) throw PeerFailure(made.error());
  Rc<legacy_archive::ArchiveDriver> driver = made.value();
  for (int i = 0; i < o.legacyStore; ++i) {
    RavoMessage m = storedMessage(i);
    auto put = waitFor(driver->put(ShardTopic, m, legacy_archive::computeDigest(m),
                                   computeMessageHash(ShardTopic, m), m.timestamp));
    if (put.isErr()) throw PeerFailure("legacy driver put failed: " + put.error());
  }
  auto archive =
      legacy_archive::RavoArchive::init(driver, legacy_archive::messageValidator()).value();

  Peer p = testing::makeLoopbackNode();
  // The node's own handler: the cursor checked, then the archive asked.
  legacy_store::HistoryQueryHandler handler =
      [archive](legacy_store::HistoryQuery q) -> Future<legacy_store::HistoryResult> {
    if (q.cursor.isOk()) {
      auto checked = legacy_store::checkHistCursor(q.cursor.value());
      if (checked.isErr()) co_return err(checked.error());
    }
    co_return toHistoryResult(co_await archive->findMessagesV2(toArchiveQuery(q)));
  };
  auto store = legacy_store::RavoStore::init(p.pm, p.rng, handler, {});
  waitFor(store->start());
  p.sw->mount(store, protocolMatcher(std::string(legacy_store::RavoLegacyStoreCodec)));
  waitFor(p.sw->start());
  printReady(p);

  Peer asker = testing::makeLoopbackNode();
  waitFor(asker.sw->start());
  auto client = legacy_store::RavoStoreClient::init(asker.pm, asker.rng, MaxMessageSize);
  auto self = RemotePeerInfo::init(p.sw->peerInfo->peerId, p.sw->peerInfo->listenAddrs);
  auto forward = waitFor(clientPages(client, self, o.pageSize, PagingDirection::FORWARD));
  auto backward = waitFor(clientPages(client, self, o.pageSize, PagingDirection::BACKWARD));
  waitFor(asker.sw->stop());
  waitFor(asker.pm->close());
  printLine(jsonLine([&](JsonWriter& w) {
    w.writeMember("event", "pages");
    for (auto [name, pages] : {std::pair{"forward", &forward}, std::pair{"backward", &backward}}) {
      w.writeName(name);
      w.beginArray();
      for (const auto& page : *pages) writeHistoryResponse(w, page);
      w.endArray();
    }
  }));

  interop::waitForStdinEnd();
  waitFor(store->stop());
  waitFor(p.sw->stop());
  waitFor(p.pm->close());
  // The service holds the peer manager, which holds the switch.
  p.sw->ms->handlers.clear();
  waitFor(archive->close());
  return 0;
}

// The query of the --legacy-query mode: every field set, so that the other
// side's decoder shows each of them.
legacy_store::HistoryQuery fullHistoryQuery() {
  legacy_store::HistoryQuery q;
  q.requestId = "interop-legacy-1";
  q.pubsubTopic = ok(std::string(ShardTopic));
  q.contentTopics = {"/interop/1/odd/proto", "/interop/1/even/proto"};
  legacy_store::HistoryCursor c;
  c.pubsubTopic = ShardTopic;
  c.senderTime = 1'700'000'000'000'000'001;
  c.storeTime = 1'700'000'000'000'000'002;
  for (size_t i = 0; i < c.digest.size(); ++i) c.digest[i] = static_cast<uint8_t>(i + 1);
  q.cursor = ok(c);
  q.startTime = ok(int64_t(-5));
  q.endTime = ok(int64_t(1'700'000'000'000'000'000));
  q.pageSize = 7;
  q.direction = PagingDirection::FORWARD;
  return q;
}

int legacyQueryOnce(const Options& o) {
  Peer p = testing::makeLoopbackNode();
  waitFor(p.sw->start());
  printReady(p);
  auto client = legacy_store::RavoStoreClient::init(p.pm, p.rng, o.maxMessageSize);
  std::string line;
  try {
    auto answer = waitFor(client->query(fullHistoryQuery(), peerInfoAt(o.legacyQuery)));
    line = jsonLine([&](JsonWriter& w) {
      if (answer.isErr()) {
        w.writeMember("event", "error");
        w.writeMember("error", toString(answer.error()));
      } else {
        w.writeMember("event", "response");
        w.writeName("response");
        writeHistoryResponse(w, answer.value());
      }
    });
  } catch (const CatchableError& e) {
    line = jsonLine([&](JsonWriter& w) {
      w.writeMember("event", "raised");
      w.writeMember("error", std::string(e.what()));
    });
  }
  printLine(line);
  waitFor(p.sw->stop());
  waitFor(p.pm->close());
  return 0;
}

int run(const Options& o) {
  if (o.legacyStore > 0) return serveLegacyStore(o);
  if (!o.legacyQuery.empty()) return legacyQueryOnce(o);
  return o.store > 0 ? serveStore(o) : queryOnce(o);
}

}  // namespace
}  // namespace ravo

int main(int argc, char** argv) {
  return ravo::interop::peerMain(argc, argv, ravo::Usage, ravo::parseArgs, ravo::run);
}
