// protobufjs and @chainsafe/enr (tests/interop/records) against our message
// codec and node records: each side decodes what the other encodes.
#include <gtest/gtest.h>

#include "js_peer.h"
#include "json_lite.h"
#include "ravo/common/enr/builder.h"
#include "ravo/ravo_core/message/codec.h"
#include "ravo/ravo_core/peers.h"
#include "ravo/ravo_enr/capabilities.h"
#include "ravo/ravo_enr/multiaddr.h"
#include "ravo/ravo_enr/sharding.h"
#include "test_support.h"

namespace ravo {
namespace {

using testing::Json;

// Runs the JavaScript peer over a JSON array of requests.
Json ask(const std::vector<std::string>& requests) {
  return testing::askJsPeer("records_peer.mjs", requests);
}

// Builds the JSON text by hand, with byte fields as hex. The timestamp goes out as a quoted string
// because a JavaScript number is exact only up to 2^53, about 9.0e15, and stamps such as
// 1700000000000000000 lie far beyond that; a 32-bit version fits a plain number.
std::string msgJson(const RavoMessage& m) {
  return "{\"payload\":\"" + toHex(m.payload) +
         "\",\"contentTopic\":" + testing::jsonText(m.contentTopic) + ",\"meta\":\"" +
         toHex(m.meta) + "\",\"version\":" + std::to_string(m.version) + ",\"timestamp\":\"" +
         std::to_string(m.timestamp) + "\",\"ephemeral\":" + (m.ephemeral ? "true" : "false") +
         ",\"proof\":\"" + toHex(m.proof) + "\"}";
}

void expectSame(const Json& js, const RavoMessage& m) {
  EXPECT_EQ(js["payload"].str, toHex(m.payload));
  EXPECT_EQ(js["contentTopic"].str, m.contentTopic);
  EXPECT_EQ(js["meta"].str, toHex(m.meta));
  EXPECT_EQ(static_cast<uint32_t>(js["version"].num), m.version);
  EXPECT_EQ(js["timestamp"].str, std::to_string(m.timestamp));
  EXPECT_EQ(js["ephemeral"].b, m.ephemeral);
  EXPECT_EQ(js["proof"].str, toHex(m.proof));
}

class RecordInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::jsPeerAvailable({"@chainsafe/enr", "protobufjs"}))
      RAVO_MISSING("node or the packages of tests/interop/records are missing");
  }
};

TEST_F(RecordInterop, MessagesBothWays) {
  RavoMessage full;
  full.payload = Bytes(1000, 0xA5);
  full.contentTopic = "/ravo/2/default-content/proto";
  full.meta = Bytes(64, 3);
  // Above 2147483647, so a side that read the field as signed 32 bits would give -294967296
  // instead.
  full.version = 4000000000u;
  // Negative and beyond 2^53 in size: both the sign and the last digits must survive the 64-bit
  // path on each side.
  full.timestamp = -1700000000123456789;
  full.ephemeral = true;
  full.proof = toBytes("proof bytes");
  RavoMessage stamped;
  stamped.timestamp = 1700000000000000000;
  const RavoMessage records[] = {RavoMessage{}, full, stamped};

  std::vector<std::string> requests;
  for (const auto& m : records)
    requests.push_back("{\"op\":\"pbDecode\",\"hex\":\"" + toHex(encode(m).buffer) + "\"}");
  // The first three requests have the peer decode our bytes and the next three have it encode the
  // same messages, so for i = 1 answers[1] and answers[4] both belong to `full`.
  for (const auto& m : records)
    requests.push_back("{\"op\":\"pbEncode\",\"msg\":" + msgJson(m) + "}");
  Json answers = ask(requests);
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    ASSERT_FALSE(answers[i].has("error")) << answers[i]["error"].str;
    expectSame(answers[i]["msg"], records[i]);
    const Json& enc = answers[3 + i];
    ASSERT_FALSE(enc.has("error")) << enc["error"].str;
    // Only the decoded message is compared, not the bytes, so the two encoders may differ in field
    // order or in how they write defaults.
    auto ours = RavoMessage::decode(hexToSeqByte(enc["hex"].str));
    ASSERT_TRUE(ours.isOk()) << toString(ours.error());
    EXPECT_EQ(ours.value(), records[i]);
  }
}

const EthPrivateKey& key() {
  static EthPrivateKey k = EthPrivateKey::fromRaw(Bytes(32, 0x42)).value();
  return k;
}

PeerId peerIdOf(const EthPublicKey& pub) {
  return PeerId::init(PublicKey(PublicKey::Key(pub.key))).value();
}

Json kvsOf(const Record& r) {
  Json kvs;
  kvs.kind = Json::Object;
  for (const auto& p : r.pairs) {
    Json v;
    v.kind = Json::String;
    if (p.value.kind == FieldKind::kString) v.str = toHex(toBytes(p.value.str));
    if (p.value.kind == FieldKind::kBytes) v.str = toHex(p.value.bytes);
    if (p.value.kind == FieldKind::kNum) {
      // Big-endian without leading zeros: 60000 is 0xea60, so 0x60 goes in first and 0xea is put
      // before it, giving "ea60". Zero skips the loop and gives an empty string.
      Bytes be;
      for (uint64_t n = p.value.num; n != 0; n >>= 8)
        be.insert(be.begin(), static_cast<uint8_t>(n));
      v.str = toHex(be);
    }
    kvs.obj[p.key] = v;
  }
  return kvs;
}

