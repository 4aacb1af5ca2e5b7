// Store pages under every maximum message size the configuration accepts,
// over TCP, Noise and yamux: a store node whose archives (SQLite) hold
// messages of 200 KiB, and an honest client on another address asking both
// stores for all of them, page after page. Each page takes its room once its
// query has its turn, the page's bound whatever the maximum; the source
// account is charged what the page holds once built, not that room, so every
// page is answered, and what the account keeps for the client once its pages
// are written is only its streams. Charged a room reserved for a full page
// of the largest messages, 100 times the maximum, every query past a maximum
// of 245 KiB put the address past its share of the account and the muxer
// reset its streams, the query's among them.
#include <gtest/gtest.h>

#include <limits>

#include "libp2p/source_account.h"
#include "ravo/common/frame_limits.h"
#include "ravo/node/api/store_api.h"
#include "ravo/node/node_fixture.h"
#include "ravo/ravo_store/client.h"
#include "ravo/ravo_store/protocol.h"
#include "ravo/ravo_store_legacy/client.h"
#include "ravo/ravo_store_legacy/protocol.h"
#include "store_queries.h"

namespace ravo::testing {
namespace {

constexpr int64_t MiB = 1024 * 1024;
constexpr size_t PayloadSize = 200 * 1024;
constexpr size_t Archived = 30;
constexpr int Queries = 5;

class LargePages : public NodeTest {};

TEST_F(LargePages, EveryMaximumMessageSizeTheConfigurationAcceptsHasItsPagesAnswered) {
  struct Row {
    const char* name;
    int64_t maxMessageSize;
  } rows[] = {
      {"256 KiB", 256 * 1024},
      {"1 MiB", MiB},
      {"the largest", std::numeric_limits<int64_t>::max()},
  };
  archiveBackend = ArchiveBackend::Sqlite;
  int serverIp = 60;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string label = std::string("pages ") + row.name;
    TestNode& server = makeNode(label + " store", "127.0.0." + std::to_string(serverIp++));
    server->factories.store = storeFactory(row.maxMessageSize);
    server->factories.legacyStore = legacy_store::legacyStoreFactory(row.maxMessageSize);
    ASSERT_TRUE(mountArchive(*server.node, archiveDriver(label), nullptr).isOk());
    ASSERT_TRUE(mountLegacyArchive(*server.node, legacyDriver(label)).isOk());
    const auto now = getNowInNanosecondTime();
    for (size_t i = 0; i < Archived; ++i) {
      RavoMessage m;
      m.contentTopic = "/app/1/chat/proto";
      m.timestamp = now + static_cast<int64_t>(i);
      m.payload.assign(PayloadSize, static_cast<uint8_t>(i));
      waitFor(server->ravoArchive->handleMessage(Topic, m));
      waitFor(server->ravoLegacyArchive->handleMessage(Topic, m));
    }
    waitFor(mountStore(server.node, {}));
    waitFor(mountLegacyStore(server.node, {}));
    waitFor(start(server.node));
    TestNode& client = makeNode(label + " client", "127.0.0." + std::to_string(serverIp++));
    client->factories.storeClient = storeClientFactory(row.maxMessageSize);
    client->factories.legacyStoreClient =
        legacy_store::legacyStoreClientFactory(row.maxMessageSize);
    ASSERT_TRUE(mountStoreClient(*client.node).isOk());
    ASSERT_TRUE(mountLegacyStoreClient(*client.node).isOk());
    waitFor(start(client.node));
    auto info =
        RemotePeerInfo::init(server->sw->peerInfo->peerId, server->sw->peerInfo->listenAddrs);

    // Every page of each store, one after another, until the last.
    int current = 0, legacy = 0;
    size_t pages = 0;
    for (int q = 0; q < Queries; ++q) {
      StoreQueryRequest r;
      r.includeData = true;
      r.pubsubTopic = ok(Topic);
      r.paginationForward = PagingDirection::FORWARD;
      r.paginationLimit = ok(uint64_t{PageSize});
      size_t messages = 0;
      std::string failure;
      for (size_t p = 0; p < Archived && failure.empty(); ++p) {
        ++pages;
        auto page = waitFor(query(client.node, r, info));
        if (page.isErr() || page.value().statusCode != 200u || page.value().messages.empty() ||
            page.value().messages.back().message.value().payload.size() != PayloadSize) {
          failure = page.isOk() ? page.value().statusDesc : page.error();
          break;
        }
        messages += page.value().messages.size();
        r.paginationCursor = page.value().paginationCursor;
        if (r.paginationCursor.isErr()) break;
      }
      if (failure.empty() && messages == Archived)
        ++current;
      else
        ADD_FAILURE() << "query " << q << ": " << messages << " messages " << failure;
      legacy_store::HistoryQuery h;
      h.pubsubTopic = some(Topic);
      h.pageSize = PageSize;
      h.direction = PagingDirection::FORWARD;
      messages = 0;
      for (size_t p = 0; p < Archived && failure.empty(); ++p) {
        auto history = waitFor(query(client.node, h, info));
        if (history.isErr() || history.value().messages.empty()) {
          failure = history.isOk() ? "an empty page" : history.error();
          break;
        }
        messages += history.value().messages.size();
        h.cursor = history.value().cursor;
        if (h.cursor.isErr()) break;
      }
      if (failure.empty() && messages == Archived)
        ++legacy;
      else
        ADD_FAILURE() << "legacy query " << q << ": " << messages << " messages " << failure;
    }
    std::cout << "[ figures  ] maximum " << row.name << ": " << current << " of " << Queries
              << " queries of the store, " << legacy << " of " << Queries
              << " of the legacy store, each for " << Archived << " messages of "
              << PayloadSize / 1024 << " KiB in " << pages / Queries << " pages\n";
    EXPECT_EQ(current, Queries);
    EXPECT_EQ(legacy, Queries);
    // The pages' room is given back, and the account keeps no more for the
    // client than its streams.
    const std::string source = "/ip4/127.0.0." + std::to_string(serverIp - 1);
    EXPECT_TRUE(eventually([&] {
      return server->replyBudget->heldBy(source) == 0 &&
             server->sw->sourceAccount->of(source) < MiB;
    })) << server->sw->sourceAccount->of(source)
        << " bytes held for the client";
  }
}

}  // namespace
}  // namespace ravo::testing
