#include "discovery/eth/p2p/discoveryv5/enr.h"

#include <gtest/gtest.h>

#include "discovery/eth/rlp/default_writer.h"
#include "foundation/base64.h"
#include "json_lite.h"
#include "test_support.h"

namespace ravo {
namespace {

using testing::Json;

const Json& eip778() {
  static Json j = Json::parse(testing::readFile(testing::testdataPath("enr/eip778.json")));
  return j;
}

EthPrivateKey key() {
  return EthPrivateKey::fromRaw(hexToSeqByte(eip778()["private_key"].str)).value();
}

FieldPair bytesPair(std::string k, Bytes v) {
  return {std::move(k), Field::ofBytes(std::move(v))};
}

// A value written exactly as given (any encoding, not only a list).
FieldPair rawPair(std::string k, std::string_view hexValue) {
  return {std::move(k), Field::ofList(hexToSeqByte(hexValue))};
}

std::vector<FieldPair> v4Pairs() {
  auto pub = key().toPublicKey().toRawCompressed();
  return {{"id", Field::ofString("v4")}, bytesPair("secp256k1", Bytes(pub.begin(), pub.end()))};
}

TEST(NodeRecord, PublishedExampleDecodesVerifiesAndRebuilds) {
  Bytes raw = hexToSeqByte(eip778()["record_rlp_hex"].str);
  auto rec = Record::fromBytes(raw);
  ASSERT_TRUE(rec.isOk()) << rec.error();
  EXPECT_EQ(rec.value().seqNum, 1u);
  ASSERT_EQ(rec.value().pairs.size(), 4u);
  for (size_t i = 0; i < 4; ++i)
    EXPECT_EQ(rec.value().pairs[i].key, eip778()["pairs"][i]["key"].str);
  EXPECT_EQ(rec.value().get<std::string>("id").value(), "v4");
  EXPECT_EQ(rec.value().get<uint16_t>("udp").value(), 30303);
  EXPECT_EQ(rec.value().publicKey, key().toPublicKey());
  auto fields = fromRecord(rec.value());
  EXPECT_EQ(toHex(ByteView(*fields.ip)), "7f000001");
  EXPECT_EQ(fields.udp, 30303);
  EXPECT_FALSE(fields.tcp);
  EXPECT_FALSE(fields.ip6);

  auto built = Record::init(1, key(), parseIpAddress("127.0.0.1"), std::nullopt, 30303);
  ASSERT_TRUE(built.isOk()) << built.error();
  EXPECT_EQ(toHex(built.value().raw), eip778()["record_rlp_hex"].str);
  EXPECT_EQ(built.value(), rec.value());
}

TEST(NodeRecord, SizeLimitIsThreeHundredBytes) {
  std::optional<size_t> exact;
  for (size_t n = 150; n < 260 && !exact; ++n) {
    auto r = Record::init(1, key(), std::nullopt, std::nullopt, std::nullopt,
                          {bytesPair("x", Bytes(n, 7))});
    if (r.isOk() && r.value().raw.size() == maxEnrSize) exact = n;
  }
  ASSERT_TRUE(exact);
  auto at300 = Record::init(1, key(), std::nullopt, std::nullopt, std::nullopt,
                            {bytesPair("x", Bytes(*exact, 7))});
  EXPECT_TRUE(Record::fromBytes(at300.value().raw).isOk());
  auto at301 = Record::init(1, key(), std::nullopt, std::nullopt, std::nullopt,
                            {bytesPair("x", Bytes(*exact + 1, 7))});
  ASSERT_TRUE(at301.isErr());
  EXPECT_EQ(at301.error(), "Record exceeds maximum size");
  Bytes big = at300.value().raw;
  big.push_back(0);
  EXPECT_EQ(Record::fromBytes(big).error(), "Record exceeds maximum size");
}

Bytes signedRaw(std::vector<FieldPair> pairs) {
  return makeEnrRaw(3, key(), pairs).value();
}

TEST(NodeRecord, DecodeFailures) {
  auto withKey = [](std::vector<FieldPair> extra) {
    auto pairs = v4Pairs();
    for (auto& p : extra) pairs.push_back(std::move(p));
    return signedRaw(pairs);
  };
  Bytes tampered = Record::init(1, key(), parseIpAddress("10.0.0.1")).value().raw;
  Bytes ip = {0x84, 10, 0, 0, 1};
  auto at = std::search(tampered.begin(), tampered.end(), ip.begin(), ip.end());
  ASSERT_NE(at, tampered.end());
  at[4] = 2;
  RlpWriter five = initRlpList(5);
  for (int i = 0; i < 5; ++i) five.writeInt(1);
  struct Case {
    const char* what;
    Bytes in;
    std::string error;
  } cases[] = {
      {"empty list", hexToSeqByte("c0"), "Wrong RLP list length"},
      {"five items", five.take(), "Wrong RLP list length"},
      {"a blob", hexToSeqByte("80"), "Record does not contain valid RLP list"},
      {"no data", {}, "Record does not contain valid RLP list"},
      {"bad item", hexToSeqByte("c3830102ff"), "Invalid RLP list"},
      {"3-byte udp", withKey({rawPair("udp", "83010203")}), "Invalid RLP list"},
      {"list as id", signedRaw({rawPair("id", "c0")}), "Invalid RLP list"},
      {"v5", makeEnrAux(1, "v5", key(), {}).value().raw, "Unknown Identity Scheme"},
      {"no id", signedRaw({v4Pairs()[1]}), "No id k:v pair in the ENR"},
      {"empty id", signedRaw({{"id", Field::ofString("")}}), "No id k:v pair in the ENR"},
      {"no key", signedRaw({v4Pairs()[0]}), "No secp256k1 k:v pair in the ENR"},
      {"bad key", signedRaw({v4Pairs()[0], bytesPair("secp256k1", Bytes(33, 9))}),
       "secp: public key format not recognised"},
      {"duplicate key", withKey({bytesPair("z", {1}), bytesPair("z", {2})}),
       "Duplicate key in ENR"},
      {"tampered", tampered, "Signature verfication failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = Record::fromBytes(c.in);
    ASSERT_TRUE(r.isErr());
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(NodeRecord, ParsedRecordsKeepWhatTheyGot) {
  // A padded port, keys out of order, a list value.
  auto pairs = v4Pairs();
  pairs.insert(pairs.begin(), rawPair("udp", "820050"));
  pairs.push_back(rawPair("addrs", "c3820102"));
  auto rec = Record::fromBytes(signedRaw(pairs));
  ASSERT_TRUE(rec.isOk()) << rec.error();
  EXPECT_EQ(rec.value().pairs[0].key, "udp");
  EXPECT_EQ(rec.value().get<uint16_t>("udp").value(), 80);
  EXPECT_EQ(rec.value().pairs.back().value.kind, FieldKind::kList);
  EXPECT_EQ(toHex(rec.value().get<Bytes>("addrs").value()), "c3820102");
  EXPECT_EQ(rec.value().seqNum, 3u);
}

TEST(NodeRecord, BuiltRecordsAreSorted) {
  auto rec = Record::init(2, key(), parseIpAddress("2001:db8::1"), 30303, 9000,
                          {bytesPair("ravo2", {1}), bytesPair("a", {2})});
  ASSERT_TRUE(rec.isOk());
  std::vector<std::string> keys;
  for (const auto& p : rec.value().pairs) keys.push_back(p.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "id", "ip6", "ravo2", "secp256k1", "tcp", "udp"}));
  auto back = Record::fromBytes(rec.value().raw);
  ASSERT_TRUE(back.isOk());
  EXPECT_EQ(back.value().pairs, rec.value().pairs);
  EXPECT_EQ(fromRecord(back.value()).tcp, 30303);

  std::vector<FieldPair> pairs;
  insert(pairs, bytesPair("b", {1}));
  insert(pairs, bytesPair("ab", {1}));
  insert(pairs, bytesPair("a", {1}));
  insert(pairs, bytesPair("\xff", {1}));
  insert(pairs, bytesPair("b", {2}));
  keys.clear();
  for (const auto& p : pairs) keys.push_back(p.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "ab", "b", "\xff"}));
  EXPECT_EQ(pairs[2].value.bytes, Bytes{2});
}

TEST(NodeRecord, FieldAccess) {
  auto rec = Record::init(1, key(), parseIpAddress("1.2.3.4"), 80).value();
  EXPECT_EQ((rec.get<std::array<uint8_t, 16>>("ip").error()), "Invalid byte blob length");
  EXPECT_EQ(rec.get<std::string>("tcp").error(), "Wrong field kind");
  EXPECT_EQ(rec.get<std::string>("nope").error(), "Key not found in ENR");
  EXPECT_EQ(rec.get<Bytes>("tcp").error(), "Invalid rlp type for seq[byte]");
  EXPECT_FALSE(rec.tryGet<std::string>("ip"));
  EXPECT_EQ(rec.tryGet<uint16_t>("tcp"), 80);
  EXPECT_EQ(rec.getPublicKey(), key().toPublicKey());
}

TEST(NodeRecord, Update) {
  auto rec = Record::init(1, key(), parseIpAddress("2001:db8::1"), 30303, 9000).value();
  std::vector<std::string> keys;
  for (const auto& p : rec.pairs) keys.push_back(p.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "ip6", "secp256k1", "tcp", "udp"}));

  Record first = rec;
  ASSERT_TRUE(update(rec, key(), parseIpAddress("2001:db8::1"), 30303).isOk());
  EXPECT_EQ(rec.seqNum, 2u);
  Bytes second = rec.raw;
  EXPECT_NE(second, first.raw);
  ASSERT_TRUE(update(rec, key(), parseIpAddress("2001:db8::1"), 30303).isOk());
  EXPECT_EQ(rec.seqNum, 3u);
  EXPECT_NE(rec.raw, second);
  EXPECT_EQ(rec.pairs, first.pairs) << "nothing changed but the sequence number";
  EXPECT_EQ(rec.publicKey, first.publicKey);

  // A new address and an extra field join the pairs in key order.
  ASSERT_TRUE(update(rec, key(), parseIpAddress("10.0.0.2"), std::nullopt, 9001,
                     {bytesPair("ravo2", {0x0F})})
                  .isOk());
  auto parsed = Record::fromBytes(rec.raw);
  ASSERT_TRUE(parsed.isOk()) << parsed.error();
  EXPECT_EQ(parsed.value().pairs, rec.pairs);
  EXPECT_EQ(parsed.value().seqNum, 4u);
  EXPECT_EQ(toHex(*fromRecord(rec).ip), "0a000002");
  EXPECT_EQ(fromRecord(rec).udp, 9001);
  EXPECT_TRUE(fromRecord(rec).ip6);

  struct Case {
    const char* what;
    Record before;
    EthPrivateKey key;
    std::vector<FieldPair> extra;
    const char* error;
  } cases[] = {
      {"another key",
       rec,
       EthPrivateKey::fromRaw(Bytes(32, 1)).value(),
       {},
       "Public key does not correspond with given private key"},
      {"largest sequence number",
       Record::init(UINT64_MAX, key()).value(),
       key(),
       {},
       "Maximum sequence number reached"},
      {"too big", rec, key(), {bytesPair("big", Bytes(200, 1))}, "Record exceeds maximum size"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    Record r = c.before;
    auto res = update(r, c.key, parseIpAddress("10.9.9.9"), 1, 2, c.extra);
    ASSERT_TRUE(res.isErr());
    EXPECT_EQ(res.error(), c.error);
    EXPECT_EQ(r.raw, c.before.raw);
    EXPECT_EQ(r.pairs, c.before.pairs);
    EXPECT_EQ(r.seqNum, c.before.seqNum);
  }
}

