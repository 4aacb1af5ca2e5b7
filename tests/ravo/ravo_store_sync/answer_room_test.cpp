// The room of unread reconciliation answers: shares per address and in all,
// an answer larger than a share written alone, and waiting for room.
#include "ravo/ravo_store_sync/answer_room.h"

#include <gtest/gtest.h>

#include "dravent/asyncfutures.h"

namespace ravo {
namespace {

TEST(AnswerRoom, SharesPerAddressAndInAll) {
  const std::string a = "/ip4/127.0.0.2", b = "/ip4/127.0.0.3", c = "/ip4/127.0.0.4";
  auto room = makeRc<AnswerRoom>(100, 250);
  struct Case {
    const char* name;
    const std::string* address;
    size_t bytes;
    bool fits;
  };
  std::vector<AnswerRoom::Held> held;
  const Case cases[] = {
      {"first of an address", &a, 60, true},
      {"up to its share", &a, 40, true},
      {"past its share", &a, 1, false},
      {"another address", &b, 100, true},
      {"a third address, past the total", &c, 51, false},
      {"a third address, up to the total", &c, 50, true},
  };
  for (const auto& c : cases) {
    auto taken = room->tryTake(*c.address, c.bytes);
    EXPECT_EQ(taken.has_value(), c.fits) << c.name;
    if (taken) held.push_back(std::move(*taken));
  }
  EXPECT_EQ(room->held(), 250u);
  EXPECT_EQ(room->heldFrom(a), 100u);
  held.clear();
  EXPECT_EQ(room->held(), 0u);
  EXPECT_EQ(room->heldFrom(a), 0u);
  // Larger than a share, and than all: written alone.
  auto alone = room->tryTake(a, 300);
  ASSERT_TRUE(alone.has_value());
  EXPECT_FALSE(room->tryTake(b, 1).has_value());
}

TEST(AnswerRoom, AWaiterIsWokenWhenBytesAreGivenBack) {
  auto room = makeRc<AnswerRoom>(100, 100);
  std::optional<AnswerRoom::Held> first;
  first.emplace(std::move(*room->tryTake("x", 80)));
  EXPECT_FALSE(room->tryTake("y", 30).has_value());
  auto freed = room->freed();
  waitFor(sleepAsync(milliseconds(5)));
  EXPECT_FALSE(freed.finished());
  first.reset();
  EXPECT_TRUE(waitFor(withTimeout(freed, seconds(1))));
  EXPECT_TRUE(room->tryTake("y", 30).has_value());
}

}  // namespace
}  // namespace ravo
