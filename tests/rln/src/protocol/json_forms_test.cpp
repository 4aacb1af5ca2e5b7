/*
 * Pins the two JSON renderings of a witness and the reader for the structural one. Expected texts
 * are spelled out in full, so key order and number form are part of what is tested. Documents the
 * writer would not produce are made by editing a good one, then given to the reader, whose exact
 * messages are compared. The structural form writes a field element as 32 little-endian byte
 * values, the other form as a decimal string.
 */
#include "rln/src/protocol/json_forms.h"

#include <gtest/gtest.h>

namespace ravo::rln {
namespace {

// The smallest witness the writers accept: message id 0 under a limit of 1, with an empty path.
// The limit and the external nullifier are one so that they stand apart from the zero fields in
// the rendered text.
RLNWitnessInput emptyWitness() {
  return {Fr::zero(), Fr::one(), Fr::zero(), {}, {}, Fr::zero(), Fr::one()};
}

std::string zeros(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += i ? ",0" : "0";
  return s;
}
// The number one as little-endian bytes: the low byte comes first, then 31 zeros.
std::string oneBytes() {
  return "[1," + zeros(31) + "]";
}

TEST(JsonForms, StructuralAndBigintForms) {
  auto w = emptyWitness();
  // An empty path still renders as eight zeros, because the field elements carry an 8-byte count
  // in front. The path index is a plain array and carries none.
  EXPECT_EQ(rln_witness_to_json(w).value().toJson(),
            R"({"external_nullifier":)" + oneBytes() + R"(,"identity_path_index":[],"identity_secret":[)" +
                zeros(32) + R"(],"message_id":[)" + zeros(32) + R"(],"path_elements":[)" + zeros(8) +
                R"(],"user_message_limit":)" + oneBytes() + R"(,"x":[)" + zeros(32) + "]}");
  EXPECT_EQ(rln_witness_to_bigint_json(w).value().toJson(),
            R"({"externalNullifier":"1","identityPathIndex":[],"identitySecret":"0","messageId":"0",)"
            R"("pathElements":[],"userMessageLimit":"1","x":"0"})");

  // 258 is 1 * 256 + 2, so its first two bytes differ and show the byte order. The other element
  // is r - 1, the largest value a field element can have.
  w.path_elements = {Fr::fromU64(258), Fr::fromText("21888242871839275222246405745257275088548364400416034343698204186575808495616")};
  w.identity_path_index = {0, 1};
  auto big = rln_witness_to_bigint_json(w).value();
  EXPECT_EQ(big.find("pathElements")->toJson(),
            R"(["258","21888242871839275222246405745257275088548364400416034343698204186575808495616"])");
  EXPECT_EQ(big.find("identityPathIndex")->toJson(), R"(["0","1"])");
  auto structural = rln_witness_to_json(w).value();
  // Eight count bytes, then two elements of 32 bytes each: 72 entries.
  EXPECT_EQ(structural.find("path_elements")->items().size(), 8u + 64u);
  // Entry 0 is the low byte of the count, 2. Entries 8 and 9 are the first bytes of 258, 2 and
  // then 1.
  EXPECT_EQ(structural.find("path_elements")->items()[0].text(), "2");
  EXPECT_EQ(structural.find("path_elements")->items()[8].text(), "2");
  EXPECT_EQ(structural.find("path_elements")->items()[9].text(), "1");
  // Read back: the same witness, from the object and from the array form.
  EXPECT_EQ(rln_witness_from_json(structural).value(), w);
  // Without keys the position alone names the field, so this order has to be kept.
  JsonNode asArray = JsonNode::array();
  for (const char* k : {"identity_secret", "user_message_limit", "message_id", "path_elements",
                        "identity_path_index", "x", "external_nullifier"})
    asArray.push(*structural.find(k));
  EXPECT_EQ(rln_witness_from_json(asArray).value(), w);
  // A key the reader doesn't know is passed over rather than refused.
  JsonNode extra = structural;
  extra.add("comment", JsonNode::string("read over"));
  EXPECT_EQ(rln_witness_from_json(extra).value(), w);
  // Through text, as a caller renders and parses it.
  EXPECT_EQ(rln_witness_from_json(JsonNode::parse(structural.toJson())).value(), w);
}

TEST(JsonForms, MessageIdAboveTheLimit) {
  auto w = emptyWitness();
  w.message_id = Fr::fromU64(2);
  const std::string text = "Message id (2) is not within user_message_limit (1)";
  EXPECT_EQ(rln_witness_to_json(w).error().message, text);
  EXPECT_EQ(rln_witness_to_bigint_json(w).error().message, text);
  auto ok = emptyWitness();
  // An id equal to the limit is still written, which gives a valid document to edit.
  ok.message_id = ok.user_message_limit;
  // The writer would refuse id 2 over limit 1, so the low byte is changed from 1 to 2 in the
  // finished JSON to reach the reader's own check.
  JsonNode j = rln_witness_to_json(ok).value();
  for (auto& [k, v] : j.members())
    if (k == "message_id") v.items()[0] = JsonNode::integer(2);
  auto r = rln_witness_from_json(j);
  ASSERT_TRUE(r.isErr());
  EXPECT_EQ(r.error().kind, ProtocolError::InvalidMessageId);
  EXPECT_EQ(r.error().message, text);
}

TEST(JsonForms, RefusedDocuments) {
  const JsonNode good = rln_witness_to_json(emptyWitness()).value();
  // Works on a copy of the good document and replaces the value of an existing key; a key that
  // isn't there changes nothing.
  auto with = [&](const char* key, JsonNode value) {
    JsonNode j = good;
    for (auto& [k, v] : j.members())
      if (k == key) v = value;
    return j;
  };
  auto bytes = [](std::vector<unsigned> b) {
    JsonNode a = JsonNode::array();
    for (unsigned x : b) a.push(JsonNode::unsignedInteger(x));
    return a;
  };
  JsonNode withoutX = JsonNode::object();
  for (const auto& [k, v] : good.members())
    if (k != "x") withoutX.add(k, v);
  // The count says 5, which would take 160 bytes, but only 40 follow it: 48 bytes in all.
  std::vector<unsigned> count5(8, 0);
  count5[0] = 5;
  count5.resize(8 + 40, 0);
  std::vector<unsigned> badEntry(32, 0);
  // 256 is the first value that doesn't fit a byte; placed at entry 3, it also shows that the
  // message names the position.
  badEntry[3] = 256;
  struct Case {
    const char* what;
    JsonNode json;
    std::string error;
  } cases[] = {
      {"a string", JsonNode::string("w"), "invalid type: string, expected struct RLNWitnessInput"},
      {"an array of six", JsonNode::array(std::vector<JsonNode>(6)),
       "invalid type: array of 6 elements, expected struct RLNWitnessInput"},
      {"no \"x\"", withoutX, "missing key \"x\", expected field identifier of struct RLNWitnessInput"},
      {"32 × 255", with("x", bytes(std::vector<unsigned>(32, 255))),
       "invalid value at \"x\": r or more, expected a field element below r"},
      {"31 entries", with("identity_secret", bytes(std::vector<unsigned>(31, 0))),
       "invalid length at \"identity_secret\": 31 bytes, expected at least 32"},
      {"an entry of 256", with("message_id", bytes(badEntry)),
       "invalid value at \"message_id\"[3]: 256, expected an integer from 0 to 255"},
      {"a negative entry", with("message_id", JsonNode::array({JsonNode::integer(-1)})),
       "invalid value at \"message_id\"[0]: -1, expected an integer from 0 to 255"},
      {"a string for an array", with("x", JsonNode::string("00")),
       "invalid type at \"x\": string, expected an array of bytes"},
      {"a count above the entries", with("path_elements", bytes(count5)),
       "invalid length at \"path_elements\": a count of 5 elements in 48 bytes"},
      {"a short count", with("path_elements", bytes({1, 0})),
       "invalid length at \"path_elements\": 2 bytes, expected at least the 8-byte count"},
  };
  for (const auto& c : cases) {
    auto r = rln_witness_from_json(c.json);
    ASSERT_TRUE(r.isErr()) << c.what;
    EXPECT_EQ(r.error().message, c.error) << c.what;
  }
}

}  // namespace
}  // namespace ravo::rln
