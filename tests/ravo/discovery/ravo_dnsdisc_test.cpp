// DNS node-list discovery against independent parts: the lists are written by
// make_tree.mjs (npm packages, not our tree code) and served by dnsmasq on
// port 53 of loopback addresses of this process's own. Scripted servers of
// the test stand in where a server must stay silent, record that nothing
// asked, or answer several texts for one name.
#include "ravo/discovery/ravo_dnsdisc.h"

#include <gmock/gmock.h>

#include <string>
#include <vector>

#include "dnsdisc_support.h"
#include "dravent/transports/transport_support.h"
#include "libp2p/key_test_support.h"
#include "libp2p/nameresolving/dns_test_support.h"
#include "libp2p/switch_support.h"
#include "ravo/discovery/dnsdisc_read_support.h"
#include "ravo/factory/conf_log_support.h"
#include "ravo/node/address_text_support.h"
#include "test_support.h"

namespace ravo {
namespace {

using testing::dnsDiscovered;
using testing::dnsErrors;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using testing::LogCapture;
using testing::LoggedRecord;
using testing::madeLeaf;
using testing::MadeTree;
using testing::processAddress;
using testing::recordsNamed;
using testing::TestDnsServer;
using testing::withKeyOf;

// Checks retrieveDynamicBootstrapNodes from the outside: a test hands it a list URL and name
// server addresses, then compares the returned peers, the captured log records and the change in
// the metrics. The fixture serves one set of lists for the whole suite, so the tests only read
// them. The metrics carry over from test to test, so a test reads them before the call and checks
// the difference. Scripted servers share one address and port, so a test closes its server before
// another can take its place.
const std::string kDnsmasqAddress = processAddress(131);
const std::string kScriptedAddress = processAddress(132);

// Keeps the order and the number of peers: one without a record yields a placeholder instead of
// being dropped, so it shows up as a mismatch in the comparisons.
std::vector<std::string> enrTexts(const std::vector<RemotePeerInfoRef>& peers) {
  std::vector<std::string> out;
  for (const auto& p : peers) out.push_back(p->enr ? toURI(*p->enr) : "(no record)");
  return out;
}

// The lists of every test, one dnsmasq serving them all under "test":
//   three.test  two dialable leaves and one without an address;
//   five.test   five dialable leaves;
//   empty.test  no leaf;
//   long.test   one leaf whose text is longer than one TXT string;
// and URLs that cannot be read: three.test under another key, and a domain
// without a root.
class DnsDiscoveryTest : public testing::TransportTest {
 protected:
  static void SetUpTestSuite() {
    // The order of these entries must match the List enum, because tree() uses the enum value as
    // the index. The third leaf of three.test is made without a port and is the one that cannot
    // become a peer.
    lists_ = new testing::ServedTrees(
        kDnsmasqAddress, "test",
        {{"three.test", 1, {madeLeaf(11, 60011), madeLeaf(12, 60012), madeLeaf(13)}},
         {"five.test",
          2,
          {madeLeaf(21, 60021), madeLeaf(22, 60022), madeLeaf(23, 60023), madeLeaf(24, 60024),
           madeLeaf(25, 60025)}},
         {"empty.test", 3, {}},
         {"long.test", 4, {madeLeaf(41, 60041, std::string(300, 'a'))}},
         {"other.test", 5, {}}});
    lists_->serve();
  }
  static void TearDownTestSuite() {
    delete lists_;
    lists_ = nullptr;
  }
  void SetUp() override {
    // Looked at before the assertion below, because both cases report through the same failure
    // text. A fatal failure in SetUp keeps the test body from running against lists that are not
    // served.
    if (lists_->missing()) RAVO_MISSING(lists_->failure);
    ASSERT_TRUE(lists_->failure.empty()) << lists_->failure;
  }

  // The lists in the order they were written.
  enum List { Three, Five, Empty, Long, OtherKey };
  // The enum value is the position in the list set, so OtherKey (4) selects other.test.
  static const MadeTree& tree(List list) { return (*lists_)[list]; }
  // Blocks until the read has ended. A test that must act while the read is pending has to call
  // retrieveDynamicBootstrapNodes itself and hold the future.
  static DnsDiscoveryResult retrieve(const std::string& url,
                                     std::vector<std::string> servers = {kDnsmasqAddress}) {
    std::vector<IpAddress> ips;
    for (const auto& s : servers) ips.push_back(parseIpAddress(s));
    return waitFor(retrieveDynamicBootstrapNodes(url, ips, testing::testRng("dnsdisc")));
  }
  // A scripted server on port 53 of this process's second address.
  static Rc<TestDnsServer> scriptedServer() {
    // Port 53 is required because retrieve() passes bare IP addresses, leaving no way to name
    // another port.
    return makeRc<TestDnsServer>(initTAddress(kScriptedAddress, 53));
  }

