// The muxer room's choice of what to take back: a connection past its share
// loses its own largest stream, an address past its share the largest stream
// of its connection holding the most, and a full room the same of the
// address holding the most, never of a host within its share; streams the
// peers open are refused past their address's share and past the whole.
// Past the whole of the source account (what every address holds over all
// the node's rooms), only the addresses that hold the most there give room
// back and have their new streams refused; one that holds little keeps its
// streams, whoever took the whole past its bound.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "libp2p/muxers/muxer_room.h"
#include "libp2p/source_account.h"

namespace ravo {
namespace {

// A connection whose streams each hold the bytes they were given.
class Holder : public MuxerRoom::Shedder {
 public:
  Holder(MuxerRoom& room, const std::string& source) : account(room.open(source, this)) {}

  void receive(int64_t bytes) {
    streams.push_back(bytes);
    account->hold(bytes);
  }
  bool shedLargest() override {
    if (streams.empty()) return false;
    auto largest = std::max_element(streams.begin(), streams.end());
    const int64_t bytes = *largest;
    streams.erase(largest);
    account->release(bytes);
    return true;
  }

  Rc<MuxerRoom::Account> account;
  std::vector<int64_t> streams;
};

struct Receive {
  int connection;
  int64_t bytes;
};

struct ShedCase {
  const char* name;
  std::vector<std::string> sources;        // of each connection
  std::vector<Receive> received;           // in order
  std::vector<std::vector<int64_t>> kept;  // the streams of each connection after
};

// Small bounds: 100 bytes a connection, 150 an address, 250 in all.
constexpr MuxerRoomLimits kLimits{100, 150, 250, 3, 5};

class MuxerRoomShedding : public ::testing::TestWithParam<ShedCase> {};

TEST_P(MuxerRoomShedding, TakesBackFromWhoHoldsTheMost) {
  const ShedCase& c = GetParam();
  auto room = makeRc<MuxerRoom>(kLimits);
  std::vector<std::unique_ptr<Holder>> conns;
  for (const auto& s : c.sources) conns.push_back(std::make_unique<Holder>(*room, s));
  for (const auto& r : c.received) conns[static_cast<size_t>(r.connection)]->receive(r.bytes);
  int64_t total = 0;
  for (size_t i = 0; i < conns.size(); ++i) {
    EXPECT_EQ(conns[i]->streams, c.kept[i]) << "connection " << i;
    int64_t held = 0;
    for (int64_t b : conns[i]->streams) held += b;
    EXPECT_EQ(conns[i]->account->bytes(), held) << "connection " << i;
    total += held;
  }
  EXPECT_EQ(room->total().bytes, total);
  for (auto& conn : conns) conn->account->close();
  EXPECT_EQ(room->total().bytes, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MuxerRoomShedding,
    ::testing::Values(
        ShedCase{"WithinEveryShare", {"a", "b"}, {{0, 90}, {1, 90}}, {{90}, {90}}},
        ShedCase{"AConnectionPastItsShareLosesItsLargestStream",
                 {"a", "a"},
                 {{1, 20}, {0, 60}, {0, 30}, {0, 20}},
                 {{30, 20}, {20}}},
        ShedCase{"TheStreamThatBroughtItPastMayBeTheOneLost", {"a"}, {{0, 40}, {0, 70}}, {{40}}},
        ShedCase{"AnAddressPastItsShareLosesFromItsFullestConnection",
                 {"a", "a", "b"},
                 {{2, 90}, {0, 80}, {1, 50}, {1, 25}},
                 {{}, {50, 25}, {90}}},
        ShedCase{"AFullRoomTakesFromTheAddressHoldingTheMost",
                 {"a", "a", "b", "c"},
                 {{0, 75}, {1, 70}, {2, 60}, {3, 40}, {3, 40}},
                 {{}, {70}, {60}, {40, 40}}}),
    [](const ::testing::TestParamInfo<ShedCase>& info) { return std::string(info.param.name); });

TEST(MuxerRoom, StreamsAreAdmittedWithinTheAddressShareAndTheWhole) {
  auto room = makeRc<MuxerRoom>(kLimits);
  Holder a1(*room, "a"), a2(*room, "a"), b(*room, "b"), c(*room, "c");
  // The address share is 3 streams, the whole 5.
  EXPECT_TRUE(a1.account->admitStream(10));
  EXPECT_TRUE(a2.account->admitStream(10));
  EXPECT_TRUE(a1.account->admitStream(10));
  EXPECT_FALSE(a2.account->admitStream(10));
  EXPECT_TRUE(b.account->admitStream(10));
  EXPECT_TRUE(b.account->admitStream(10));
  EXPECT_FALSE(c.account->admitStream(10));
  EXPECT_EQ(room->of("a").streams, 3);
  EXPECT_EQ(room->of("a").bytes, 30);
  EXPECT_EQ(room->total().streams, 5);
  // A stream given back makes room for the next.
  b.account->dropStream(10);
  EXPECT_TRUE(c.account->admitStream(10));
  // A closed account gives everything back, and counts nothing more.
  a1.account->close();
  EXPECT_EQ(room->of("a").streams, 1);
  EXPECT_TRUE(a1.account->admitStream(10));
  a1.account->hold(1000);
  EXPECT_EQ(room->of("a").bytes, 10);
  for (auto* conn : {&a2, &b, &c}) conn->account->close();
  EXPECT_EQ(room->total().streams, 0);
  EXPECT_EQ(room->total().bytes, 0);
}

// The account: 100 bytes an address, 150 in all; the room's own bounds are
// far above what the cases hold.
constexpr SourceAccountLimits kAccount{100, 150};
constexpr MuxerRoomLimits kWide{1000, 1000, 10000, 100, 100};

struct WholeCase {
  const char* name;
  // What each address holds in the node's other rooms.
  std::vector<std::pair<std::string, int64_t>> elsewhere;
  std::vector<std::string> sources;  // of each connection
  std::vector<Receive> received;     // in order
  std::vector<std::vector<int64_t>> kept;
};

class PastTheAccountsWhole : public ::testing::TestWithParam<WholeCase> {};

TEST_P(PastTheAccountsWhole, OnlyTheAddressesHoldingTheMostGiveBack) {
  const WholeCase& c = GetParam();
  auto account = makeRc<SourceAccount>(kAccount);
  auto room = makeRc<MuxerRoom>(kWide, account);
  std::vector<Rc<SourceAccount::Share>> held;
  for (const auto& [source, bytes] : c.elsewhere) {
    held.push_back(account->shareOf(source));
    account->charge(*held.back(), bytes);
  }
  std::vector<std::unique_ptr<Holder>> conns;
  for (const auto& s : c.sources) conns.push_back(std::make_unique<Holder>(*room, s));
  for (const auto& r : c.received) conns[static_cast<size_t>(r.connection)]->receive(r.bytes);
  for (size_t i = 0; i < conns.size(); ++i)
    EXPECT_EQ(conns[i]->streams, c.kept[i]) << "connection " << i;
  for (auto& conn : conns) conn->account->close();
  for (size_t i = 0; i < held.size(); ++i) account->charge(*held[i], -c.elsewhere[i].second);
  EXPECT_EQ(account->total(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PastTheAccountsWhole,
    ::testing::Values(
        // Nothing of the muxer's can give back what another room holds.
        WholeCase{"AnotherRoomTookTheWholePast", {{"x", 95}, {"y", 50}}, {"c"}, {{0, 20}}, {{20}}},
        // The address holding the most of the muxer's, beside another room's,
        // gives back until it holds no more than an even part of the whole;
        // the honest address's bytes that came after stay.
        WholeCase{"TheFullestAddressGivesBackAndOneThatHoldsLittleKeeps",
                  {{"x", 100}},
                  {"a", "a", "c"},
                  {{0, 45}, {1, 40}, {2, 20}},
                  {{}, {40}, {20}}},
        WholeCase{"EachAddressWithinItsShareTheFullestGivesBack",
                  {},
                  {"a", "b", "c"},
                  {{0, 30}, {0, 60}, {1, 50}, {2, 10}, {1, 30}},
                  {{30}, {50, 30}, {10}}}),
    [](const ::testing::TestParamInfo<WholeCase>& info) { return std::string(info.param.name); });

TEST(MuxerRoom, PastTheAccountsWholeOnlyTheAddressesHoldingTheMostAreRefusedStreams) {
  auto account = makeRc<SourceAccount>(kAccount);
  auto room = makeRc<MuxerRoom>(kWide, account);
  Holder a(*room, "a"), c(*room, "c");
  Rc<SourceAccount::Share> ofA = account->shareOf("a"), ofB = account->shareOf("b");
  account->charge(*ofA, 90);
  account->charge(*ofB, 50);
  // 140 of 150: a stream of 20 would take the whole past. a holds more than
  // an even part of it.
  EXPECT_FALSE(a.account->admitStream(20));
  const bool cAdmitted = c.account->admitStream(20);
  EXPECT_TRUE(cAdmitted);
  if (cAdmitted) c.account->dropStream(20);
  account->charge(*ofA, -90);
  account->charge(*ofB, -50);
  ASSERT_TRUE(a.account->admitStream(20));
  a.account->dropStream(20);
  EXPECT_EQ(account->total(), 0);
}

}  // namespace
}  // namespace ravo
