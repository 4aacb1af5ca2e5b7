#include "mix/conn_creds.h"

#include <gtest/gtest.h>

#include <cstring>

namespace ravo::mix {
namespace {

SURBIdentifier idOf(uint64_t i) {
  SURBIdentifier id{};
  std::memcpy(id.data(), &i, sizeof i);
  id[15] = 0xC3;
  return id;
}

SurbCredential credOf(uint64_t i) {
  SurbCredential c;
  c.id = idOf(i);
  c.surbSecret.assign(3, FieldElement{});
  c.surbSecret[1][0] = static_cast<uint8_t>(i);
  c.surbKey[0] = static_cast<uint8_t>(i + 1);
  return c;
}

std::vector<SurbCredential> groupOf(uint64_t first, size_t n) {
  std::vector<SurbCredential> g;
  for (size_t k = 0; k < n; ++k) g.push_back(credOf(first + k));
  return g;
}

struct Clock {
  Moment t = Moment::fromNanos(1'000'000'000);
  std::function<Moment()> fn() {
    return [this] { return t; };
  }
};

TEST(MixConnCreds, AnAnswerRemovesItsWholeGroupAndNoOther) {
  Clock clock;
  ConnCredsTable table(clock.fn());
  auto qa = newAsyncQueue<Bytes>();
  auto qb = newAsyncQueue<Bytes>();
  auto a = table.addGroup(qa, groupOf(10, 3));
  auto b = table.addGroup(qb, groupOf(20, 2));
  ASSERT_TRUE(a.isOk());
  ASSERT_TRUE(b.isOk());
  EXPECT_NE(a.value(), b.value());
  EXPECT_EQ(table.size(), 5u);

  const ConnCreds* c = table.find(idOf(11));
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->igroup, a.value());
  EXPECT_EQ(c->incoming.get(), qa.get());
  EXPECT_EQ(c->surbSecret, credOf(11).surbSecret);
  EXPECT_EQ(c->surbKey, credOf(11).surbKey);

  table.removeGroup(c->igroup);
  for (uint64_t i : {10, 11, 12}) EXPECT_FALSE(table.contains(idOf(i))) << i;
  for (uint64_t i : {20, 21}) EXPECT_TRUE(table.contains(idOf(i))) << i;
  EXPECT_EQ(table.groups(), 1u);
  // A second removal of the same group, as when a closing connection drops a
  // group that was already answered, changes nothing.
  table.removeGroup(a.value());
  EXPECT_EQ(table.size(), 2u);
}

TEST(MixConnCreds, GroupsExpireAfterTheirLifetime) {
  Clock clock;
  ConnCredsTable table(clock.fn());
  ASSERT_TRUE(table.addGroup(newAsyncQueue<Bytes>(), groupOf(1, 2)).isOk());
  clock.t += seconds(30);
  ASSERT_TRUE(table.addGroup(newAsyncQueue<Bytes>(), groupOf(5, 1)).isOk());

  clock.t += seconds(30) - nanos(1);
  EXPECT_TRUE(table.contains(idOf(1)));
  clock.t += nanos(1);
  // Sixty seconds after sending, the first group is gone, also for a lookup.
  EXPECT_EQ(table.find(idOf(2)), nullptr);
  EXPECT_FALSE(table.contains(idOf(1)));
  EXPECT_TRUE(table.contains(idOf(5)));
  EXPECT_EQ(table.size(), 1u);
  clock.t += seconds(30);
  EXPECT_FALSE(table.contains(idOf(5)));
  EXPECT_EQ(table.groups(), 0u);
}

TEST(MixConnCreds, UnansweredSendsStayWithinTheCapacity) {
  Clock clock;
  ConnCredsTable table(clock.fn());
  // Ten thousand sends of three reply blocks each, none answered, all within
  // one lifetime.
  for (uint64_t s = 0; s < 10'000; ++s) {
    ASSERT_TRUE(table.addGroup(newAsyncQueue<Bytes>(), groupOf(s * 3, 3)).isOk());
    ASSERT_LE(table.size(), ConnCredsTable::DefaultCapacity);
  }
  // The oldest groups went, whole; the newest are kept.
  EXPECT_EQ(table.size() % 3, 0u);
  EXPECT_EQ(table.groups() * 3, table.size());
  EXPECT_FALSE(table.contains(idOf(0)));
  for (uint64_t i = 3 * 10'000 - 3; i < 3 * 10'000; ++i) EXPECT_TRUE(table.contains(idOf(i)));
  EXPECT_TRUE(table.contains(idOf(3 * 10'000 - table.size())));
  EXPECT_FALSE(table.contains(idOf(3 * 10'000 - table.size() - 1)));
}

TEST(MixConnCreds, EdgeCasesOfRegistration) {
  Clock clock;
  ConnCredsTable table(clock.fn(), 4);
  // A group the table could never hold is refused and displaces nothing.
  ASSERT_TRUE(table.addGroup(newAsyncQueue<Bytes>(), groupOf(1, 2)).isOk());
  EXPECT_FALSE(table.addGroup(newAsyncQueue<Bytes>(), groupOf(10, 5)).isOk());
  EXPECT_EQ(table.size(), 2u);

  // An identifier registered again belongs to its new group: removing the old
  // group leaves it, and the old group's other member goes.
  auto q = newAsyncQueue<Bytes>();
  auto g = table.addGroup(q, {credOf(2), credOf(3)});
  ASSERT_TRUE(g.isOk());
  EXPECT_EQ(table.size(), 3u);
  EXPECT_EQ(table.find(idOf(2))->igroup, g.value());
  table.removeGroup(g.value() - 1);
  EXPECT_FALSE(table.contains(idOf(1)));
  EXPECT_TRUE(table.contains(idOf(2)));
  EXPECT_TRUE(table.contains(idOf(3)));

  // A full table makes room from the oldest group, never from the new one.
  ASSERT_TRUE(table.addGroup(newAsyncQueue<Bytes>(), groupOf(7, 2)).isOk());
  EXPECT_EQ(table.size(), 4u);
  auto last = table.addGroup(newAsyncQueue<Bytes>(), groupOf(30, 3));
  ASSERT_TRUE(last.isOk());
  EXPECT_EQ(table.size(), 3u);
  for (uint64_t i : {2, 3, 7, 8}) EXPECT_FALSE(table.contains(idOf(i))) << i;
  for (uint64_t i : {30, 31, 32}) EXPECT_TRUE(table.contains(idOf(i))) << i;
}

}  // namespace
}  // namespace ravo::mix
