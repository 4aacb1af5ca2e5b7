/*
 * Runs the discovery handler against a scripted lookup, and the message cache handler against a
 * real cache. The scripted service hands its future straight to the handler, which picks the first
 * record with the wanted capability and turns it into a peer, an error text or an empty success.
 * Because a test keeps a copy of that same future, it can see whether a time-out or a cancelled
 * handler reached the lookup. The script has to be set before the handler is called.
 */
#include "ravo/ravo_api/handlers.h"

#include <gtest/gtest.h>

#include "dravent/transports/common.h"
#include "ravo/common/enr/builder.h"
#include "ravo/common/enr/record_fixture.h"

namespace ravo {
namespace {

using testing::testEthKey;

// A discv5 service whose lookups answer what the test scripts.
class LookupScript : public Discv5Port {
 public:
  std::function<Future<std::vector<Record>>()> lookup;
  int lookups = 0;
  Future<Result<void, std::string>> start() override { co_return ok(); }
  Future<void> stop() override { co_return; }
  void setLocalRecord(const Record&) override {}
  std::vector<Record> bootstrapRecords() override { return {}; }
  void updateBootstrapRecords(std::vector<Record>) override {}
  Result<void, std::string> updateBootstrapRecords(std::string_view) override { return ok(); }
  Result<void, std::string> updateAnnouncedMultiAddress(std::vector<MultiAddress>) override {
    return ok();
  }
  void setRecordHook(std::function<void(const Record&)>) override {}
  // Plain function, not a coroutine: what the script returns or throws reaches the caller
  // directly.
  Future<std::vector<Record>> findRandomPeers() override {
    ++lookups;
    return lookup();
  }
};

// The seed picks the key and so the peer's identity: two records built from one seed give the same
// peer id. Without `caps` the capability field is not written at all, which is not the same as
// having its flags off.
Record recordOf(uint8_t seed, std::optional<CapabilitiesBitfield> caps, bool withAddress = true) {
  auto b = EnrBuilder::init(testEthKey(seed));
  if (withAddress) b.withIpAddressAndPorts(parseIpAddress("127.0.0.9"), 60000, 9000);
  if (caps) withRavoCapabilities(b, *caps);
  return b.build().value();
}

Future<std::vector<Record>> answering(std::vector<Record> records) {
  return Future<std::vector<Record>>::completedWith(std::move(records));
}

// The two differ in the second and third flag, so a search for Filter passes over the first, and a
// search for Store finds it.
const CapabilitiesBitfield storeOnly = CapabilitiesBitfield::init(false, false, true, true);
const CapabilitiesBitfield withFilter = CapabilitiesBitfield::init(false, true, false, true);

TEST(DiscoveryHandler, TheFirstRecordWithTheCapabilityGivesThePeer) {
  auto d = makeRc<LookupScript>();
  const Record third = recordOf(3, withFilter);
  // Records 1 and 2 lack Filter and record 4 comes after a match, so the third is the answer.
  d->lookup = [&] {
    return answering(
        {recordOf(1, storeOnly), recordOf(2, std::nullopt), third, recordOf(4, withFilter)});
  };
  auto found = waitFor(defaultDiscoveryHandler(d, Capabilities::Filter)());
  ASSERT_TRUE(found.isOk()) << found.error();
  ASSERT_TRUE(found.value().has_value());
  EXPECT_EQ((*found.value())->peerId, toRemotePeerInfo(third).value()->peerId);

  // Each call is a lookup of its own.
  auto again = defaultDiscoveryHandler(d, Capabilities::Store);
  EXPECT_EQ(waitFor(again()).value().value()->peerId,
            toRemotePeerInfo(recordOf(1, storeOnly)).value()->peerId);
  EXPECT_EQ(d->lookups, 2);
}

TEST(DiscoveryHandler, NoSuitableRecordIsSuccessWithoutAPeer) {
  auto d = makeRc<LookupScript>();
  for (auto records : {std::vector<Record>{},
                       std::vector<Record>{recordOf(1, std::nullopt), recordOf(2, storeOnly)}}) {
    d->lookup = [&] { return answering(records); };
    auto found = waitFor(defaultDiscoveryHandler(d, Capabilities::Filter)());
    ASSERT_TRUE(found.isOk());
    EXPECT_FALSE(found.value().has_value());
  }
}

TEST(DiscoveryHandler, ARecordWithoutAnAddressGivesTheConversionsText) {
  auto d = makeRc<LookupScript>();
  // This record does carry Filter, so it is chosen and then fails to convert; the usable second
  // record is not tried in its place.
  const Record bare = recordOf(1, withFilter, false);
  ASSERT_TRUE(toRemotePeerInfo(bare).isErr());
  d->lookup = [&] { return answering({bare, recordOf(2, withFilter)}); };
  auto found = waitFor(defaultDiscoveryHandler(d, Capabilities::Filter)());
  ASSERT_TRUE(found.isErr());
  EXPECT_EQ(found.error(), toRemotePeerInfo(bare).error());
}

TEST(DiscoveryHandler, ALookupPastTheLimitIsCancelled) {
  auto d = makeRc<LookupScript>();
  auto hung = Future<std::vector<Record>>::init("hung lookup");
  d->lookup = [&] { return hung; };
  auto found = waitFor(defaultDiscoveryHandler(d, Capabilities::Filter, milliseconds(50))());
  ASSERT_TRUE(found.isErr());
  EXPECT_EQ(found.error(), "discovery process timed out!");
  EXPECT_TRUE(hung.cancelled());
}

TEST(DiscoveryHandler, CancellingTheHandlerCancelsTheLookup) {
  auto d = makeRc<LookupScript>();
  auto hung = Future<std::vector<Record>>::init("hung lookup");
  d->lookup = [&] { return hung; };
  auto pending = defaultDiscoveryHandler(d, Capabilities::Filter)();
  waitFor(cancelAndWait(pending));
  EXPECT_TRUE(pending.cancelled());
  EXPECT_TRUE(hung.cancelled());
}

TEST(DiscoveryHandler, AFailedLookupFailsTheHandler) {
  auto d = makeRc<LookupScript>();
  // The throw comes before any future exists. The handler still returns one, and the error appears
  // when it is waited for.
  d->lookup = []() -> Future<std::vector<Record>> { throw ValueError("lookup broke"); };
  auto pending = defaultDiscoveryHandler(d, Capabilities::Filter)();
  EXPECT_THROW((void)waitFor(pending), ValueError);
  EXPECT_FALSE(discoveryHandlerOf(nullptr, Capabilities::Filter).has_value());
  EXPECT_TRUE(discoveryHandlerOf(d, Capabilities::Filter).has_value());
}

TEST(MessageCacheHandler, FilesEachMessageAndCompletesAtOnce) {
  auto cache = makeRc<MessageCache>(5);
  cache->pubsubSubscribe("/p");
  auto handler = messageCacheHandler(cache);
  RavoMessage m;
  m.payload = {1};
  m.contentTopic = "/c";
  // The same message arrives three times, so one stays, whatever topic it came on. Completion is
  // checked without waiting on the future: the work is done inside the call.
  for (const char* topic : {"/p", "/p", "/unfollowed"}) {
    auto done = handler(topic, m);
    EXPECT_TRUE(done.completed()) << topic;
  }
  EXPECT_EQ(cache->size(), 1u);
}

}  // namespace
}  // namespace ravo
