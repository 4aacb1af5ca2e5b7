// The reply budget on its own: who gets room at once, in which order waiters
// are served when room comes back, what a cancelled wait, a resized room and a
// dropped room give back, and what is counted and logged.
#include "ravo/common/reply_budget.h"

#include <gtest/gtest.h>

#include "dravent/loop_support.h"
#include "foundation/metrics_support.h"
#include "foundation/quillspire/log_test_support.h"
#include "ravo/common/rate_limit/service_metrics.h"

namespace ravo::testing {
namespace {

constexpr std::string_view Service = "/test/budget";

using Asked = Future<ReplyRoom, CancelOnly>;

// A budget of 100 bytes per address and 200 in all; a reply of at most 20
// bytes is small.
struct Budget {
  Rc<ReplyBudget> budget = makeRc<ReplyBudget>(100, 200, 20);
  Asked ask(const std::string& source, int64_t bytes) {
    auto f = budget->reserve(source, bytes, Service);
    steps(3);
    return f;
  }
  ReplyRoom take(const std::string& source, int64_t bytes) {
    auto f = ask(source, bytes);
    EXPECT_TRUE(f.completed()) << source << " " << bytes;
    return f.completed() ? std::move(f.value()) : ReplyRoom();
  }
};

TEST(ReplyBudget, WhoGetsRoomAtOnce) {
  struct Row {
    const char* name;
    std::vector<std::pair<std::string, int64_t>> held;
    std::string source;
    int64_t bytes;
    bool atOnce;
  } rows[] = {
      {"an empty budget", {}, "a", 100, true},
      {"the address's share is full", {{"a", 60}}, "a", 50, false},
      {"another address", {{"a", 60}}, "b", 50, true},
      {"up to the share", {{"a", 60}}, "a", 40, true},
      {"the node's total is full", {{"a", 100}, {"b", 60}}, "c", 50, false},
      {"up to the total", {{"a", 100}, {"b", 60}}, "c", 40, true},
      {"more than a share, from a node holding nothing", {}, "a", 300, true},
      {"more than a share, from an address holding nothing", {{"b", 10}}, "a", 150, true},
      {"more than the total while others hold some", {{"b", 10}}, "a", 300, false},
      {"a small reply, the total full from other addresses", {{"a", 100}, {"b", 100}}, "c", 20,
       true},
      {"a large reply, the total full from other addresses", {{"a", 100}, {"b", 100}}, "c", 21,
       false},
      {"a small reply past its address's share", {{"a", 100}}, "a", 10, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Budget b;
    std::vector<ReplyRoom> held;
    for (const auto& [source, bytes] : row.held) held.push_back(b.take(source, bytes));
    auto f = b.ask(row.source, row.bytes);
    EXPECT_EQ(f.completed(), row.atOnce);
    EXPECT_EQ(b.budget->waiting(), row.atOnce ? 0u : 1u);
    held.clear();
    steps(3);
    // Once the others gave their room back, every one is served.
    EXPECT_TRUE(f.completed());
    EXPECT_EQ(b.budget->held(), row.bytes);
  }
}

// When room comes back, the waiter whose address holds the least goes first;
// one its own share holds back waits for its address alone.
TEST(ReplyBudget, TheAddressHoldingLeastIsServedFirst) {
  Budget b;
  ReplyRoom a1 = b.take("a", 50), a2 = b.take("a", 50), b1 = b.take("b", 50), b2 = b.take("b", 50);
  auto fromA = b.ask("a", 50);
  auto fromC = b.ask("c", 50);
  auto fromD = b.ask("d", 50);
  EXPECT_EQ(b.budget->waiting(), 3u);
  a1.release();
  steps(3);
  // a holds 50 now, c nothing: c first, although a asked first.
  EXPECT_TRUE(fromC.completed());
  EXPECT_FALSE(fromA.completed());
  b1.release();
  steps(3);
  EXPECT_TRUE(fromD.completed());
  EXPECT_FALSE(fromA.completed());
  b2.release();
  steps(3);
  EXPECT_TRUE(fromA.completed());
  EXPECT_EQ(b.budget->heldBy("a"), 100);
  EXPECT_EQ(b.budget->held(), 200);
}

// Among waiters whose addresses hold as little, the one whose address was
// given room longest ago goes first, one never given any before all: an
// address whose reply has just given its room back does not take it again
// ahead of one that waited behind it.
TEST(ReplyBudget, AmongEqualsTheAddressServedLongestAgoGoesFirst) {
  {
    SCOPED_TRACE("an address given no room yet");
    Budget b;
    ReplyRoom a = b.take("a", 100), c = b.take("c", 100);
    auto againFromA = b.ask("a", 100);
    auto fromB = b.ask("b", 100);
    a.release();
    steps(3);
    EXPECT_TRUE(fromB.completed());
    EXPECT_FALSE(againFromA.completed());
    c.release();
    steps(3);
    EXPECT_TRUE(againFromA.completed());
  }
  {
    SCOPED_TRACE("two addresses given room before");
    Budget b;
    ReplyRoom x = b.take("x", 50), y = b.take("y", 50), z = b.take("z", 100);
    auto fromY = b.ask("y", 100);
    auto fromX = b.ask("x", 100);
    x.release();
    y.release();
    steps(3);
    EXPECT_TRUE(fromX.completed());
    EXPECT_FALSE(fromY.completed());
  }
}

TEST(ReplyBudget, AWaiterItsAddressHoldsBackStandsInNobodysWay) {
  Budget b;
  ReplyRoom a = b.take("a", 100);
  auto moreFromA = b.ask("a", 10);
  auto fromB = b.ask("b", 10);
  EXPECT_FALSE(moreFromA.completed());
  EXPECT_TRUE(fromB.completed());
}

// A large reply that the node's total holds back is not overtaken by other
// large ones, which would otherwise keep it waiting for ever.
TEST(ReplyBudget, ALargeWaiterIsNotOvertakenByLargeOnes) {
  Budget b;
  ReplyRoom a = b.take("a", 100), c = b.take("c", 50);
  auto large = b.ask("b", 100);
  auto next = b.ask("d", 30);
  EXPECT_FALSE(large.completed());
  EXPECT_FALSE(next.completed());
  a.release();
  steps(3);
  EXPECT_TRUE(large.completed());
  EXPECT_TRUE(next.completed());
}

// Small replies pass the waiters the total holds back, arriving and when room
// comes back, and are counted past the total; the large waiter is served once
// the total lets it in.
TEST(ReplyBudget, ASmallReplyPassesTheWaitersTheTotalHoldsBack) {
  Budget b;
  ReplyRoom a1 = b.take("a", 60), a2 = b.take("a", 40), full = b.take("b", 100);
  auto large = b.ask("c", 50);
  auto small = b.ask("d", 20);
  EXPECT_FALSE(large.completed());
  EXPECT_TRUE(small.completed());
  EXPECT_EQ(b.budget->held(), 220);
  // Its own share holds it back until a2 is given back; the total does not.
  auto smallFromA = b.ask("a", 10);
  EXPECT_FALSE(smallFromA.completed());
  a2.release();
  steps(3);
  EXPECT_TRUE(smallFromA.completed());
  EXPECT_FALSE(large.completed());
  EXPECT_EQ(b.budget->held(), 190);
  full.release();
  steps(3);
  EXPECT_TRUE(large.completed());
  EXPECT_EQ(b.budget->waiting(), 0u);
}

// A wait cut short by its time limit leaves the queue, and whoever it held
// back is served.
// The waiters' bounds, for reservations that may be refused: three of one
// address and five in all wait at once. Each row fills the queue with the
// waiters it names (every address's share held, so all of them wait), then
// asks once more; a refused ask gets an empty room at once, and a waiter that
// gave its place up gets one too.
TEST(ReplyBudget, WaitersOfAnAddressAndInAllAreBounded) {
  struct Row {
    const char* name;
    std::vector<std::string> waiting;  // in arrival order
    std::string source;
    bool may;                  // refusable
    bool waits;                // the ask waits (else it is refused at once)
    int givesUp;               // the index in `waiting` of the waiter refused for it, or -1
  } rows[] = {
      {"below both bounds", {"a", "a"}, "a", true, true, -1},
      {"its address at its bound", {"a", "a", "a"}, "a", true, false, -1},
      {"the same, never refused", {"a", "a", "a"}, "a", false, true, -1},
      {"all at the bound, another address holds most", {"a", "a", "a", "b", "b"}, "c", true,
       true, 2},
      {"all at the bound, the most would then hold fewer", {"a", "a", "b", "b", "c"}, "c", true,
       false, -1},
      {"all at the bound, only unrefusable waiters", {"a", "a", "a", "b", "b"}, "c", true, false,
       -1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto budget = makeRc<ReplyBudget>(100, 1000, 20, 3, 5);
    const bool refusableFill = std::string(row.name).find("unrefusable") == std::string::npos;
    std::vector<ReplyRoom> held;
    for (const char* source : {"a", "b", "c"}) {
      auto f = budget->reserve(source, 100, Service);
      steps(3);
      held.push_back(std::move(f.value()));
    }
    std::vector<Asked> waiting;
    for (const auto& source : row.waiting) {
      waiting.push_back(budget->reserve(source, 50, Service,
                                        refusableFill ? ReplyBudget::Wait::refusable
                                                      : ReplyBudget::Wait::always));
      steps(3);
    }
    ASSERT_EQ(budget->waiting(), row.waiting.size());
    const double refusedBefore = metricSample(serviceReplyWaitsRefused(), Service);
    auto f = budget->reserve(row.source, 50, Service,
                             row.may ? ReplyBudget::Wait::refusable : ReplyBudget::Wait::always);
    steps(3);
    EXPECT_EQ(f.completed(), !row.waits);
    if (f.completed()) EXPECT_FALSE(f.value().held());
    for (size_t i = 0; i < waiting.size(); ++i) {
      const bool gaveUp = static_cast<int>(i) == row.givesUp;
      EXPECT_EQ(waiting[i].completed(), gaveUp) << i;
      if (gaveUp) EXPECT_FALSE(waiting[i].value().held());
    }
    EXPECT_EQ(metricSample(serviceReplyWaitsRefused(), Service),
              refusedBefore + (row.waits && row.givesUp < 0 ? 0 : 1));
    for (auto& w : waiting)
      if (!w.finished()) waitFor(cancelAndWait(w));
    if (!f.finished()) waitFor(cancelAndWait(f));
    EXPECT_EQ(budget->waiting(), 0u);
  }
}

TEST(ReplyBudget, AWaitCutShortLeavesTheQueue) {
  Budget b;
  ReplyRoom a = b.take("a", 100), c = b.take("c", 50);
  auto large = wait(b.budget->reserve("b", 100, Service), milliseconds(20));
  auto behind = b.ask("d", 30);
  EXPECT_EQ(b.budget->waiting(), 2u);
  pollFor(baseOf(large));
  EXPECT_TRUE(large.failed());
  steps(3);
  EXPECT_TRUE(behind.completed());
  EXPECT_EQ(b.budget->waiting(), 0u);
  EXPECT_EQ(b.budget->held(), 180);
}

// A room shrunk to its reply gives the rest back; one grown past the share is
// counted as it is; a dropped room gives everything back.
TEST(ReplyBudget, RoomsResizedAndDropped) {
  Budget b;
  const double gauge = metricSample(serviceReplyBytesHeld());
  ReplyRoom page = b.take("a", 100);
  auto next = b.ask("a", 60);
  EXPECT_FALSE(next.completed());
  EXPECT_TRUE(page.resize(40));
  steps(3);
  ASSERT_TRUE(next.completed());
  EXPECT_EQ(b.budget->heldBy("a"), 100);
  EXPECT_TRUE(page.resize(150));
  EXPECT_EQ(page.bytes(), 150);
  EXPECT_EQ(b.budget->heldBy("a"), 210);
  EXPECT_EQ(metricSample(serviceReplyBytesHeld()), gauge + 210);
  {
    ReplyRoom moved = std::move(page);
    EXPECT_FALSE(page.held());
    EXPECT_EQ(moved.bytes(), 150);
  }
  EXPECT_EQ(b.budget->held(), 60);
  next = Asked();
  EXPECT_EQ(b.budget->held(), 0);
  EXPECT_EQ(metricSample(serviceReplyBytesHeld()), gauge);
}

// Every wait is counted; an address's waits and each kind of deadline it
// passes are logged once.
TEST(ReplyBudget, WaitsAndDeadlinesAreCountedAndLoggedOncePerAddress) {
  LogCapture capture;
  setLogLevel(LogLevel::INFO);
  Budget b;
  const double waits = metricSample(serviceReplyRoomWaits(), Service);
  const double writes =
      metricSample(serviceReplyTimeouts(), {std::string(Service), std::string("write")});
  ReplyRoom a = b.take("/ip4/127.0.0.9", 100);
  auto w1 = b.ask("/ip4/127.0.0.9", 10);
  auto w2 = b.ask("/ip4/127.0.0.9", 10);
  for (int i = 0; i < 3; ++i)
    b.budget->timedOut(ReplyStep::write, "/ip4/127.0.0.9", Service, seconds(30));
  b.budget->timedOut(ReplyStep::close, "/ip4/127.0.0.9", Service, seconds(30));
  EXPECT_EQ(metricSample(serviceReplyRoomWaits(), Service), waits + 2);
  EXPECT_EQ(metricSample(serviceReplyTimeouts(), {std::string(Service), std::string("write")}),
            writes + 3);
  auto count = [&](std::string_view part) {
    size_t n = 0;
    for (const auto& l : capture.text()) n += l.find(part) != std::string::npos;
    return n;
  };
  EXPECT_EQ(count("wait for room in the reply budget"), 1u);
  EXPECT_EQ(count("whose reply is not taken in time"), 1u);
  EXPECT_EQ(count("whose peer does not end them in time"), 1u);
}

// What an address holds in other rooms of the node (the source account) holds
// its replies back as its own share would: it waits while it holds a reply of
// its own, which gives the account back; an address that holds none still
// gets room, and so does another address.
TEST(ReplyBudget, AnAddressWhoseRoomsElsewhereFillItsAccountWaitsForItsOwnReply) {
  Budget b;
  b.budget->sourceAccount = makeRc<SourceAccount>(SourceAccountLimits{150, 1000});
  Rc<SourceAccount::Share> elsewhere = b.budget->sourceAccount->shareOf("/ip4/127.0.0.2");
  b.budget->sourceAccount->charge(*elsewhere, 100);
  ReplyRoom first = b.take("/ip4/127.0.0.2", 40);
  EXPECT_EQ(b.budget->sourceAccount->of("/ip4/127.0.0.2"), 140);
  auto second = b.ask("/ip4/127.0.0.2", 40);
  EXPECT_FALSE(second.finished());
  ReplyRoom other = b.take("/ip4/127.0.0.3", 40);
  first.release();
  steps(3);
  ASSERT_TRUE(second.completed());
  EXPECT_EQ(b.budget->sourceAccount->of("/ip4/127.0.0.2"), 140);
  ReplyRoom held = std::move(second.value());
  held.release();
  other.release();
  b.budget->sourceAccount->charge(*elsewhere, -100);
  EXPECT_EQ(b.budget->sourceAccount->total(), 0);
}

}  // namespace
// The account is charged what a reply holds, not the room reserved for it:
// a page's room reserved before the page is built charges nothing, and the
// built page its size, also past the account's share when the address's
// other replies charge nothing (taken alone), so that the address's bytes
// elsewhere are not pushed past its share by a page nobody has built, nor
// by the one page it is answered.
TEST(ReplyBudget, TheAccountIsChargedWhatTheReplyHoldsNotItsReservedRoom) {
  Budget b;
  b.budget->sourceAccount = makeRc<SourceAccount>(SourceAccountLimits{150, 1000});
  SourceAccount& account = *b.budget->sourceAccount;
  auto reserving = b.budget->reserve("/ip4/127.0.0.2", 180, Service, ReplyBudget::Wait::always, 0);
  steps(3);
  ASSERT_TRUE(reserving.completed());
  ReplyRoom page = std::move(reserving.value());
  EXPECT_EQ(page.bytes(), 180);
  EXPECT_EQ(account.of("/ip4/127.0.0.2"), 0);
  // Built past the account's share, as the only reply of its address.
  EXPECT_TRUE(page.resize(170));
  EXPECT_EQ(b.budget->heldBy("/ip4/127.0.0.2"), 170);
  EXPECT_EQ(account.of("/ip4/127.0.0.2"), 170);
  Rc<SourceAccount::Share> share = account.shareOf("/ip4/127.0.0.2");
  EXPECT_FALSE(account.over(*share));
  EXPECT_TRUE(account.fits(*share, 150));
  // A reply built at once beside it is charged as it is, against the share.
  ReplyRoom small = b.take("/ip4/127.0.0.3", 20);
  EXPECT_EQ(account.of("/ip4/127.0.0.3"), 20);
  EXPECT_TRUE(page.resize(40));
  EXPECT_EQ(account.of("/ip4/127.0.0.2"), 40);
  page.release();
  small.release();
  EXPECT_EQ(account.total(), 0);
  EXPECT_EQ(b.budget->held(), 0);
}


// What the account refused the replies' room for its address's share.
double replyRefusals() {
  for (const auto& c : defaultRegistry().collectors)
    if (c->name == "libp2p_source_account_refused")
      return metricSample(*c, std::vector<std::string>{"light_replies", "address"});
  return 0;
}

// A built reply that would take its address past its share of the account,
// which the address holds elsewhere, is refused, the room left as it was;
// one that fits is taken, and so is one larger than a share as the address's
// only reply.
TEST(ReplyBudget, ABuiltReplyItsAddressHasNoShareLeftForIsRefused) {
  struct Row {
    const char* name;
    int64_t elsewhere;
    int64_t built;
    bool taken;
  } rows[] = {
      {"within the share", 100, 50, true},
      {"past the share held elsewhere", 100, 60, false},
      {"past a whole share, alone", 100, 170, true},
      {"nothing held elsewhere", 0, 150, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Budget b;
    b.budget->sourceAccount = makeRc<SourceAccount>(SourceAccountLimits{150, 1000});
    SourceAccount& account = *b.budget->sourceAccount;
    Rc<SourceAccount::Share> elsewhere = account.shareOf("/ip4/127.0.0.2");
    account.charge(*elsewhere, row.elsewhere);
    auto reserving =
        b.budget->reserve("/ip4/127.0.0.2", 180, Service, ReplyBudget::Wait::always, 0);
    steps(3);
    ASSERT_TRUE(reserving.completed());
    ReplyRoom page = std::move(reserving.value());
    const double refused = replyRefusals();
    EXPECT_EQ(page.resize(row.built), row.taken);
    EXPECT_EQ(account.of("/ip4/127.0.0.2"), row.elsewhere + (row.taken ? row.built : 0));
    EXPECT_EQ(b.budget->heldBy("/ip4/127.0.0.2"), row.taken ? row.built : 180);
    EXPECT_EQ(replyRefusals(), refused + (row.taken ? 0 : 1));
    page.release();
    account.charge(*elsewhere, -row.elsewhere);
    EXPECT_EQ(account.total(), 0);
    EXPECT_EQ(b.budget->held(), 0);
  }
}

}  // namespace ravo::testing
