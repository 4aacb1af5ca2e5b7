/*
 * Covers the store service builder and the sync builder nested in it. The outer switch decides
 * first, then the database URL, then the nested build, whose own error is replaced by a general
 * text. Sync settings are made through the public storeSyncConf member, and a disabled sync leaves
 * an empty option in the store record.
 */
#include "ravo/factory/conf_builder/store_service_conf_builder.h"

#include <gtest/gtest.h>

namespace ravo {
namespace {

// The least that builds: the switch and a URL. The failure rows then break one part of it, or two
// to show which is reported.
StoreServiceConfBuilder enabledWithUrl() {
  auto b = StoreServiceConfBuilder::init();
  b.withEnabled(true);
  b.withDbUrl("sqlite://store.sqlite3");
  return b;
}

TEST(StoreServiceConfBuilder, DisabledBuildsNothingWhateverElseIsSet) {
  auto b = StoreServiceConfBuilder::init();
  b.storeSyncConf.withEnabled(true);  // no numbers: would fail if built
  auto r = b.build();
  // Success has to be asserted first: an error here would mean the nested builder ran although the
  // store is disabled.
  ASSERT_TRUE(r.isOk());
  EXPECT_TRUE(r.value().isErr());
  b.withEnabled(false);
  EXPECT_TRUE(b.build().value().isErr());
}

TEST(StoreServiceConfBuilder, FailuresInTheirOrder) {
  struct Case {
    const char* name;
    void (*change)(StoreServiceConfBuilder&);
    std::string error;
  } cases[] = {
      {"no url, sync incomplete",
       [](StoreServiceConfBuilder& b) {
         // Both URL and sync are faulty here, and the URL text is expected, so the nested build
         // must not be reported first.
         b.dbUrl = none();
         b.storeSyncConf.withEnabled(true);
       },
       "store.dbUrl is not specified"},
      {"empty url", [](StoreServiceConfBuilder& b) { b.withDbUrl(""); },
       "store.dbUrl is not specified"},
      {"sync without interval",
       [](StoreServiceConfBuilder& b) {
         // Range and jitter are given but no interval. The sync builder alone would name
         // store.intervalSec; through the store builder the caller sees the general text.
         b.storeSyncConf.withEnabled(true);
         b.storeSyncConf.withRangeSec(3600);
         b.storeSyncConf.withRelayJitterSec(20);
       },
       "Store Sync Conf failed to build"},
  };
  for (const auto& c : cases) {
    auto b = enabledWithUrl();
    c.change(b);
    auto r = b.build();
    ASSERT_TRUE(r.isErr()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
}

TEST(StoreServiceConfBuilder, UnsetSettingsTakeTheirDefaults) {
  auto b = StoreServiceConfBuilder::init();
  b.withEnabled(true);
  b.withDbUrl("  ");  // only emptiness is tested
  auto conf = b.build().value().value();
  // Blank but non-empty text passes the URL check and is carried untrimmed. Migration defaults to
  // true, the other flags to false, and sync is none() because its switch was not touched.
  EXPECT_EQ(conf, (StoreServiceConf{true, "  ", false, false, 50, "time:172800", false, none()}));
}

TEST(StoreServiceConfBuilder, SetSettingsAreCarried) {
  auto b = enabledWithUrl();
  b.withDbMigration(false);
  b.withDbVacuum(true);
  b.withSupportV2(true);
  b.withMaxNumDbConnections(7);
  // An empty policy is a set value and must not fall back to the default "time:172800".
  b.withRetentionPolicy("");
  b.withResume(true);
  b.withDbUrl("postgres://127.0.0.1/db");  // replaces
  b.storeSyncConf.withEnabled(true);
  // Zeros satisfy the sync builder, which requires the numbers to be present but not positive.
  b.storeSyncConf.withRangeSec(0);
  b.storeSyncConf.withIntervalSec(0);
  b.storeSyncConf.withRelayJitterSec(0);
  EXPECT_EQ(b.build().value().value(),
            (StoreServiceConf{false, "postgres://127.0.0.1/db", true, true, 7, "", true,
                              some(StoreSyncConf{0, 0, 0})}));
}

TEST(StoreSyncConfBuilder, EachNumberIsRequiredInOrder) {
  struct Case {
    Opt<uint32_t> range, interval, jitter;
    std::string error;
  } cases[] = {
      {none(), none(), none(), "store.rangeSec is not specified"},
      {some(1u), none(), none(), "store.intervalSec is not specified"},
      {some(1u), some(2u), none(), "store.relayJitterSec is not specified"},
      {some(1u), some(2u), some(3u), ""},
  };
  for (const auto& c : cases) {
    auto b = StoreSyncConfBuilder::init();
    b.withEnabled(true);
    // Assigning the options directly lets a row leave a number unset, which the setters used
    // elsewhere here do not show.
    b.rangeSec = c.range;
    b.intervalSec = c.interval;
    b.relayJitterSec = c.jitter;
    auto r = b.build();
    if (c.error.empty()) {
      // The full row is 1, 2, 3, so range, interval and jitter cannot trade places unnoticed.
      EXPECT_EQ(r.value().value(), (StoreSyncConf{1, 2, 3}));
    } else {
      ASSERT_TRUE(r.isErr());
      EXPECT_EQ(r.error(), c.error);
    }
  }
  // Without the switch the missing numbers are no error.
  EXPECT_TRUE(StoreSyncConfBuilder::init().build().value().isErr());
}

}  // namespace
}  // namespace ravo
