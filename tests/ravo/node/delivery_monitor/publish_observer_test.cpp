// The observers' base calls, which a subclass that overrides nothing reaches:
// each writes its Error record, without topics, and does nothing else.
#include "ravo/node/delivery_monitor/publish_observer.h"

#include <gtest/gtest.h>

#include <functional>

#include "json_lite.h"
#include "ravo/node/delivery_monitor/subscriptions_observer.h"
#include "ravo/node/node_fixture.h"

namespace ravo::testing {
namespace {

// Table-driven: every row makes one base call and names the exact message text its record must
// carry.
TEST(ObserverBase, EachUnimplementedCallWritesItsErrorRecord) {
  // Overrides nothing, so the calls below resolve to the bodies in the two base classes.
  struct Bare : PublishObserver, SubscriptionObserver {};
  Bare bare;
  const struct Row {
    std::function<void()> call;
    std::string record;
  } rows[] = {
      {[&] { bare.onMessagePublished("/ravo/2/rs/1/0", RavoMessage{}); },
       "onMessagePublished not implemented"},
      {[&] { bare.onSubscribe("/ravo/2/rs/1/0", {"/a/1/b/c"}); }, "onSubscribe not implemented"},
      {[&] { bare.onUnsubscribe("/ravo/2/rs/1/0", {"/a/1/b/c"}); },
       "onUnsubscribe not implemented"},
  };
  LogCapture capture;
  setLogLevel(LogLevel::TRACE);
  for (const auto& row : rows) {
    // Cleared per row, so the count of two belongs to this call alone.
    capture.clear();
    row.call();
    // Called twice to show that the record is written on every call, not just the first.
    row.call();
    ASSERT_EQ(capture.json().size(), 2u) << row.record;
    for (const auto& line : capture.json()) {
      Json j = Json::parse(line);
      EXPECT_EQ(j["msg"].str, row.record);
      EXPECT_EQ(j["lvl"].str, "ERR");
      // The topics key must be absent altogether, not merely empty.
      EXPECT_FALSE(j.has("topics")) << line;
    }
  }
}

}  // namespace
}  // namespace ravo::testing
