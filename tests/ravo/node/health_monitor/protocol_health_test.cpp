#include "ravo/node/health_monitor/protocol_health.h"

#include <gtest/gtest.h>

#include "python_json.h"

namespace ravo::testing {
namespace {

TEST(ProtocolHealth, TextFormEscapesEveryClassOfByte) {
  struct Row {
    std::string desc, shown;
  } rows[] = {
      {"No connected peers", "\"No connected peers\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"it's", "\"it\\'s\""},
      {"a\\b", "\"a\\\\b\""},
      {"\t\n\r\a\b\v\f\x1b", "\"\\t\\n\\r\\a\\b\\v\\f\\e\""},
      {"\x01|\x7f|\xc3", "\"\\x01|\\x7F|\\xC3\""},
      {"", "\"\""},
  };
  for (const auto& r : rows) {
    auto p = ProtocolHealth::init("Relay");
    p.notReady(r.desc);
    EXPECT_EQ(toString(p), "protocol: Relay, health: NOT_READY, description: some(" + r.shown + ")")
        << r.desc;
  }
  EXPECT_EQ(toString(ProtocolHealth::init("Mix")),
            "protocol: Mix, health: NOT_MOUNTED, description: none(string)");
}

TEST(ProtocolHealth, TransitionsChangeInPlaceAndOnlyNotReadyDescribes) {
  auto p = ProtocolHealth::init("Store");
  EXPECT_EQ(p.health, HealthStatus::NOT_MOUNTED);
  EXPECT_FALSE(p.desc.isOk());
  auto copy = p.notReady("waiting");
  EXPECT_EQ(copy.health, HealthStatus::NOT_READY);
  EXPECT_EQ(p.desc.get(""), "waiting");
  p.ready();
  EXPECT_EQ(p.health, HealthStatus::READY);
  EXPECT_FALSE(p.desc.isOk()) << "ready leaves no description behind";
  p.notReady("again");
  EXPECT_EQ(p.synchronizing().health, HealthStatus::SYNCHRONIZING);
  EXPECT_FALSE(p.desc.isOk());
  p.notReady("again");
  EXPECT_FALSE(p.notMounted().desc.isOk());
  EXPECT_EQ(p.protocol, "Store");
}

TEST(ProtocolHealth, JsonFormsReadBackWithPython) {
  auto relay = ProtocolHealth::init("Relay");
  relay.notReady("No connected peers");
  auto store = ProtocolHealth::init("Store");
  store.ready();
  // A name and a description that JSON must escape.
  auto odd = ProtocolHealth::init("a \"quoted\" name");
  odd.notReady("tab\there");
  HealthReport full{HealthStatus::READY, {relay, store, ProtocolHealth::init("Mix")}};
  const std::string texts[] = {
      toJson(relay),
      toJson(store),
      toJson(ProtocolHealth::init("Mix")),
      toJson(HealthReport{}),
      toJson(full),
      toJson(odd),
  };
  EXPECT_EQ(texts[0], R"({"Relay":"NOT_READY","desc":"No connected peers"})");
  EXPECT_EQ(texts[1], R"({"Store":"READY"})");
  EXPECT_EQ(texts[2], R"({"Mix":"NOT_MOUNTED"})");
  EXPECT_EQ(texts[3], R"({"nodeHealth":"INITIALIZING","protocolsHealth":[]})");
  EXPECT_EQ(texts[4],
            R"({"nodeHealth":"READY","protocolsHealth":[{"Relay":"NOT_READY","desc":"No connected peers"},{"Store":"READY"},{"Mix":"NOT_MOUNTED"}]})");
  EXPECT_EQ(texts[5], R"({"a \"quoted\" name":"NOT_READY","desc":"tab\there"})");
  std::string lines;
  for (const auto& t : texts) lines += t + "\n";
  EXPECT_EQ(throughPython(lines), lines);
}

TEST(HealthStatus, EveryStatusSurvivesItsNumber) {
  const std::pair<HealthStatus, const char*> all[] = {
      {HealthStatus::INITIALIZING, "INITIALIZING"}, {HealthStatus::SYNCHRONIZING, "SYNCHRONIZING"},
      {HealthStatus::READY, "READY"},               {HealthStatus::NOT_READY, "NOT_READY"},
      {HealthStatus::NOT_MOUNTED, "NOT_MOUNTED"},   {HealthStatus::SHUTTING_DOWN, "SHUTTING_DOWN"},
  };
  for (const auto& [status, name] : all) {
    HealthStatus back = HealthStatus::NOT_MOUNTED;
    ASSERT_TRUE(checkedEnumAssign(back, static_cast<uint64_t>(status))) << name;
    EXPECT_EQ(back, status);
    EXPECT_EQ(toString(back), name);
  }
  EXPECT_EQ(static_cast<int>(HealthStatus::READY), 2);
  EXPECT_EQ(static_cast<int>(HealthStatus::SHUTTING_DOWN), 5);
  HealthStatus unchanged = HealthStatus::READY;
  EXPECT_FALSE(checkedEnumAssign(unchanged, 6));
  EXPECT_EQ(unchanged, HealthStatus::READY);
}

}  // namespace
}  // namespace ravo::testing
