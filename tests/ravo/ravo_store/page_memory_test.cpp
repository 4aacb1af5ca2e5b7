// Store pages of large messages, over TCP, Noise and yamux: a store node whose
// SQLite archive holds messages of 1,000,000 bytes (or 7,500,000) under a
// largest message of 1024 KiB (or 8192 KiB), and a reader on another address
// (or sixteen keys on four addresses at once) that asks pages of 100 of
// either store one after another, reading each as it arrives and keeping
// none of it. A page stops once its rows reach the store's page bound and
// answers the rest with a cursor, from which the next query goes on; the
// node builds and writes a page within the room it charges for it, so that
// it holds about two shares of its reply room an address at any moment, and
// keeps no more after the readers have gone. A page of 100 messages of
// 1 MB made it hold several copies of the page at once (the reader's rows,
// the response and its encoding side by side, and the length-prefixed
// write): 219 to 281 MiB more than at its start with one reader, 378 MiB with
// the legacy store's, 220 MiB with sixteen, and 509 MiB for a page of 7.5 MB
// messages. A message stored as the relay stores it and asked for at once
// is in the answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

#include "libp2p/utils/heap_support.h"
#include "ravo/common/hostile_peers.h"
#include "ravo/common/reply_budget.h"
#include "ravo/node/api/store_api.h"
#include "ravo/node/node_fixture.h"
#include "ravo/ravo_store/protocol.h"
#include "ravo/ravo_store_legacy/protocol.h"
#include "store_queries.h"

namespace ravo::testing {
namespace {

constexpr int64_t MiB = 1024 * 1024;
// More pages than any cut of the archives below can take.
constexpr size_t MostPages = 400;

struct Case {
  const char* id;
  std::string_view codec;
  int64_t maxMessageSize;
  size_t payloadSize;
  size_t archived;
  // The readers: this many keys on each of this many addresses, all reading
  // at once.
  size_t addresses = 1;
  size_t keys = 1;
};

struct Pages {
  size_t pages = 0;
  size_t messages = 0;
  int64_t messageBytes = 0;
  int64_t largestFrame = 0;
  bool failed = false;
};

// Every page of the store of `codec` read by `reader`, one after another,
// each query going on from the cursor of the page before.
Future<void> readAll(Rc<Switch> reader, Rc<Switch> node, std::string_view codec, Pages& all) {
  Opt<Bytes> cursor;
  while (all.pages < MostPages) {
    auto stream = co_await reader->dial(node->peerInfo->peerId, node->peerInfo->listenAddrs,
                                        std::string(codec));
    co_await stream->writeLp(queryFrom(codec, cursor));
    auto reading = readPage(stream, codec);
    co_await awaitFinished(reading);
    co_await stream->close();
    // 200 "OK"; the legacy store's error code NONE.
    if (!reading.completed() || reading.value().status != (codec == RavoStoreCodec ? 200u : 0u)) {
      all.failed = true;
      co_return;
    }
    const PageRead& page = reading.value();
    ++all.pages;
    all.messages += page.messages;
    all.messageBytes += page.messageBytes;
    all.largestFrame = std::max(all.largestFrame, page.frameBytes);
    if (page.cursor.isErr()) co_return;
    cursor = page.cursor;
  }
}

class PageMemory : public NodeTest, public ::testing::WithParamInterface<Case> {
 protected:
  TestNode* server = nullptr;
  HostilePeers hostiles;
  std::vector<Rc<Switch>> readers;

