// The fixture of the tests of both archives on one store: a relaying node
// made by the application with the build's protocols on a store URL, with or
// without the legacy store, each archive's whole history, and starts on one
// store in turn.
#pragma once

#include <gmock/gmock.h>

#include <functional>
#include <string>
#include <vector>

#include "ravo/factory/app_fixture.h"
#include "ravo/node/api/relay_api.h"
#include "ravo/ravo_core/time.h"

namespace ravo::testing {

class SharedStoreTest : public AppTest {
 protected:
  static inline const PubsubTopic Topic = "/ravo/2/rs/0/0";

  AppEnv env() {
    AppEnv e = appEnv();
    auto real = defaultNodeEnv();
    e.node.factories = real.factories;
    e.node.sizedFactories = real.sizedFactories;
    return e;
  }
  Rc<Ravo> storeNode(const std::string& ip, const std::string& url, bool legacy) {
    auto c = conf(ip);
    c->relay = true;
    StoreServiceConf store;
    store.dbMigration = true;
    store.dbURl = url;
    store.supportV2 = legacy;
    store.maxNumDbConnections = 50;  // the conf builder's default
    c->storeServiceConf = some(store);
    auto made = create(c, env());
    EXPECT_TRUE(made.isOk()) << made.error();
    return made.isOk() ? made.value() : nullptr;
  }
  static RavoMessage msg(uint8_t n) {
    RavoMessage m;
    m.contentTopic = "/app/1/chat/proto";
    m.payload = {n};
    m.timestamp = getNowInNanosecondTime() + n;
    return m;
  }
  static std::vector<RavoMessage> current(RavoNode& node) {
    ArchiveQuery q;
    q.includeData = true;
    auto page = waitFor(node.ravoArchive->findMessages(q));
    EXPECT_TRUE(page.isOk());
    return page.isOk() ? page.value().messages : std::vector<RavoMessage>{};
  }
  // Orders of starts on one store, each with the legacy store or without it.
  struct StartOrder {
    const char* name;
    std::vector<bool> withLegacy;  // one a start
  };
  static std::vector<StartOrder> startOrders() {
    return {{"store, then both", {false, true}},
            {"both, then store", {true, false}},
            {"both, then both", {true, true}},
            {"both, store alone, both again", {true, false, true}},
            {"store, both, store, both", {false, true, false, true}}};
  }
  // Starts a node on `url` once for each of `withLegacy`: each comes up; what
  // every earlier start stored answers through each archive it runs; each
  // stores one relayed message (with both, the legacy archive stores it for
  // both) and one that reaches the archive alone, as synchronisation delivers
  // it. `between(stored, withLegacy)` looks at the store after each stop. A
  // start that fails ends the order.
  void startInTurn(const std::string& url, const std::vector<bool>& withLegacy,
                   const std::function<void(size_t, bool)>& between) {
    std::vector<RavoMessage> stored;
    uint8_t next = 1;
    for (size_t start = 0; start < withLegacy.size(); ++start) {
      const bool both = withLegacy[start];
      SCOPED_TRACE("start " + std::to_string(start + 1) + (both ? ", both" : ", store alone"));
      auto app = storeNode("127.0.0.77", url, both);
      ASSERT_TRUE(app);
      RavoNode& node = *app->node;
      EXPECT_THAT(current(node), ::testing::ElementsAreArray(stored));
      if (both) EXPECT_THAT(legacy(node), ::testing::ElementsAreArray(stored));
      auto handler =
          makeTopicHandler(node, [](PubsubTopic, RavoMessage) -> Future<void> { co_return; });
      stored.push_back(msg(next++));
      waitFor(handler(Topic, stored.back()));
      stored.push_back(msg(next++));
      auto ingress = waitFor(node.ravoArchive->syncMessageIngress(
          computeMessageHash(Topic, stored.back()), Topic, stored.back()));
      ASSERT_TRUE(ingress.isOk()) << ingress.error();
      EXPECT_THAT(current(node), ::testing::ElementsAreArray(stored));
      if (both) EXPECT_THAT(legacy(node), ::testing::ElementsAreArray(stored));
      waitFor(stop(app));
      waitFor(close(app));
      apps.clear();
      between(stored.size(), both);
    }
  }
  static std::vector<RavoMessage> legacy(RavoNode& node) {
    legacy_archive::ArchiveQuery q;
    q.pageSize = 100;
    q.direction = PagingDirection::FORWARD;
    auto page = waitFor(node.ravoLegacyArchive->findMessagesV2(q));
    EXPECT_TRUE(page.isOk());
    return page.isOk() ? page.value().messages : std::vector<RavoMessage>{};
  }
};

}  // namespace ravo::testing