  // Owned by the suite: created in SetUpTestSuite, deleted in TearDownTestSuite, and valid only
  // between the two.
  static testing::ServedTrees* lists_;
};
testing::ServedTrees* DnsDiscoveryTest::lists_ = nullptr;

TEST_F(DnsDiscoveryTest, LeavesThatConvertBecomePeersAndTheOthersAreCounted) {
  const MadeTree& three = tree(Three);
  // The baseline and the capture must both exist before the call, since the last check compares
  // against them.
  const testing::DnsReadBaseline before;
  LogCapture capture;
  auto got = retrieve(three.url);
  ASSERT_TRUE(got.isOk()) << got.error();
  EXPECT_THAT(enrTexts(got.value()), ElementsAre(three.leaves[0], three.leaves[1]));
  // Guards the index on the next line.
  ASSERT_EQ(got.value().size(), 2u);
  EXPECT_THAT(testing::texts(got.value()[1]->addrs), ElementsAre("/ip4/127.0.0.1/tcp/60012"));

  testing::expectThreeLeavesOneUnaddressed(capture, before);
}

TEST_F(DnsDiscoveryTest, EveryCallReadsTheWholeListAndTheGaugeAccumulates) {
  const MadeTree& five = tree(Five);
  const double gauge = dnsDiscovered();
  for (int call = 0; call < 2; ++call) {
    LogCapture capture;
    auto got = retrieve(five.url);
    ASSERT_TRUE(got.isOk()) << got.error();
    EXPECT_THAT(enrTexts(got.value()), ElementsAreArray(five.leaves));
    // One lookup is logged for each TXT name of the list, in the second call as in the first. The
    // capture is new in each round, so an answer remembered from the first call would make this
    // count fall short.
    EXPECT_EQ(recordsNamed(capture, "resolving").size(), five.txt.size()) << "call " << call;
  }
  // Two calls with five peers each add 5 + 5 = 10, although both calls found the same nodes.
  EXPECT_EQ(dnsDiscovered() - gauge, 10);
}

TEST_F(DnsDiscoveryTest, AListWithoutLeavesIsAnEmptySuccess) {
  const double gauge = dnsDiscovered();
  LogCapture capture;
  auto got = retrieve(tree(Empty).url);
  ASSERT_TRUE(got.isOk()) << got.error();
  EXPECT_THAT(got.value(), IsEmpty());
  EXPECT_THAT(
      recordsNamed(capture, "No ENR retrieved from client tree"),
      ElementsAre(LoggedRecord{"TRC", "No ENR retrieved from client tree", "ravo dnsdisc", ""}));
  EXPECT_THAT(recordsNamed(capture, "Successfully discovered nodes"), IsEmpty());
  EXPECT_EQ(dnsDiscovered(), gauge);
}

TEST_F(DnsDiscoveryTest, ALeafLongerThanOneTxtStringComesThroughWhole) {
  const MadeTree& list = tree(Long);
  // A single TXT string holds at most 255 bytes. Without this check the test could pass on a leaf
  // that never needed splitting.
  ASSERT_GT(list.leaves[0].size(), 255u);
  auto got = retrieve(list.url);
  ASSERT_TRUE(got.isOk()) << got.error();
  EXPECT_THAT(enrTexts(got.value()), ElementsAre(list.leaves[0]));
}

TEST_F(DnsDiscoveryTest, AListThatCannotBeReadFailsEachCallAfresh) {
  struct Case {
    const char* what;
    std::string url;
  } cases[] = {
      {"signed by another key", withKeyOf(tree(OtherKey), "three.test")},
      {"a domain without a root", withKeyOf(tree(Three), "absent.test")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Takes what follows the '@', so a URL ending in "@three.test" gives "three.test", the name
    // the first lookup must ask for.
    const std::string rootName = c.url.substr(c.url.find('@') + 1);
    for (int call = 0; call < 2; ++call) {
      const double failures = dnsErrors("tree_sync_failure"), gauge = dnsDiscovered();
      LogCapture capture;
      auto got = retrieve(c.url);
      ASSERT_TRUE(got.isErr());
      EXPECT_EQ(got.error(), "Node discovery failed");
      // Exactly one failure is counted per call, and the second call counts its own.
      EXPECT_EQ(dnsErrors("tree_sync_failure") - failures, 1);
      EXPECT_EQ(dnsDiscovered(), gauge);
      EXPECT_THAT(testing::messagesAt(capture, "ERR"),
                  ElementsAre("Failed to synchronise client tree"));
      auto lookups = recordsNamed(capture, "resolving");
      ASSERT_FALSE(lookups.empty());
      // The second call also starts at the root name, so the earlier failure was not remembered.
      EXPECT_EQ(lookups[0].props, "domain=" + rootName) << "call " << call;
    }
  }
}

TEST_F(DnsDiscoveryTest, AUrlThatIsNoListAsksNobody) {
  struct Case {
    std::string url;
    bool warned;
  } cases[] = {{"", false}, {"enrtree:/x", true}, {"foo", true}, {"enrtree://bad", true}};
  // This server is the only one given to the calls below, so any lookup they made would end up in
  // its questions.
  auto listener = scriptedServer();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    LogCapture capture;
    auto got = retrieve(c.url, {kScriptedAddress});
    ASSERT_TRUE(got.isOk()) << got.error();
    EXPECT_THAT(got.value(), IsEmpty());
    EXPECT_THAT(testing::messagesAt(capture, "WRN"),
                c.warned ? std::vector<std::string>{"Failed to init Ravo DNS discovery"}
                         : std::vector<std::string>{});
    auto records = testing::textRecords(capture);
    // Guards back() on the next line. The record must be both the last one and, by the count
    // further down, logged only once.
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back(), (LoggedRecord{"DBG",
                                            "No method for retrieving dynamic bootstrap nodes "
                                            "specified.",
                                            "ravo dnsdisc", ""}));
    EXPECT_EQ(
        recordsNamed(capture, "No method for retrieving dynamic bootstrap nodes specified.").size(),
        1u);
  }
  // Run before the check so that a question still on its way is not overlooked.
  testing::steps(3);
  EXPECT_THAT(listener->questions, IsEmpty());
  waitFor(listener->close());
}

TEST_F(DnsDiscoveryTest, OnlyTheFirstTextOfAnAnswerIsTheEntry) {
  // Each name of the list answers its text and a decoy: first, or second.
  const MadeTree& three = tree(Three);
  for (bool decoyFirst : {false, true}) {
    SCOPED_TRACE(decoyFirst ? "decoy first" : "entry first");
    auto server = scriptedServer();
    for (const auto& [name, text] : three.txt) {
      std::vector<std::string> strings;
      // Cuts the text into pieces of at most 255 bytes: 300 bytes give 255 and 45. The "at == 0"
      // part lets an empty text still produce one empty string.
      for (size_t at = 0; at < text.size() || at == 0; at += 255)
        strings.push_back(text.substr(at, 255));
      auto entry = testing::txtRecord(strings), decoy = testing::txtRecord({"decoy"});
      server->zone[{name, DnsType::TXT}] =
          decoyFirst ? std::vector{decoy, entry} : std::vector{entry, decoy};
    }
    auto got = retrieve(three.url, {kScriptedAddress});
    if (decoyFirst) {
      // The decoy also comes first for the root name, so the read already fails there.
      EXPECT_TRUE(got.isErr());
    } else {
      ASSERT_TRUE(got.isOk()) << got.error();
      EXPECT_THAT(enrTexts(got.value()), ElementsAre(three.leaves[0], three.leaves[1]));
    }
    // Frees the address for the server of the next round.
    waitFor(server->close());
  }
}

TEST_F(DnsDiscoveryTest, ASilentFirstNameServerGivesWayToTheSecond) {
  auto silent = scriptedServer();
  silent->behaviour = testing::Behaviour::Silent;
  auto got = retrieve(tree(Three).url, {kScriptedAddress, kDnsmasqAddress});
  ASSERT_TRUE(got.isOk()) << got.error();
  // Both peers can only have come through dnsmasq, since the first server answers nothing.
  EXPECT_EQ(got.value().size(), 2u);
  // Asked once, on port 53: the resolver turned to the second server for good.
  ASSERT_EQ(silent->questions.size(), 1u);
  EXPECT_EQ(silent->questions[0].first, "three.test");
  waitFor(silent->close());
}

TEST_F(DnsDiscoveryTest, CancellingTheReadCancelsTheCallAndCountsNothing) {
  auto silent = scriptedServer();
  silent->behaviour = testing::Behaviour::Silent;
  const double failures = dnsErrors("tree_sync_failure"), gauge = dnsDiscovered();
  LogCapture capture;
  // Called directly, not through retrieve(), because the test needs the unfinished future to
  // cancel it.
  auto call = retrieveDynamicBootstrapNodes(tree(Three).url, {parseIpAddress(kScriptedAddress)},
                                            testing::testRng("dnsdisc"));
  waitFor(sleepAsync(milliseconds(200)));
  // Shows that the read is still waiting on the silent server. Had it ended already, the
  // cancellation would test nothing.
  ASSERT_FALSE(call.finished());
  waitFor(cancelAndWait(call));
  EXPECT_TRUE(call.cancelled());
  // A cancelled read is not a failed one: neither metric moves and no error is logged.
  EXPECT_EQ(dnsErrors("tree_sync_failure"), failures);
  EXPECT_EQ(dnsDiscovered(), gauge);
  EXPECT_THAT(testing::messagesAt(capture, "ERR"), IsEmpty());
  waitFor(silent->close());
}

TEST(DnsDiscoveryInit, ANonListUrlIsRefusedWithTheClientsText) {
  auto resolver = [](std::string) { return Future<std::string>::completedWith(std::string()); };
  auto made = RavoDnsDiscovery::init("enrtree://bad@nodes.test", resolver);
  ASSERT_TRUE(made.isErr());
  EXPECT_EQ(made.error(), "Failed to create client");
}

}  // namespace
}  // namespace ravo
