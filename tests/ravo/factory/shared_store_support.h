// The fixture of the tests of both archives on one store: a relaying node
// made by the application with the build's protocols on a store URL, with or
// without the legacy store, and each archive's whole history.
#pragma once

#include <string>
#include <vector>

#include "ravo/factory/app_fixture.h"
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