  void SetUp() override {
    const Case& c = GetParam();
    archiveBackend = ArchiveBackend::Sqlite;
    server = &makeNode("store", "127.0.0.2");
    server->node->factories.store = storeFactory(c.maxMessageSize);
    server->node->factories.legacyStore = legacy_store::legacyStoreFactory(c.maxMessageSize);
    ASSERT_TRUE(mountArchive(*server->node, archiveDriver("store"), nullptr).isOk());
    ASSERT_TRUE(mountLegacyArchive(*server->node, legacyDriver("store")).isOk());
    // Only the store under test holds the messages: the other's archive
    // would double what the test writes to the disk.
    for (size_t i = 0; i < c.archived; ++i) waitFor(archive(message(i)));
    waitFor(mountStore(server->node, {}));
    waitFor(mountLegacyStore(server->node, {}));
    waitFor(start(server->node));
    hostiles.node = server->node->sw;
    for (size_t a = 0; a < c.addresses; ++a)
      for (size_t k = 0; k < c.keys; ++k) {
        const std::string host = "127.0.0." + std::to_string(5 + a);
        readers.push_back(hostiles.add("reader " + std::to_string(k) + " " + host, host));
      }
  }

  void TearDown() override {
    hostiles.stop();
    NodeTest::TearDown();
  }

  // The `i`th message, stamped now.
  RavoMessage message(size_t i) const {
    RavoMessage m;
    m.contentTopic = "/app/1/large/proto";
    m.timestamp = getNowInNanosecondTime();
    m.payload.assign(GetParam().payloadSize, static_cast<uint8_t>(i));
    return m;
  }

  // Stored as the relay stores it, in the archive of the store under test.
  Future<void> archive(RavoMessage m) {
    if (GetParam().codec == RavoStoreCodec)
      return server->node->ravoArchive->handleMessage(Topic, m);
    return server->node->ravoLegacyArchive->handleMessage(Topic, m);
  }
};

TEST_P(PageMemory, TheNodeBuildsEachPageWithinItsRoom) {
  const Case& c = GetParam();
  ReplyBudget& budget = *server->node->replyBudget;
  // Published and asked for at once: the last page holds it.
  waitFor(archive(message(c.archived)));
  const size_t stored = c.archived + 1;
  std::vector<Pages> all(readers.size());
  int64_t peak = 0, after = 0;
  {
    PeakMemory memory;
    std::vector<Future<void>> reading;
    for (size_t r = 0; r < readers.size(); ++r)
      reading.push_back(readAll(readers[r], server->node->sw, c.codec, all[r]));
    for (auto& r : reading) pollFor(baseOf(r));
    peak = memory.above();
    // The pages' room is given back once their writes are done; what the
    // node keeps then is what it holds after the readers have gone.
    EXPECT_TRUE(eventually([&] { return budget.held() == 0; }));
    after = memory.now();
  }
  std::cout << "[ figures  ] " << c.id << ": " << readers.size() << " readers on " << c.addresses
            << " addresses, each " << all[0].messages << " messages of " << c.payloadSize
            << " B in " << all[0].pages << " pages (the largest " << all[0].largestFrame / 1024
            << " KiB); the node held " << peak / MiB << " MiB more at most, " << after / MiB
            << " MiB more after\n";
  for (const Pages& read : all) {
    ASSERT_FALSE(read.failed);
    EXPECT_EQ(read.messages, stored);
    EXPECT_GE(read.messageBytes, static_cast<int64_t>(stored * c.payloadSize));
  }
  // Each address has one query built at a time (its turns), and its pages
  // are held only within its room: about two shares an address leave room
  // for the pages' rows, which each reader's thread may keep of the page it
  // built last, and the node's own buffers beside. What the allocator keeps
  // of them once they are gone is no more.
  const int64_t most = 2 * static_cast<int64_t>(c.addresses + 1) * ReplyBytesPerAddress;
  EXPECT_LE(peak, most);
  EXPECT_LE(after, most);
}

const Case Cases[] = {
    {"Store", RavoStoreCodec, 1024 * 1024, 1'000'000, 100},
    {"LegacyStore", legacy_store::RavoLegacyStoreCodec, 1024 * 1024, 1'000'000, 100},
    {"StoreOfLargestMessages", RavoStoreCodec, 8192 * 1024, 7'500'000, 30},
    {"SixteenKeysOnFourAddresses", RavoStoreCodec, 1024 * 1024, 1'000'000, 100, 4, 4},
};

INSTANTIATE_TEST_SUITE_P(Pages, PageMemory, ::testing::ValuesIn(Cases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.id);
                         });

}  // namespace
}  // namespace ravo::testing
