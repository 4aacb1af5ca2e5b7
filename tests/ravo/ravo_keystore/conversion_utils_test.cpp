/*
 * Checks how a keystore membership passes between its JSON text, its struct and the key it is
 * filed under, and the byte and integer conversions beside that. Most tests go through decodeText,
 * which yields a membership, nothing for a JSON null, or an error whose exact text is compared.
 * Vectors written elsewhere are tried first, then malformed documents, then values at the ends of
 * their ranges. The remaining tests cover the serialized layout of byte vectors, byte order, and
 * key lookup in JSON objects.
 */
#include "ravo/ravo_keystore/conversion_utils.h"

#include <gtest/gtest.h>

#include "keystore_vectors.h"
#include "ravo/ravo_keystore/utils.h"

namespace ravo::keystore {
namespace {

// Three outcomes must be told apart: an error, success with a membership, and success with an
// empty optional for null. Callers test isOk before they look inside the optional.
Result<std::optional<KeystoreMembership>, AppKeystoreError> decodeText(std::string_view text) {
  return decode(byteView(text));
}

// Memberships written by the independent script: they read back, print back
// to the same text, and file under the keys it computed with its own SHA-256.
TEST(KeystoreRecords, IndependentMembershipsRoundTrip) {
  JsonNode file = ravo::testing::keystoreVectorJson("memberships.json");
  const auto& rows = file.find("memberships")->items();
  ASSERT_EQ(rows.size(), 3u);
  for (const auto& row : rows) {
    // The row is printed again by the same JSON writer, so the later comparison is about member
    // order and number form, not the whitespace of the vector file.
    const std::string text = row.find("membership")->toJson();
    auto m = decodeText(text);
    ASSERT_TRUE(m.isOk()) << toString(m.error());
    ASSERT_TRUE(m.value().has_value());
    EXPECT_EQ(m.value()->identityCredential.idCommitment.size(), 32u);
    EXPECT_EQ(toJson(*m.value()).toJson(), text);
    EXPECT_EQ(hash(*m.value()), row.find("key")->text());
    // The identity does not enter the key.
    KeystoreMembership other = *m.value();
    // The changes to other pile up. With the identity cleared and the limit raised the key is
    // still the same; only the treeIndex step after them alters it.
    other.identityCredential = {};
    other.userMessageLimit += 1;
    EXPECT_EQ(hash(other), hash(*m.value()));
    other.treeIndex += 1;
    EXPECT_NE(hash(other), hash(*m.value()));
  }
}

TEST(KeystoreRecords, DecodingErrors) {
  const std::string id =
      R"("identityCredential":{"idTrapdoor":[1],"idNullifier":[2],"idSecretHash":[3],"idCommitment":[4]})";
  const std::string contract = R"("membershipContract":{"chainId":"1","address":"0xab"})";
  // Puts a document together from contract, tree, identity and limit, in that order. An empty c or
  // i stands for the valid default, and "-" leaves the member out altogether, so each row can
  // spoil one part. The comma is added only once something follows the opening brace.
  const auto doc = [&](const std::string& tree,
                       const std::string& limit = R"("userMessageLimit":5)",
                       const std::string& c = "", const std::string& i = "") {
    std::string parts[] = {c.empty() ? contract : c, tree, i.empty() ? id : i, limit};
    std::string out = "{";
    for (const auto& p : parts)
      if (p != "-") out += (out.size() > 1 ? "," : "") + p;
    return out + "}";
  };
  const std::string prefix = "error in conversion_utils decode: ";
  struct Row {
    std::string text;
    std::string error;  // kind 0 after the prefix
  };
  // A missing parent, or an array in its place, is reported as its first missing child, so no
  // contract gives ".membershipContract.chainId". 1.0 is refused for being a float although its
  // value is whole. 18446744073709551616 is 2^64, one past the largest index: as a number it is
  // out of range, as a string it is an invalid integer.
  const Row rows[] = {
      {doc(R"("treeIndex":1.0)"),
       "Incorrect JSON kind. Wanted '{JInt, JString}' in '.treeIndex' but got 'JFloat'."},
      {doc(R"("treeIndex":true)"),
       "Incorrect JSON kind. Wanted '{JInt, JString}' in '.treeIndex' but got 'JBool'."},
      {doc(R"("treeIndex":1)", "-"), "key not found: .userMessageLimit"},
      {doc("-"), "key not found: .treeIndex"},
      {doc(R"("treeIndex":1)", R"("userMessageLimit":5)", "-"),
       "key not found: .membershipContract.chainId"},
      {doc(R"("treeIndex":1)", R"("userMessageLimit":5)", R"("membershipContract":[])"),
       "key not found: .membershipContract.chainId"},
      {doc(R"("treeIndex":1)", R"("userMessageLimit":5)",
           R"("membershipContract":{"chainId":"1"})"),
       "key not found: .membershipContract.address"},
      {doc(R"("treeIndex":1)", R"("userMessageLimit":5)",
           R"("membershipContract":{"chainId":1,"address":""})"),
       "Incorrect JSON kind. Wanted '{JNull, JString}' in '.membershipContract.chainId' but got "
       "'JInt'."},
      {doc(R"("treeIndex":1)", R"("userMessageLimit":5)", "", "-"),
       "key not found: .identityCredential.idTrapdoor"},
      {doc(R"("treeIndex":1)", R"("userMessageLimit":5)", "",
           R"("identityCredential":{"idTrapdoor":[1]})"),
       "key not found: .identityCredential.idNullifier"},
      {doc(R"("treeIndex":1)", R"("userMessageLimit":5)", "",
           R"("identityCredential":{"idTrapdoor":[1,300],"idNullifier":[],"idSecretHash":[],"idCommitment":[]})"),
       "value out of range at .identityCredential.idTrapdoor[1]"},
      {doc(R"("treeIndex":1)", R"("userMessageLimit":5)", "",
           R"("identityCredential":{"idTrapdoor":[-1],"idNullifier":[],"idSecretHash":[],"idCommitment":[]})"),
       "value out of range at .identityCredential.idTrapdoor[0]"},
      {doc(R"("treeIndex":1)", R"("userMessageLimit":5)", "",
           R"("identityCredential":{"idTrapdoor":[],"idNullifier":[1.5],"idSecretHash":[],"idCommitment":[]})"),
       "Incorrect JSON kind. Wanted '{JInt}' in '.identityCredential.idNullifier[0]' but got "
       "'JFloat'."},
      {doc(R"("treeIndex":1)", R"("userMessageLimit":5)", "",
           R"("identityCredential":{"idTrapdoor":"01","idNullifier":[],"idSecretHash":[],"idCommitment":[]})"),
       "Incorrect JSON kind. Wanted '{JArray}' in '.identityCredential.idTrapdoor' but got "
       "'JString'."},
      {doc(R"("treeIndex":-1)"), "value out of range at .treeIndex"},
      {doc(R"("treeIndex":18446744073709551616)"), "value out of range at .treeIndex"},
      {doc(R"("treeIndex":1)", R"("userMessageLimit":-3)"),
       "value out of range at .userMessageLimit"},
      {doc(R"("treeIndex":"12a")"), "invalid unsigned integer at .treeIndex: '12a'"},
      {doc(R"("treeIndex":"18446744073709551616")"),
       "invalid unsigned integer at .treeIndex: '18446744073709551616'"},
      {"[]", "Incorrect JSON kind. Wanted '{JNull, JObject}' in '' but got 'JArray'."},
      {"5", "Incorrect JSON kind. Wanted '{JNull, JObject}' in '' but got 'JInt'."},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    auto m = decodeText(r.text);
    ASSERT_TRUE(m.isErr());
    // Text that parses but has the wrong shape gets this kind, while text that isn't JSON gets
    // JsonCodecError in the loop below.
    EXPECT_EQ(m.error().kind, AppKeystoreErrorKind::OsSpecificError);
    EXPECT_EQ(m.error().msg, prefix + r.error);
  }
  // The plaintext is a decrypted secret: none of it reaches the text.
  for (const char* bad : {"", "{", "secret", "{\"secret\":1} x", "[\"secret\""}) {
    auto m = decodeText(bad);
    ASSERT_TRUE(m.isErr()) << bad;
    EXPECT_EQ(m.error().kind, AppKeystoreErrorKind::JsonCodecError);
    // rfind with position 0 can match only at the start, so this tests the prefix and leaves the
    // rest of the message open.
    EXPECT_EQ(m.error().msg.rfind("error during decoding credentials: ", 0), 0u) << m.error().msg;
    EXPECT_EQ(m.error().msg.find("secret"), std::string::npos) << m.error().msg;
  }
}

TEST(KeystoreRecords, DecodingValues) {
  const std::string id =
      R"("identityCredential":{"idTrapdoor":[0,255],"idNullifier":[],"idSecretHash":[7],"idCommitment":[8]})";
  // Accepted here: 2^64 - 1 both as a string and as a number, an unknown member, members in
  // another order than toJson writes them, and a null chainId, which reads as an empty string. The
  // address keeps its letter case.
  auto m = decodeText(
      R"({"userMessageLimit":"18446744073709551615","treeIndex":18446744073709551615,"extra":[],)" +
      id + R"(,"membershipContract":{"chainId":null,"address":"0xAB"}})");
  ASSERT_TRUE(m.isOk()) << toString(m.error());
  EXPECT_EQ(m.value()->membershipContract.chainId, "");
  EXPECT_EQ(m.value()->membershipContract.address, "0xAB");
  EXPECT_EQ(m.value()->treeIndex, UINT64_MAX);
  EXPECT_EQ(m.value()->userMessageLimit, UINT64_MAX);
  EXPECT_EQ(m.value()->identityCredential.idTrapdoor, (Bytes{0, 255}));
  EXPECT_TRUE(m.value()->identityCredential.idNullifier.empty());
  EXPECT_FALSE(decodeText("null").value().has_value());
  EXPECT_EQ(toJson(std::optional<KeystoreMembership>()).toJson(), "null");
}

TEST(KeystoreRecords, LargeIntegersAreWrittenUnsigned) {
  KeystoreMembership m;
  m.membershipContract = {"1", "0x01"};
  // 2^63 is one more than a signed 64-bit integer can hold, so passing through a signed type would
  // print it with a minus sign.
  m.treeIndex = uint64_t(1) << 63;
  m.userMessageLimit = UINT64_MAX;
  m.identityCredential.idTrapdoor = {1, 2};
  EXPECT_EQ(
      toJson(m).toJson(),
      R"({"membershipContract":{"chainId":"1","address":"0x01"},"treeIndex":9223372036854775808,)"
      R"("identityCredential":{"idTrapdoor":[1,2],"idNullifier":[],"idSecretHash":[],"idCommitment":[]},)"
      R"("userMessageLimit":18446744073709551615})");
  EXPECT_EQ(decodeText(toJson(m).toJson()).value(), m);
}

TEST(KeystoreRecords, Conversions) {
  // The layout is an eight-byte little-endian count followed by the elements. An empty list is
  // eight zero bytes; two 32-byte elements take 8 + 2 * 32 = 72, the second starting at 8 + 32 =
  // 40.
  EXPECT_EQ(serialize({}), Bytes(8, 0));
  std::vector<Bytes> two = {Bytes(32, 0xAA), Bytes(32, 0xBB)};
  Bytes s = serialize(two);
  ASSERT_EQ(s.size(), 72u);
  EXPECT_EQ(Bytes(s.begin(), s.begin() + 8), (Bytes{2, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(s[8], 0xAA);
  EXPECT_EQ(s[40], 0xBB);

  // Byte 0 is the least significant, so {0x01, 0x02} reads as 0x0201. A 256-bit value has room for
  // 32 bytes, and the 0xFF at index 32 is left out instead of causing an error.
  Bytes b33(33, 0);
  b33[0] = 1;
  b33[32] = 0xFF;
  EXPECT_EQ(toUInt256(b33), u256(1));
  EXPECT_EQ(toUInt256(Bytes{1}), u256(1));
  EXPECT_EQ(toUInt256(Bytes{0x01, 0x02}), u256(0x0201));
  EXPECT_EQ(toUInt256({}), u256(0));
  UInt256 big;
  big.words = {5, 1, 0, 0};  // 2^64 + 5
  // Only the lowest 64-bit word is kept, so the 2^64 part disappears and 5 is left.
  EXPECT_EQ(toMembershipIndex(big), 5u);
}

// A key whose value is null counts as present. An array has no keys, yet an empty list of keys is
// satisfied by it too.
TEST(KeystoreRecords, HasKeys) {
  JsonNode obj = JsonNode::parse(R"({"a":null,"b":1})");
  EXPECT_TRUE(hasKeys(obj, {}));
  EXPECT_TRUE(hasKeys(obj, {"a", "b"}));
  EXPECT_FALSE(hasKeys(obj, {"a", "c"}));
  EXPECT_FALSE(hasKeys(JsonNode::parse("[1]"), {"a"}));
  EXPECT_TRUE(hasKeys(JsonNode::parse("[1]"), {}));
}

}  // namespace
}  // namespace ravo::keystore
