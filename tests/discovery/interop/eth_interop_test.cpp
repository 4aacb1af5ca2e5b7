// Independent implementations from the npm registry against our RLP, keys and
// node records, as black boxes: @ethereumjs/rlp, @noble/curves with
// @noble/hashes and @chainsafe/enr, through tests/interop/records/
// records_peer.mjs. Each side decodes what the other encodes.
#include <gtest/gtest.h>

#include <random>

#include "discovery/eth/common/addresses.h"
#include "discovery/eth/p2p/discoveryv5/enr.h"
#include "discovery/eth/rlp.h"
#include "discovery/eth/rlp/default_writer.h"
#include "discovery/eth/rlp/rlp_values.h"
#include "discovery/eth/rlp/writer.h"
#include "js_peer.h"
#include "test_support.h"

namespace ravo {
namespace {

using testing::askJsPeer;
using testing::Json;
using testing::RlpValue;

// Looks for node and the four packages before each test, so that their absence is reported as such
// and not as a wrong answer.
class EthInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::jsPeerAvailable(
            {"@ethereumjs/rlp", "@noble/curves", "@noble/hashes", "@chainsafe/enr"}))
      RAVO_MISSING("node or the packages of tests/interop/records are missing");
  }
};

// The peer's JSON form of RLP values: "0x…" for blobs, arrays for lists.
std::string jsonOf(const RlpValue& v) {
  if (!v.isList) return "\"" + to0xHex(v.blob) + "\"";
  std::string out = "[";
  // The first item gets no comma, and an empty list comes out as "[]".
  for (size_t i = 0; i < v.items.size(); ++i) out += (i ? "," : "") + jsonOf(v.items[i]);
  return out + "]";
}

bool same(const Json& js, const RlpValue& v) {
  // The kind is compared first, so an empty blob and an empty list never match.
  if (v.isList != (js.kind == Json::Array)) return false;
  if (!v.isList) return js.str == to0xHex(v.blob);
  // Equal sizes are settled before the loop, which keeps js[i] within the peer's array.
  if (js.size() != v.items.size()) return false;
  for (size_t i = 0; i < v.items.size(); ++i)
    if (!same(js[i], v.items[i])) return false;
  return true;
}

// Reads the element at the reader's position back into a value.
RlpValue readValue(Rlp& r) {
  RlpValue v;
  if (!r.isList()) {
    v.blob = r.read<Bytes>();
    return v;
  }
  v.isList = true;
  // The end has to be noted before entering. The recursion leaves the reader just past each
  // element, whether blob or list, and the loop relies on that to stop exactly at the end; for an
  // empty list it does not run at all.
  RlpItem list = r.item();
  r.enterList();
  while (r.position() < list.end) v.items.push_back(readValue(r));
  return v;
}

TEST_F(EthInterop, RlpBothWays) {
  // A fixed seed gives the same values on every run, so a failing index can be reproduced.
  std::mt19937 rng(1459);
  std::vector<RlpValue> values;
  for (int i = 0; i < 60; ++i) values.push_back(testing::randomValue(rng));
  // Answers are matched to requests by position alone: first a decode per value, then an encode
  // per value, then the integers. With 60 values these are 0 to 59, 60 to 119 and 120 to 127, so a
  // request added in between shifts the indexes used below.
  std::vector<std::string> requests;
  std::vector<Bytes> ours;
  for (const auto& v : values) {
    ours.push_back(encodeWith([&v](auto& w) { testing::writeValue(w, v); }));
    requests.push_back("{\"op\":\"rlpDecode\",\"hex\":\"" + toHex(ours.back()) + "\"}");
  }
  for (const auto& v : values)
    requests.push_back("{\"op\":\"rlpEncode\",\"value\":" + jsonOf(v) + "}");
  // Integers: 64-bit and 256-bit.
  const char* ints[] = {
      "0",
      "1",
      "127",
      "128",
      "256",
      "18446744073709551615",
      "57896044618658097711785492504343953926634992332820282019728792003956564819968",
      "115792089237316195423570985008687907853269984665640564039457584007913129639935"};
  // The integers travel as text because a JavaScript number is exact only up to 2^53, which the
  // last three exceed: 2^64 - 1, 2^255 and 2^256 - 1.
  for (const char* n : ints)
    requests.push_back(std::string("{\"op\":\"rlpEncode\",\"value\":{\"int\":\"") + n + "\"}}");
  Json answers = askJsPeer("records_peer.mjs", requests);
  for (size_t i = 0; i < values.size(); ++i) {
    SCOPED_TRACE(i);
    const Json& decoded = answers[i];
    ASSERT_FALSE(decoded.has("error")) << decoded["error"].str;
    EXPECT_TRUE(same(decoded["value"], values[i]));
    const Json& encoded = answers[values.size() + i];
    ASSERT_FALSE(encoded.has("error")) << encoded["error"].str;
    Bytes theirs = hexToSeqByte(encoded["hex"].str);
    EXPECT_EQ(theirs, ours[i]);
    // Reads the peer's bytes rather than ours, so our reader is tried on foreign output.
    Rlp r(theirs);
    RlpValue back = readValue(r);
    EXPECT_FALSE(r.hasData());
    // RlpValue has no equality operator; the JSON text stands in for one, as it shows both nesting
    // and contents.
    EXPECT_EQ(jsonOf(back), jsonOf(values[i]));
  }
  for (size_t i = 0; i < std::size(ints); ++i) {
    SCOPED_TRACE(ints[i]);
    // Skips the two blocks of answers for the random values.
    const Json& a = answers[2 * values.size() + i];
    ASSERT_FALSE(a.has("error")) << a["error"].str;
    EXPECT_EQ(a["hex"].str, toHex(encode(UInt256::parse(ints[i], 10))));
  }
}

