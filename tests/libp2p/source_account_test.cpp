// The source account on its own: what fits an address's share and the whole,
// what is counted when a room is refused, and that each address is logged
// once.
#include "libp2p/source_account.h"

#include <gtest/gtest.h>

#include "foundation/metrics_support.h"
#include "foundation/quillspire/log_test_support.h"
#include "libp2p/protocols/pubsub/held_room.h"

namespace ravo::testing {
namespace {

double refusedBy(const char* room, const char* bound) {
  for (const auto& c : defaultRegistry().collectors)
    if (c->name == "libp2p_source_account_refused")
      return metricSample(*c, std::vector<std::string>{room, bound});
  return 0;
}

TEST(SourceAccount, AnAddressHoldsItsShareWithinTheWholeAndRefusalsAreCountedAndLoggedOnce) {
  LogCapture capture;
  setLogLevel(LogLevel::INFO);
  auto account = makeRc<SourceAccount>(SourceAccountLimits{100, 250});
  auto a = account->shareOf("/ip4/127.0.0.2");
  auto b = account->shareOf("/ip4/127.0.0.3");
  auto c = account->shareOf("/ip4/127.0.0.4");
  EXPECT_EQ(account->shareOf("/ip4/127.0.0.2").get(), a.get());

  account->charge(*a, 100);
  EXPECT_TRUE(account->fits(*a, 0));
  EXPECT_FALSE(account->fits(*a, 1));
  EXPECT_FALSE(account->over(*a));
  // Bytes on the wire are held past the share, and the address is then over.
  account->charge(*a, 20);
  EXPECT_TRUE(account->over(*a));
  account->charge(*b, 100);
  // The whole: 220 of 250.
  EXPECT_TRUE(account->fits(*c, 30));
  EXPECT_FALSE(account->fits(*c, 31));

  const double byAddress = refusedBy("muxer", "address");
  const double byTotal = refusedBy("muxer", "total");
  account->refused(*a, "muxer");
  account->refused(*a, "muxer", 10);
  account->refused(*c, "muxer", 31);
  EXPECT_EQ(refusedBy("muxer", "address"), byAddress + 2);
  EXPECT_EQ(refusedBy("muxer", "total"), byTotal + 1);
  size_t logged = 0;
  for (const auto& line : capture.text())
    logged += line.find("past its share over all rooms") != std::string::npos;
  EXPECT_EQ(logged, 2u);

  account->charge(*a, -120);
  account->charge(*b, -100);
  EXPECT_EQ(account->total(), 0);
  EXPECT_EQ(account->of("/ip4/127.0.0.2"), 0);
}

// A message larger than the account lets an address hold, taken by a room
// that held nothing of the address, is counted in what the address holds but
// not against its share or the whole, so that the address's small messages
// and other addresses still fit; given back, what stays counted alone is never
// more than that one message, and nothing once the room holds nothing of the
// address.
TEST(SourceAccount, AMessageARoomTookAloneLeavesTheShareAndTheWholeToTheRest) {
  auto account = makeRc<SourceAccount>(SourceAccountLimits{100, 250});
  HeldRoom room(RoomLimits{100, 10000, 10, 10000}, account, "test");
  auto a = room.shareOf("/ip4/127.0.0.2");
  auto b = room.shareOf("/ip4/127.0.0.3");
  struct Step {
    const char* what;
    HeldShare* share;
    int64_t bytes;  // taken, or given back when negative
    int64_t heldByA;
    bool aFits10;   // ten bytes more of a fit the account
    bool bFits100;  // a hundred bytes of b fit it
  } steps[] = {
      {"a takes 300 alone", a.get(), 300, 300, true, true},
      {"a takes 50 beside it", a.get(), 50, 350, true, true},
      {"a takes 45 more: its share is full", a.get(), 45, 395, false, true},
      {"a gives back the 300: the rest is counted alone in its place", a.get(), -300, 95, true,
       true},
      {"a gives back 50: 45 stay", a.get(), -50, 45, true, true},
      {"a takes 95: the 45 still count alone, the 95 against the share", a.get(), 95, 140, false,
       true},
      {"a gives back everything", a.get(), -140, 0, true, true},
      {"a takes 90 within the share", a.get(), 90, 90, true, true},
      // Counted against the whole, the 290 would leave a no room.
      {"b takes 200 alone: the whole is left to the rest", b.get(), 200, 90, true, true},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.bytes > 0)
      room.take(*step.share, step.bytes);
    else
      room.give(*step.share, -step.bytes);
    EXPECT_EQ(account->of("/ip4/127.0.0.2"), step.heldByA);
    EXPECT_EQ(account->fits(*a->charged, 10), step.aFits10);
    EXPECT_EQ(account->fits(*b->charged, 100), step.bFits100);
  }
  room.give(*a, 90);
  room.give(*b, 200);
  EXPECT_EQ(account->total(), 0);
}

// A room whose refused charges wait is woken by what the account next gives
// back, in whatever room, and only after a refusal: a relay's every message
// given back wakes nobody.
TEST(SourceAccount, WaitersForRoomAreWokenByTheFirstBytesGivenBackAfterARefusal) {
  auto account = makeRc<SourceAccount>(SourceAccountLimits{100, 250});
  auto a = account->shareOf("/ip4/127.0.0.2");
  auto freed = newAsyncEvent();
  account->wakeOnFree(freed);
  account->charge(*a, 100);
  account->charge(*a, -10);
  EXPECT_FALSE(freed->isSet());
  EXPECT_FALSE(account->fits(*a, 20));
  account->refused(*a, "test", 20);
  account->charge(*a, 5);
  EXPECT_FALSE(freed->isSet());
  account->charge(*a, -15);
  EXPECT_TRUE(freed->isSet());
  freed->clear();
  account->charge(*a, -80);
  EXPECT_FALSE(freed->isSet());
  EXPECT_EQ(account->total(), 0);
}

}  // namespace
}  // namespace ravo::testing