TEST_F(RecordInterop, OurRecordsDecodeThere) {
  std::vector<Record> ours;
  // Three ids are written as an index list and a hundred as a bit vector, which the last check of
  // the test tells apart by the key, `rs` or `rsv`.
  for (uint16_t shards : {3, 100}) {
    auto b = EnrBuilder::init(key(), 5);
    // The bit vector leaves no room for the address fields in 300 bytes.
    if (shards < 64) b.withIpAddressAndPorts(parseIpAddress("10.1.2.3"), 60000, 9000);
    withRavoCapabilities(b, CapabilitiesBitfield::init(true, true, true, true));
    std::vector<MultiAddress> addrs = {MultiAddress::init("/ip4/1.2.3.4/tcp/443/wss").value()};
    withMultiaddrs(b, addrs);
    std::vector<uint16_t> ids;
    // Steps of 7 spread the ids and never repeat one: 7 shares no factor with 1024, and the
    // largest here is 99 * 7 = 693.
    for (uint16_t s = 0; s < shards; ++s) ids.push_back(static_cast<uint16_t>(s * 7 % 1024));
    ASSERT_TRUE(withRavoRelaySharding(b, RelayShards::init(1, ids).value()).isOk());
    ours.push_back(b.build().value());
  }
  std::vector<std::string> requests;
  for (const auto& r : ours)
    requests.push_back("{\"op\":\"enrDecode\",\"hex\":\"" + toHex(r.raw) + "\"}");
  Json answers = ask(requests);
  for (size_t i = 0; i < ours.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_FALSE(answers[i].has("error")) << answers[i]["error"].str;
    EXPECT_EQ(answers[i]["seq"].str, "5");
    EXPECT_EQ(answers[i]["peerId"].str, toString(peerIdOf(key().toPublicKey())));
    Json want = kvsOf(ours[i]);
    // Equal sizes together with a match for each of our keys mean that the peer saw no extra pair
    // either.
    ASSERT_EQ(answers[i]["kvs"].size(), want.size());
    for (const auto& [k, v] : want.obj) EXPECT_EQ(answers[i]["kvs"][k].str, v.str) << k;
    EXPECT_TRUE(answers[i]["kvs"].has(i == 0 ? "rs" : "rsv"));
  }
}

TEST_F(RecordInterop, TheirRecordsDecodeHere) {
  // Each form gets its own cluster, 16 or 17, so the check in the loop also shows which of them
  // was read.
  auto rs = toIndicesList(RelayShards::init(16, std::vector<uint16_t>{1, 5, 1023}).value()).value();
  auto rsv = toBitVector(RelayShards::init(17, std::vector<uint16_t>{0, 64, 999}).value()).value();
  std::vector<MultiAddress> addrs = {MultiAddress::init("/ip4/1.2.3.4/tcp/8000/ws").value()};
  auto ma = encodeMultiaddrs(addrs);
  auto req = [&](std::string extra) {
    return "{\"op\":\"enrMake\",\"privateKey\":\"" + std::string(64, '7') +
           "\",\"seq\":\"9\",\"kvs\":{\"ip\":\"0a000001\",\"tcp\":\"ea60\",\"ravo2\":\"0b\"" +
           extra + "}}";
  };
  // The bit vector and the address list do not fit in one record of 300 bytes.
  Json answers = ask({req(",\"rs\":\"" + toHex(rs) + "\",\"multiaddrs\":\"" + toHex(ma) + "\""),
                      req(",\"rsv\":\"" + toHex(rsv) + "\"")});
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    ASSERT_FALSE(answers[i].has("error")) << answers[i]["error"].str;
    auto rec = Record::fromBytes(hexToSeqByte(answers[i]["hex"].str));
    ASSERT_TRUE(rec.isOk()) << rec.error();
    EXPECT_EQ(rec.value().seqNum, 9u);
    EXPECT_EQ(getCapabilities(rec.value()),
              (std::vector{Capabilities::Relay, Capabilities::Store, Capabilities::Lightpush}));
    auto shards = relaySharding(toTyped(rec.value()).value());
    ASSERT_TRUE(shards);
    EXPECT_EQ(shards->clusterId, i == 0 ? 16 : 17);
    EXPECT_EQ(shards->shardIds,
              i == 0 ? (std::vector<uint16_t>{1, 5, 1023}) : (std::vector<uint16_t>{0, 64, 999}));
    if (i == 0) {
      EXPECT_EQ(rec.value().get<Bytes>("multiaddrs").value(), ma);
    }
    // The peer id must match the one the other side derived from the same private key, and the
    // address is put together from the record's `ip` and `tcp` pairs.
    auto peer = toRemotePeerInfo(rec.value());
    ASSERT_TRUE(peer.isOk()) << peer.error();
    EXPECT_EQ(toString(peer.value()->peerId), answers[i]["peerId"].str);
    EXPECT_EQ(toString(peer.value()->addrs.at(0)), "/ip4/10.0.0.1/tcp/60000");
  }
}

}  // namespace
}  // namespace ravo