// A field swapped for one of another key in a record near its size limit: with
// both present for a moment the update would fail, so the drop and the set go
// into one signature.
TEST(NodeRecord, UpdateDropsKeysInTheSameSignature) {
  auto rec = Record::init(7, key(), parseIpAddress("10.0.0.1"), 30303, 9000,
                          {bytesPair("a", Bytes(140, 1)), bytesPair("keep", {9})})
                 .value();
  const Record before = rec;
  ASSERT_TRUE(update(rec, key(), std::nullopt, std::nullopt, std::nullopt,
                     {bytesPair("b", Bytes(140, 2))}, {"a", "absent"})
                  .isOk());
  EXPECT_EQ(rec.seqNum, 8u);
  auto parsed = Record::fromBytes(rec.raw);
  ASSERT_TRUE(parsed.isOk()) << parsed.error();
  EXPECT_EQ(parsed.value().pairs, rec.pairs);
  EXPECT_EQ(rec.find("a"), nullptr);
  EXPECT_EQ(rec.tryGet<Bytes>("b"), Bytes(140, 2));
  EXPECT_EQ(rec.tryGet<Bytes>("keep"), Bytes{9});
  EXPECT_EQ(rec.tryGet<uint16_t>("udp"), 9000);

  // A drop alone, and a key both dropped and set, which ends set.
  ASSERT_TRUE(update(rec, key(), std::nullopt, std::nullopt, std::nullopt, {}, {"b"}).isOk());
  EXPECT_EQ(rec.find("b"), nullptr);
  ASSERT_TRUE(update(rec, key(), std::nullopt, std::nullopt, std::nullopt, {bytesPair("keep", {3})},
                     {"keep"})
                  .isOk());
  EXPECT_EQ(rec.tryGet<Bytes>("keep"), Bytes{3});
  EXPECT_EQ(rec.seqNum, 10u);
  EXPECT_EQ(before.seqNum, 7u);
}

