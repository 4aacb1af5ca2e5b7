/*
 * Tests how IpVote turns the addresses reported by single voters into one majority address. Votes
 * go in through insert, keyed by voter, and majority counts those that have not expired and names
 * an address once the threshold is met. Time comes from the fixture's clockNow, so a test ages
 * votes by moving that field between calls.
 */
#include "discovery/eth/p2p/discoveryv5/ip_vote.h"

#include <gtest/gtest.h>

#include "discv5_support.h"

namespace ravo {
namespace {

using testing::addr;

class IpVoteTest : public ::testing::Test {
 protected:
  Moment clockNow = Moment::fromNanos(5'000'000'000);
  IpVote vote(size_t threshold) {
    // The lambda reads clockNow at the time of the call, so moving it also affects an IpVote made
    // earlier. It captures the fixture, which must outlive the IpVote.
    return IpVote::init(threshold, [this] { return clockNow; });
  }
};

TEST_F(IpVoteTest, ThresholdBelowTwoIsRaised) {
  EXPECT_EQ(vote(0).threshold(), 2u);
  EXPECT_EQ(vote(1).threshold(), 2u);
  EXPECT_EQ(vote(10).threshold(), 10u);
}

TEST_F(IpVoteTest, TenDistinctVotersNameTheAddressNineDoNot) {
  Address a = addr("1.2.3.4", 9000);
  IpVote v = vote(10);
  for (uint64_t i = 0; i < 9; ++i) v.insert(u256(i), a);
  EXPECT_EQ(v.majority(), std::nullopt);
  v.insert(u256(9), a);
  EXPECT_EQ(v.majority(), a);
  EXPECT_EQ(v.majority(), a);  // reading does not clear
}

TEST_F(IpVoteTest, OneVoterHasOneVote) {
  IpVote v = vote(10);
  for (int i = 0; i < 10; ++i) v.insert(u256(1), addr("1.2.3.4", 9000));
  EXPECT_EQ(v.votes().size(), 1u);
  EXPECT_EQ(v.majority(), std::nullopt);
  v.insert(u256(1), addr("5.6.7.8", 9000));
  EXPECT_EQ(v.votes().at(u256(1)).first, addr("5.6.7.8", 9000));
}

// The votes are cast at 5 s and 105 s. At 305 s the first is exactly 300 s old and counts; one
// nanosecond later a single vote is left, below the threshold of 2.
TEST_F(IpVoteTest, VotesLastFiveMinutesInclusive) {
  Address a = addr("1.2.3.4", 9000);
  IpVote v = vote(2);
  v.insert(u256(1), a);
  clockNow += seconds(100);
  v.insert(u256(2), a);
  clockNow += seconds(200);  // the first vote expires exactly now: it counts
  EXPECT_EQ(v.majority(), a);
  clockNow += nanoseconds(1);
  EXPECT_EQ(v.majority(), std::nullopt);
  EXPECT_EQ(v.votes().size(), 1u);  // removed
  v.insert(u256(1), a);             // renewed
  EXPECT_EQ(v.majority(), a);
}

TEST_F(IpVoteTest, PortsAreCountedApart) {
  IpVote v = vote(2);
  v.insert(u256(1), addr("1.2.3.4", 9000));
  v.insert(u256(2), addr("1.2.3.4", 9001));
  EXPECT_EQ(v.majority(), std::nullopt);
}

TEST_F(IpVoteTest, ATieNamesOneOfTheTwo) {
  Address a = addr("1.2.3.4", 9000), b = addr("5.6.7.8", 9000);
  IpVote v = vote(5);
  // Six votes each put both addresses above the threshold of five, so only the tie decides.
  for (uint64_t i = 0; i < 6; ++i) {
    v.insert(u256(i), a);
    v.insert(u256(100 + i), b);
  }
  auto m = v.majority();
  ASSERT_TRUE(m);
  EXPECT_TRUE(*m == a || *m == b);
  // The one met first while walking the votes.
  Address first = v.votes().begin()->second.first;
  EXPECT_EQ(*m, first);
  EXPECT_EQ(v.majority(), m);
}

}  // namespace
}  // namespace ravo
