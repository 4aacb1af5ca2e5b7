/*
 * Exercises the base group manager on its own: root lookups in the window of valid roots, the two
 * callback slots, and the placeholder bodies of its operations. The placeholders report in two
 * ways, some through an error result and others through a future that has already failed, and the
 * tests check the message of each. No test needs a set-up manager, since lookups read validRoots
 * directly and setters only fill their slot.
 */
#include "ravo/ravo_rln_relay/group_manager/group_manager_base.h"

#include <gtest/gtest.h>

#include <exception>

#include "dravent/asyncfutures.h"

namespace ravo {
namespace {

// Consecutive bytes count up from the seed, so different seeds give roots that differ at every
// position.
MerkleNode root(uint8_t seed) {
  MerkleNode r{};
  for (size_t i = 0; i < r.size(); ++i) r[i] = static_cast<uint8_t>(seed + i);
  return r;
}

// Overrides nothing: a subclass must still get every base body.
class BareManager : public GroupManager {};

// Turns a failed future into its message by rethrowing the stored exception. An unfailed future or
// an error of another kind yields a fixed text, which then shows up in the caller's comparison.
std::string failureText(const FutureBaseRef& fut) {
  EXPECT_TRUE(fut->finished()) << "a placeholder's future is finished when it returns";
  if (!fut->failed()) return "not failed";
  try {
    std::rethrow_exception(fut->internalError);
  } catch (const CatchableError& e) {
    return e.msg();
  }
  return "not a recoverable error";
}

TEST(GroupManagerBase, RootWindowLookups) {
  GroupManager gm;
  EXPECT_EQ(gm.indexOfRoot(root(0)), -1);
  EXPECT_FALSE(gm.validateRoot(root(0)));

  gm.validRoots = {root(0), root(1), root(2)};
  EXPECT_EQ(gm.indexOfRoot(root(0)), 0);
  EXPECT_EQ(gm.indexOfRoot(root(2)), 2);
  // One flipped bit in the last byte is enough to miss, so a lookup has to compare the whole root.
  MerkleNode near = root(1);
  near[31] ^= 1;
  EXPECT_EQ(gm.indexOfRoot(near), -1);
  EXPECT_FALSE(gm.validateRoot(near));

  gm.validRoots.push_back(root(0));
  EXPECT_EQ(gm.indexOfRoot(root(0)), 0) << "the older copy";

  gm.validRoots = {root(1), root(2), root(3)};
  EXPECT_FALSE(gm.validateRoot(root(0))) << "a dropped root no longer validates";
  for (uint8_t s : {1, 2, 3}) EXPECT_TRUE(gm.validateRoot(root(s)));
}

TEST(GroupManagerBase, CallbackSettersReplaceTheirOwnSlotOnly) {
  GroupManager gm;
  std::vector<int> calls;
  gm.onRegister([&](std::vector<Membership>) {
    calls.push_back(1);
    return Future<void>::completedVoid();
  });
  gm.onRegister([&](std::vector<Membership>) {
    calls.push_back(2);
    return Future<void>::completedVoid();
  });
  EXPECT_FALSE(gm.withdrawCb.has_value());
  ASSERT_TRUE(gm.registerCb.has_value());
  waitFor((*gm.registerCb)({}));
  // The second onRegister replaced the first callback, so one call records only a 2.
  EXPECT_EQ(calls, std::vector<int>{2});

  gm.onWithdraw([&](std::vector<Membership>) {
    calls.push_back(3);
    return Future<void>::completedVoid();
  });
  waitFor((*gm.registerCb)({}));
  EXPECT_EQ(calls, (std::vector<int>{2, 2}));
}

TEST(GroupManagerBase, PlaceholdersNameTheirOperation) {
  Rc<GroupManager> plain = makeRc<GroupManager>();
  Rc<GroupManager> derived = makeRc<BareManager>();
  // Both objects are called through the base pointer, so the derived one shows that inheriting
  // changes no message.
  for (const Rc<GroupManager>& gm : {plain, derived}) {
    // Error results.
    auto inited = gm->init();
    ASSERT_TRUE(inited.completed());
    EXPECT_EQ(waitFor(inited).error(), "init proc for GroupManager is not implemented yet");
    EXPECT_EQ(waitFor(gm->startGroupSync()).error(),
              "startGroupSync proc for GroupManager is not implemented yet");
    EXPECT_EQ(gm->verifyProof({}, RateLimitProof{}).error(), "verifyProof is not implemented");
    EXPECT_EQ(gm->generateProof({}, Epoch{}, 0, DefaultRlnIdentifier).error(),
              "generateProof is not implemented");

    // Failed futures.
    const std::pair<FutureBaseRef, std::string> failing[] = {
        {gm->register_(RateCommitment{}), "register"},
        {gm->register_(IdentityCredential{}, 1), "register"},
        {gm->registerBatch({}), "registerBatch"},
        {gm->withdraw({}), "withdraw"},
        {gm->withdrawBatch({}), "withdrawBatch"},
        {gm->atomicBatch({}, {}), "atomicBatch"},
        {gm->stop(), "stop"},
        {gm->isReady(), "isReady"},
    };
    for (const auto& [fut, name] : failing) {
      EXPECT_EQ(failureText(fut), name + " proc for GroupManager is not implemented yet");
    }
    EXPECT_FALSE(gm->initialized);
    EXPECT_TRUE(gm->validRoots.empty());
  }
}

}  // namespace
}  // namespace ravo