TEST(NodeRecord, TextForm) {
  auto published = Record::fromURI(eip778()["record"].str);
  ASSERT_TRUE(published.isOk()) << published.error();
  EXPECT_EQ(toHex(published.value().raw), eip778()["record_rlp_hex"].str);
  EXPECT_EQ(toURI(published.value()), eip778()["record"].str);

  for (size_t n = 0; n < 6; ++n) {
    auto rec = Record::init(n, key(), parseIpAddress("10.0.0.1"), 30303 + n, std::nullopt,
                            {bytesPair("x", Bytes(n * 7 + 1, 0xFB))})
                   .value();
    std::string uri = toURI(rec);
    EXPECT_EQ(uri.find_first_of("=+/"), std::string::npos) << uri;
    EXPECT_EQ(Record::fromURI(uri).value(), rec);
    EXPECT_EQ(Record::fromBase64(toBase64(rec)).value(), rec);
  }

  std::string text = toBase64(published.value());
  std::string oversized = base64::encode(Bytes(301, 0xC0), base64::Url);
  struct Case {
    std::string in;
    std::string error;
  } cases[] = {
      {"enr:" + oversized, "Record exceeds maximum size"},
      {"ENR:" + text, "Invalid URI prefix"},
      {" enr:" + text, "Invalid URI prefix"},
      {text, "Invalid URI prefix"},
      {"enr:" + text + "=", "Base64 decoding error"},
      {"enr:" + text.substr(0, 8) + "+" + text.substr(9), "Base64 decoding error"},
      {"enr:" + text.substr(0, 8) + "/" + text.substr(9), "Base64 decoding error"},
      {"enr:" + text.substr(0, 5), "Base64 decoding error"},
      {"enr:", "Record does not contain valid RLP list"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = Record::fromURI(c.in);
    ASSERT_TRUE(r.isErr());
    EXPECT_EQ(r.error(), c.error);
    Record untouched = published.value();
    EXPECT_FALSE(fromURI(untouched, c.in));
    EXPECT_EQ(untouched, published.value());
  }
  Record filled;
  EXPECT_TRUE(fromURI(filled, eip778()["record"].str));
  EXPECT_EQ(filled, published.value());
  EXPECT_TRUE(fromBytes(filled, published.value().raw));
  EXPECT_FALSE(fromBase64(filled, "Y"));
}

TEST(NodeRecord, DisplayText) {
  auto pub = key().toPublicKey().toRawCompressed();
  std::string pubHex = toHex(ByteView(pub));
  for (auto& c : pubHex) c = static_cast<char>(std::toupper(c));
  // Keys out of order, a bad "ip", an "ip6", a list and a text of our own.
  auto pairs = v4Pairs();
  pairs.insert(pairs.begin(), rawPair("udp", "820050"));
  pairs.push_back(bytesPair("ip", {10, 0, 1}));
  pairs.push_back(bytesPair("ip6", hexToSeqByte("20010db8000000000000000000000001")));
  pairs.push_back(rawPair("addrs", "c3820102"));
  pairs.push_back({"name", Field::ofString("node one")});
  auto rec = Record::fromBytes(signedRaw(pairs));
  ASSERT_TRUE(rec.isOk()) << rec.error();
  EXPECT_EQ(toString(rec.value()), "(3, udp: 80, id: \"v4\", secp256k1: 0x" + pubHex +
                                       ", ip: (Invalid) 0x0A0001, ip6: 2001:db8::1, addrs: (Raw "
                                       "RLP list) 0xC3820102, name: 0x6E6F6465206F6E65)");
  auto built = Record::init(7, key(), parseIpAddress("192.168.1.20"), 9000).value();
  EXPECT_EQ(toString(built),
            "(7, id: \"v4\", ip: 192.168.1.20, secp256k1: 0x" + pubHex + ", tcp: 9000)");
  EXPECT_EQ(toString(Field::ofString("x")), "\"x\"");
  EXPECT_EQ(toString(Field::ofNum(18446744073709551615ull)), "18446744073709551615");
  EXPECT_EQ(toString(Field::ofBytes({})), "0x");
}

TEST(NodeRecordDeathTest, PredefinedKeyInExtraPairs) {
  EXPECT_DEATH((void)Record::init(1, key(), std::nullopt, std::nullopt, std::nullopt,
                                  {bytesPair("ip", {1, 2, 3, 4})}),
               "Predefined key in custom pairs");
  auto rec = Record::init(1, key()).value();
  EXPECT_DEATH(
      (void)update(rec, key(), std::nullopt, std::nullopt, std::nullopt, {bytesPair("udp6", {1})}),
      "Predefined key in custom pairs");
  EXPECT_DEATH(
      (void)update(rec, key(), std::nullopt, std::nullopt, std::nullopt, {}, {"secp256k1"}),
      "Predefined key in custom pairs");
}

}  // namespace
}  // namespace ravo