TEST_F(EthInterop, KeysSignaturesEcdhAndAddresses) {
  std::vector<EthPrivateKey> keys;
  // Hashing one-byte seeds gives fixed 32-byte private keys, the same on every run.
  for (uint8_t seed : {1, 2, 0x42, 0x7F, 0xA5})
    keys.push_back(EthPrivateKey::fromRaw(keccak256(Bytes{seed}).data).value());
  Hash32 digest = keccak256(toBytes("a message to sign"));
  std::vector<std::string> requests;
  // Three requests per key, so key i owns answers 3i, 3i + 1 and 3i + 2. The ECDH partner is the
  // next key, with the last one wrapping round to the first.
  for (size_t i = 0; i < keys.size(); ++i) {
    std::string sk = toHex(ByteView(keys[i].key.data));
    std::string peer = toHex(ByteView(keys[(i + 1) % keys.size()].toPublicKey().toRawCompressed()));
    requests.push_back("{\"op\":\"ethKey\",\"privateKey\":\"" + sk + "\"}");
    requests.push_back("{\"op\":\"sign\",\"privateKey\":\"" + sk + "\",\"hash\":\"" +
                       toHex(ByteView(digest.data)) + "\"}");
    requests.push_back("{\"op\":\"ecdh\",\"privateKey\":\"" + sk + "\",\"publicKey\":\"" + peer +
                       "\"}");
  }
  Json answers = askJsPeer("records_peer.mjs", requests);
  for (size_t i = 0; i < keys.size(); ++i) {
    SCOPED_TRACE(i);
    const Json& key = answers[3 * i];
    ASSERT_FALSE(key.has("error")) << key["error"].str;
    EthPublicKey pub = keys[i].toPublicKey();
    EXPECT_EQ(key["publicKey"].str, toString(pub));
    EXPECT_EQ(key["compressed"].str, toHex(ByteView(pub.toRawCompressed())));
    EXPECT_EQ(key["address"].str, to0xHex(to<EthAddress>(pub)));
    const Json& sig = answers[3 * i + 1];
    ASSERT_FALSE(sig.has("error")) << sig["error"].str;
    // The 65 raw bytes are r and s, 32 each, then the recovery id at index 64. Comparing
    // signatures byte for byte works only if both sides derive the nonce from key and digest in
    // the same way; a random nonce would give a different signature each time.
    auto raw = sign(keys[i], digest).toRaw();
    EXPECT_EQ(sig["r"].str + sig["s"].str, toHex(ByteView(raw).first(64)));
    EXPECT_EQ(sig["recovery"].integer(), raw[64]);
    const Json& secret = answers[3 * i + 2];
    ASSERT_FALSE(secret.has("error")) << secret["error"].str;
    // Uses the same neighbour whose compressed public key went into the request, so both sides
    // multiply the same point by the same scalar.
    EXPECT_EQ(secret["secret"].str,
              toHex(ByteView(
                  ecdhSharedSecretFull(keys[i], keys[(i + 1) % keys.size()].toPublicKey()).data)));
  }
}

FieldPair bytesPair(std::string k, Bytes v) {
  return {std::move(k), Field::ofBytes(std::move(v))};
}

