/*
 * Exercises how a PeerInfo is built from a private key, how update() turns its listen addresses
 * into announced ones, and how a full address is split into peer id and transport part. update()
 * hands the listen addresses from mapper to mapper, leaves the result in addrs and then signs it
 * into signedPeerRecord. The mappers are coroutines, so the tests drive the loop with waitFor
 * before they look at the result.
 */
#include "libp2p/peerinfo.h"

#include <gtest/gtest.h>

#include <chrono>

#include "dravent/dravent.h"
#include "libp2p/key_test_support.h"

namespace ravo {
namespace {

using testing::hex;

// For literals known to parse: value() is taken without looking at the error.
MultiAddress ma(std::string_view text) {
  return MultiAddress::init(text).value();
}

// Whole seconds, so the result compares directly with a record's sequence number.
int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

using Addrs = std::vector<MultiAddress>;

// A mapper that records what it was given and appends one address, after a turn
// of the loop.
Future<Addrs, Raises<CancelledError>> appendAfterATurn(Addrs in, MultiAddress extra, Addrs* seen) {
  *seen = in;
  // The suspension makes update() wait for a mapper that is not finished at once.
  co_await sleepAsync(milliseconds(1));
  // `in` and `extra` are taken by value because they are used after the suspension; a reference
  // could dangle by then. `seen` already holds the list without `extra`.
  in.push_back(extra);
  co_return in;
}

// An hour is far beyond the 20 ms the cancellation test waits, so this mapper is still pending
// when it is cancelled.
Future<Addrs, Raises<CancelledError>> never(Addrs in) {
  co_await sleepAsync(hours(1));
  co_return in;
}

struct Fixture {
  // Members are initialised in order of declaration, so the generator must stay above the key
  // drawn from it.
  HmacDrbgRef rng = testing::testRng("peer info");
  PrivateKey key = PrivateKey::random(*rng);
  Addrs listen = {ma("/ip4/127.0.0.1/tcp/4001")};
};

TEST(PeerInfo, CreateFillsTheIdentity) {
  Fixture f;
  auto info = PeerInfo::create(f.key, f.listen, {"/ipfs/id/1.0.0"}, "ipfs/0.1.0", "ravo");
  EXPECT_EQ(info->peerId, PeerId::init(f.key).value());
  EXPECT_TRUE(info->publicKey == getPublicKey(f.key).value());
  EXPECT_EQ(info->listenAddrs, f.listen);
  // Creating neither fills the announced addresses nor signs a record; both stay empty until
  // update() runs.
  EXPECT_TRUE(info->addrs.empty());
  EXPECT_TRUE(info->signedPeerRecord.data.peerId.data.empty());
  EXPECT_TRUE(info->signedPeerRecord.envelope.payload.empty());
  auto log = shortLog(*info);
  EXPECT_EQ(log.peerId, toString(info->peerId));
  EXPECT_EQ(log.listenAddrs, std::vector<std::string>{"/ip4/127.0.0.1/tcp/4001"});
  EXPECT_TRUE(log.addrs.empty());
  EXPECT_EQ(log.protocols, std::vector<std::string>{"/ipfs/id/1.0.0"});
  EXPECT_EQ(log.protoVersion, "ipfs/0.1.0");
  EXPECT_EQ(log.agentVersion, "ravo");
}

TEST(PeerInfo, CreateWithAnUnusableKeyRaises) {
  try {
    PeerInfo::create(PrivateKey());  // a missing RSA key
    FAIL();
  } catch (const PeerInfoError& e) {
    EXPECT_STREQ(e.what(), "invalid private key creating PeerInfo: KeyError");
    // The parent keeps the kind of the lower error that the PeerInfoError wraps.
    EXPECT_STREQ(errorName(e.parent()), "ResultError");
  }
}

TEST(PeerInfo, UpdateWithoutMappersSignsTheListenAddresses) {
  Fixture f;
  auto info = PeerInfo::create(f.key, f.listen);
  // The sequence number follows the clock, so the clock is read on both sides of the update to
  // bound it.
  int64_t before = unixNow();
  waitFor(update(info));
  int64_t after = unixNow();
  EXPECT_EQ(info->addrs, f.listen);
  const auto& rec = info->signedPeerRecord.data;
  EXPECT_EQ(rec.peerId, info->peerId);
  ASSERT_EQ(rec.addresses.size(), 1u);
  EXPECT_EQ(rec.addresses[0].address, f.listen[0]);
  EXPECT_GE(static_cast<int64_t>(rec.seqNo), before);
  EXPECT_LE(static_cast<int64_t>(rec.seqNo), after + 1);
  // What peers receive passes the strict check.
  auto back = SignedPeerRecord::decode(encode(info->signedPeerRecord).value());
  ASSERT_TRUE(back.isOk());
  EXPECT_EQ(back.value().data, rec);
}

TEST(PeerInfo, MappersRunInOrderOnEachOthersOutput) {
  Fixture f;
  Addrs seen1, seen2;
  auto a = ma("/ip4/192.0.2.1/tcp/1"), b = ma("/ip4/192.0.2.2/tcp/2");
  // The mappers capture by reference, so the addresses and both lists must outlive the update.
  auto info =
      PeerInfo::create(f.key, f.listen, {}, "", "",
                       {[&](Addrs in) { return appendAfterATurn(std::move(in), a, &seen1); },
                        [&](Addrs in) { return appendAfterATurn(std::move(in), b, &seen2); }});
  waitFor(update(info));
  EXPECT_EQ(seen1, f.listen);
  EXPECT_EQ(seen2, (Addrs{f.listen[0], a}));
  EXPECT_EQ(info->addrs, (Addrs{f.listen[0], a, b}));
  ASSERT_EQ(info->signedPeerRecord.data.addresses.size(), 3u);
  EXPECT_EQ(info->signedPeerRecord.data.addresses[2].address, b);
}

TEST(PeerInfo, CancellingUpdateStopsAtTheWaitingMapper) {
  Fixture f;
  Addrs seen;
  auto a = ma("/ip4/192.0.2.1/tcp/1");
  auto info = PeerInfo::create(f.key, f.listen, {}, "", "",
                               {[&](Addrs in) { return appendAfterATurn(std::move(in), a, &seen); },
                                [](Addrs in) { return never(std::move(in)); }});
  auto running = update(info);
  // Long enough for the first mapper's 1 ms sleep to end and the second to begin its hour.
  waitFor(sleepAsync(milliseconds(20)));
  ASSERT_FALSE(running.finished());
  waitFor(cancelAndWait(running));
  EXPECT_TRUE(running.cancelled());
  // addrs takes over a mapper's output before the next one finishes, while signing waits for the
  // last. A cancelled update therefore leaves addrs changed and the record still unsigned.
  EXPECT_EQ(info->addrs, (Addrs{f.listen[0], a}));
  EXPECT_TRUE(info->signedPeerRecord.envelope.payload.empty());
}

TEST(PeerInfo, UpdatesWithinOneSecondStillIncreaseTheSequenceNumber) {
  Fixture f;
  auto info = PeerInfo::create(f.key, f.listen);
  uint64_t last = 0;
  // Rounds without a pause mostly fall into the same second, where the clock alone would repeat
  // the number.
  for (int i = 0; i < 3; ++i) {
    waitFor(update(info));
    EXPECT_GT(info->signedPeerRecord.data.seqNo, last);
    last = info->signedPeerRecord.data.seqNo;
  }
}

TEST(PeerInfo, ParseFullAddressTable) {
  Fixture f;
  auto pid = PeerId::init(f.key).value();
  std::string p2p = "/p2p/" + toString(pid);
  // An empty error means the parse succeeds. The p2p part must come last: the row with it in the
  // middle fails just like the row without one.
  struct Case {
    std::string text;
    std::string error;
    std::string transport;
  } cases[] = {
      {"/ip4/1.2.3.4/tcp/80" + p2p, "", "/ip4/1.2.3.4/tcp/80"},
      {p2p, "", ""},
      {"/ip4/1.2.3.4/tcp/80", "Missing p2p part from multiaddress!", ""},
      {"/ip4/1.2.3.4" + p2p + "/tcp/80", "Missing p2p part from multiaddress!", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parseFullAddress(ma(c.text));
    if (!c.error.empty()) {
      ASSERT_TRUE(r.isErr());
      EXPECT_EQ(r.error(), c.error);
      continue;
    }
    ASSERT_TRUE(r.isOk()) << r.error();
    EXPECT_EQ(r.value().first, pid);
    EXPECT_EQ(r.value().second.data.buffer.size(),
              c.transport.empty() ? 0u : ma(c.transport).data.buffer.size());
    if (!c.transport.empty()) {
      EXPECT_EQ(r.value().second, ma(c.transport));
    }
  }
  // A p2p component whose value is no valid peer id (0x12 0x10 and 16 bytes breaks
  // the SHA-256 size rule) cannot be made through the address constructors, which
  // check it too; a hand-filled address still gets an error text.
  Bytes bad = hex("a503");  // code 421 as a varint
  Bytes value = hex("1210");
  // Two header bytes and 16 of filling make 18, the length byte appended next.
  value.resize(18, 0xAA);
  bad.push_back(static_cast<uint8_t>(value.size()));
  bad.insert(bad.end(), value.begin(), value.end());
  EXPECT_TRUE(MultiAddress::init(ByteView(bad)).isErr());
  MultiAddress handFilled;
  handFilled.data = initVBuffer(bad);
  EXPECT_TRUE(parseFullAddress(handFilled).isErr());
  EXPECT_TRUE(parseFullAddress(MultiAddress()).isErr());
}

}  // namespace
}  // namespace ravo