TEST_F(EthInterop, RecordsInBothFormsBothWays) {
  auto key = EthPrivateKey::fromRaw(Bytes(32, 0x21)).value();
  // The node's own fields as byte values, and a value that is a list.
  Bytes multiaddrs = hexToSeqByte("000a04010203040601bb");
  // The two records differ in shape: the first has an IPv4 address and two ports, the second an
  // IPv6 address and only one port. The 130-byte value needs the long blob form, b8 82, and
  // c483010203 is an encoded list holding one three-byte blob.
  std::vector<Record> ours = {
      Record::init(3, key, parseIpAddress("10.0.0.7"), 30303, 9000,
                   {bytesPair("ravo2", {0x0F}), bytesPair("rs", hexToSeqByte("00010200010005")),
                    bytesPair("multiaddrs", multiaddrs)})
          .value(),
      Record::init(
          4, key, parseIpAddress("2001:db8::7"), std::nullopt, 9000,
          {bytesPair("rsv", Bytes(130, 0x11)), {"lst", Field::ofList(hexToSeqByte("c483010203"))}})
          .value(),
  };
  std::vector<std::string> requests;
  // Each record is sent twice, as bytes and as its text, so answers 2i and 2i + 1 belong to record
  // i; the loop below finds it with i / 2.
  for (const auto& r : ours) {
    requests.push_back("{\"op\":\"enrDecode\",\"hex\":\"" + toHex(r.raw) + "\"}");
    requests.push_back("{\"op\":\"enrDecodeTxt\",\"txt\":" + testing::jsonText(toURI(r)) + "}");
  }
  std::string theirKey = toHex(ByteView(keccak256(toBytes("their key")).data));
  requests.push_back("{\"op\":\"enrMake\",\"privateKey\":\"" + theirKey +
                     "\",\"seq\":\"11\",\"kvs\":{\"ip\":\"0a000001\",\"udp\":\"2328\","
                     "\"ravo2\":\"0b\",\"rs\":\"000100020001\",\"multiaddrs\":\"" +
                     toHex(multiaddrs) + "\"}}");
  Json answers = askJsPeer("records_peer.mjs", requests);
  for (size_t i = 0; i < 2 * ours.size(); ++i) {
    SCOPED_TRACE(i);
    const Json& a = answers[i];
    ASSERT_FALSE(a.has("error")) << a["error"].str;
    const Record& r = ours[i / 2];
    EXPECT_EQ(a["seq"].str, std::to_string(r.seqNum));
    // Together with finding each of our keys below, equal counts rule out extra keys on the peer's
    // side.
    EXPECT_EQ(a["kvs"].size(), r.pairs.size());
    for (const auto& p : r.pairs) {
      ASSERT_TRUE(a["kvs"].has(p.key)) << p.key;
      // Values of another kind, such as the list under "lst", are checked for their key only.
      if (p.value.kind == FieldKind::kBytes) {
        EXPECT_EQ(a["kvs"][p.key].str, toHex(p.value.bytes));
      }
    }
  }
  // The record the peer made comes after the two answers per record of ours, at index 4.
  const Json& made = answers[2 * ours.size()];
  ASSERT_FALSE(made.has("error")) << made["error"].str;
  auto fromHex = Record::fromBytes(hexToSeqByte(made["hex"].str));
  ASSERT_TRUE(fromHex.isOk()) << fromHex.error();
  auto fromText = Record::fromURI(made["txt"].str);
  ASSERT_TRUE(fromText.isOk()) << fromText.error();
  EXPECT_EQ(fromText.value(), fromHex.value());
  // Writing the record out again must give the peer's text exactly, so decoding may not lose or
  // reorder anything, the signature included.
  EXPECT_EQ(toURI(fromHex.value()), made["txt"].str);
  // Derived here from the private key, so the key found in the record is checked against something
  // the peer did not supply.
  auto theirs = EthPrivateKey::fromHex(theirKey).value().toPublicKey();
  EXPECT_EQ(fromHex.value().publicKey, theirs);
  EXPECT_EQ(fromHex.value().seqNum, 11u);
  std::string shown = toString(fromHex.value());
  // Only fragments are looked for, so the order of the fields and any others printed do not
  // matter. Hex is expected in upper case, although the request sent it in lower case.
  for (const char* part : {"(11, ", "id: \"v4\"", "ip: 10.0.0.1", "udp: 9000", "ravo2: 0x0B",
                           "rs: 0x000100020001", "multiaddrs: 0x000A04010203040601BB"})
    EXPECT_NE(shown.find(part), std::string::npos) << part << " in " << shown;
}

}  // namespace
}  // namespace ravo
