// The protected-shard validator on messages that an independent signer
// (@noble/secp256k1 over a digest computed with @noble/hashes, see
// tests/interop/signed_shard) wrote, with the validator's clock at the
// fixtures' time.
#include "ravo/factory/validator_signed.h"

#include <gmock/gmock.h>

#include <limits>
#include <map>
#include <sstream>

#include "foundation/metrics_exposition.h"
#include "json_lite.h"
#include "libp2p/key_test_support.h"
#include "ravo/factory/conf_log_support.h"
#include "ravo/ravo_relay/relay_support.h"

namespace ravo {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::LogCapture;
using testing::LoggedRecord;

// A message with the topic it is validated on. The two travel together because the topic alone
// settles which protected shard, and so which key, the validator applies.
struct Signed {
  PubsubTopic topic;
  RavoMessage msg;
};

// What the signer wrote, looked up by position for keys and by name for messages. `at` throws on a
// name the JSON lacks, so a mistyped name fails its test instead of validating an empty message.
struct Fixtures {
  int64_t now = 0;
  uint16_t clusterId = 0;
  std::vector<SkPublicKey> keys;
  std::map<std::string, Signed> messages;

  const Signed& at(const std::string& name) const { return messages.at(name); }
};

// Parses the JSON on the first call and hands out the same object for the rest of the process. It
// is const and shared between tests, so a test that wants a changed message edits a copy.
const Fixtures& fixtures() {
  static const Fixtures f = [] {
    Fixtures f;
    auto j = testing::Json::parse(
        testing::readFile(testing::testdataPath("../interop/signed_shard/fixtures.json")));
    // This time and the messages' timestamps are strings in the JSON, read with `stoll`, which
    // takes the whole int64_t range, the -2^63 of one fixture included.
    f.now = std::stoll(j["now"].str);
    f.clusterId = static_cast<uint16_t>(j["clusterId"].integer());
    for (const auto& k : j["keys"]) f.keys.push_back(SkPublicKey::fromHex(k.str).value());
    for (const auto& m : j["messages"]) {
      Signed s{m["pubsubTopic"].str, {}};
      s.msg.payload = testing::hex(m["payload"].str);
      s.msg.contentTopic = m["contentTopic"].str;
      s.msg.timestamp = std::stoll(m["timestamp"].str);
      s.msg.ephemeral = m["ephemeral"].b;
      s.msg.meta = testing::hex(m["meta"].str);
      // `emplace` keeps the first of two messages with one name, so names in the JSON have to be
      // unique.
      f.messages.emplace(m["name"].str, std::move(s));
    }
    return f;
  }();
  return f;
}

// Pins the validator to the time the messages were written for. With the wall clock, messages
// signed once would leave the window and the expected verdicts would change with the day.
SignedShardClock fixtureClock() {
  return [] { return fixtures().now; };
}

// `key` is an index into the fixtures' keys: 0 is the key most messages are signed with, 1 the
// "second key" of the message names.
ProtectedShard shard(uint16_t id, size_t key) {
  return {id, fixtures().keys.at(key)};
}

ValidationResult run(const RavoValidatorHandler& v, const Signed& s) {
  return waitFor(v(s.topic, s.msg));
}

// Reads a counter as a scraper would, from the registry's text form, and returns the value's text.
// The space after the series name makes the match cover the whole name and labels: a line ending
// in `{result="Accept"} 3` gives "3".
std::string sample(const std::string& result) {
  const std::string series = "ravo_msg_validator_signed_outcome_total{result=\"" + result + "\"}";
  std::istringstream in(toText(defaultRegistry()));
  for (std::string line; std::getline(in, line);)
    if (line.rfind(series + " ", 0) == 0) return line.substr(series.size() + 1);
  return "absent";
}

// A result without a series counts as 0, so a difference taken across a first increment still
// comes out as 1. The registry outlives each test, which is why the tests compare differences and
// not totals.
double count(const std::string& result) {
  auto v = sample(result);
  return v == "absent" ? 0 : std::stod(v);
}

class SignedValidatorTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so bodies can index keys[0] and keys[1]
  // directly.
  void SetUp() override { ASSERT_EQ(fixtures().keys.size(), 2u); }
};

TEST(SignedValidatorMetricTest, RegisteredAtLoad) {
  EXPECT_THAT(toText(defaultRegistry()),
              ::testing::HasSubstr("# HELP ravo_msg_validator_signed_outcome number of messages "
                                   "for each validation outcome\n# TYPE "
                                   "ravo_msg_validator_signed_outcome counter\n"));
}

// With shard 3 of cluster 16 protected, the topics differ from it by cluster, by shard, by a shard
// number that merely begins with 3, and by form. The message has no signature, so Accept shows
// that it was never checked.
TEST_F(SignedValidatorTest, UnprotectedTopicsPassUncounted) {
  LogCapture capture;
  setLogLevel(LogLevel::TRACE);
  const double accepted = count("Accept"), rejected = count("Reject");
  auto protects3 = signedShardsValidator({shard(3, 0)}, fixtures().clusterId, fixtureClock());
  auto none = signedShardsValidator({}, fixtures().clusterId, fixtureClock());
  RavoMessage unsigned_ = fixtures().at("signed").msg;
  unsigned_.meta.clear();
  for (std::string topic :
       {"/ravo/2/rs/17/3", "/ravo/2/rs/16/4", "/ravo/2/rs/16/30", "/some/other/topic"})
    EXPECT_EQ(waitFor(protects3(topic, unsigned_)), ValidationResult::Accept) << topic;
  EXPECT_EQ(waitFor(none("/ravo/2/rs/16/1", unsigned_)), ValidationResult::Accept);
  EXPECT_EQ(count("Accept"), accepted);
  EXPECT_EQ(count("Reject"), rejected);
  EXPECT_THAT(capture.text(), IsEmpty());
}

// The window's edge is exclusive on both sides: 299 s old passes, while 300 s old and 300 s ahead
// do not. Of the meta, 63 bytes are too few and bytes after the signature do no harm.
TEST_F(SignedValidatorTest, FixtureTable) {
  struct Row {
    std::string name;
    ValidationResult expected;
  };
  const auto A = ValidationResult::Accept, R = ValidationResult::Reject;
  const Row rows[] = {
      {"signed", A},        {"signed ephemeral", A},     {"299 s old", A},
      {"300 s old", R},     {"200 s ahead", A},          {"300 s ahead", R},
      {"timestamp 0", R},   {"timestamp -2^63", R},      {"63 bytes of meta", R},
      {"trailing meta", A}, {"big-endian timestamp", R}, {"no ephemeral byte", R},
      {"high S", R},        {"signed by second key", R},
  };
  auto v = signedShardsValidator({shard(1, 0)}, fixtures().clusterId, fixtureClock());
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // The verdict's enum name doubles as the metric's label, so each row also checks that exactly
    // one outcome was counted under the right result.
    const std::string label(enumName(r.expected));
    const double before = count(label);
    EXPECT_EQ(run(v, fixtures().at(r.name)), r.expected);
    EXPECT_EQ(count(label), before + 1);
  }
}

TEST_F(SignedValidatorTest, RejectionIsLoggedWithTopicAndKey) {
  LogCapture capture;
  setLogLevel(LogLevel::TRACE);
  auto v = signedShardsValidator({shard(1, 0)}, fixtures().clusterId, fixtureClock());
  const double rejected = count("Reject");
  EXPECT_EQ(run(v, fixtures().at("timestamp 0")), ValidationResult::Reject);
  EXPECT_EQ(count("Reject"), rejected + 1);
  // Exactly one record is expected although the capture began before the validator was made:
  // making it logs nothing.
  EXPECT_THAT(testing::textRecords(capture),
              ElementsAre(LoggedRecord{
                  "DBG", "signed topic validation failed", "",
                  "topic=/ravo/2/rs/16/1 publicShardKey=" + toString(fixtures().keys[0])}));
  // Without this the rejection's record would still be there and the check that an accepted
  // message logs nothing would fail.
  capture.clear();
  EXPECT_EQ(run(v, fixtures().at("signed")), ValidationResult::Accept);
  EXPECT_THAT(capture.text(), IsEmpty());
}

// Each row changes one thing in a correctly signed message and leaves the signature as it was. A
// field the digest covers therefore turns the verdict to Reject, even for one nanosecond of
// timestamp; version, proof and meta past byte 64 do not.
TEST_F(SignedValidatorTest, OnlyTheSignedFieldsMatter) {
  struct Row {
    std::string change;
    std::function<void(RavoMessage&)> edit;
    ValidationResult expected;
  };
  const auto A = ValidationResult::Accept, R = ValidationResult::Reject;
  const Row rows[] = {
      {"meta after its 64th byte", [](RavoMessage& m) { m.meta.push_back(0x42); }, A},
      {"version", [](RavoMessage& m) { m.version = 7; }, A},
      {"proof",
       [](RavoMessage& m) {
         m.proof = {1, 2, 3};
       },
       A},
      {"payload", [](RavoMessage& m) { m.payload.push_back(0); }, R},
      {"content topic", [](RavoMessage& m) { m.contentTopic += "x"; }, R},
      {"timestamp", [](RavoMessage& m) { m.timestamp += 1; }, R},
      {"ephemeral flag", [](RavoMessage& m) { m.ephemeral = !m.ephemeral; }, R},
      {"signature byte", [](RavoMessage& m) { m.meta[40] ^= 1; }, R},
  };
  auto v = signedShardsValidator({shard(1, 0)}, fixtures().clusterId, fixtureClock());
  for (const auto& r : rows) {
    SCOPED_TRACE(r.change);
    Signed s = fixtures().at("signed");
    r.edit(s.msg);
    EXPECT_EQ(run(v, s), r.expected);
  }
}

// Both entries name shard 1. The second key's message is refused although a later entry lists that
// key, so entries are not tried in turn until one fits.
TEST_F(SignedValidatorTest, FirstEntryForAShardDecides) {
  auto v = signedShardsValidator({shard(1, 0), shard(1, 1)}, fixtures().clusterId, fixtureClock());
  EXPECT_EQ(run(v, fixtures().at("signed")), ValidationResult::Accept);
  EXPECT_EQ(run(v, fixtures().at("signed by second key")), ValidationResult::Reject);
}

// A message has to pass both validators, and each accepts topics outside its own shard. "signed"
// on shard 1 is thus checked against key 0 by the first and waved through by the second; for shard
// 2 the roles swap.
TEST_F(SignedValidatorTest, TwoValidatorsOnARelayEachGuardTheirShard) {
  testing::RelayNode node("signed");
  // Starts after the node is made, so nothing logged while building it can come before the record
  // expected at index 0 below.
  LogCapture capture;
  setLogLevel(LogLevel::TRACE);
  addSignedShardsValidator(*node.relay, {shard(1, 0)}, fixtures().clusterId, fixtureClock());
  addSignedShardsValidator(*node.relay, {shard(2, 1)}, fixtures().clusterId, fixtureClock());
  auto validate = [&](const std::string& name) {
    const Signed& s = fixtures().at(name);
    auto r = waitFor(node.relay->validateMessage(s.topic, s.msg));
    return r.isOk() ? std::string("ok") : r.error().text;
  };
  EXPECT_EQ(validate("signed"), "ok");
  EXPECT_EQ(validate("shard 2 by second key"), "ok");
  EXPECT_EQ(validate("shard 2 by first key"), SignedShardValidationError);
  EXPECT_EQ(validate("signed by second key"), SignedShardValidationError);

  auto added = testing::textRecords(capture);
  ASSERT_GE(added.size(), 2u);
  EXPECT_EQ(added[0], (LoggedRecord{"DBG", "adding validator to signed shards", "",
                                    "protectedShards=[(shard: 1, key: " +
                                        toString(fixtures().keys[0]) + ")] clusterId=16"}));
}

TEST_F(SignedValidatorTest, LogForms) {
  const SkPublicKey& key = fixtures().keys[0];
  auto k = testing::renderProperty(LoggedShardKey{key});
  EXPECT_EQ(k.text, "key=" + toString(key));
  // The JSON form holds the key object's bytes as decimals joined by commas, so bytes 04 ff would
  // read "4,255"; the text form uses `toString`.
  std::string internal;
  for (uint8_t b : key.data.data) internal += (internal.empty() ? "" : ",") + std::to_string(b);
  const std::string keyJson = R"({"data":{"data":[)" + internal + "]}}";
  EXPECT_EQ(k.json, R"("key":)" + keyJson);

  std::vector<ProtectedShard> none;
  auto empty = testing::renderProperty(LoggedProtectedShards{none});
  EXPECT_EQ(empty.text, "key=[]");
  EXPECT_EQ(empty.json, R"("key":[])");

  std::vector<ProtectedShard> two = {shard(1, 0), shard(7, 1)};
  auto both = testing::renderProperty(LoggedProtectedShards{two});
  EXPECT_EQ(both.text, "key=[(shard: 1, key: " + toString(key) +
                           "), (shard: 7, key: " + toString(fixtures().keys[1]) + ")]");
  // The prefix ends where the second key's bytes begin, which is enough to check the separator and
  // the second entry's shard.
  EXPECT_THAT(both.json, ::testing::StartsWith(R"("key":[{"shard":1,"key":)" + keyJson +
                                               R"(},{"shard":7,"key":{"data":{"data":[)"));
}

// The distance between two int64_t values can need more than 63 bits. From 0 to -2^63 it is 2^63,
// one above the maximum, and a plain subtraction would overflow; such a pair has to count as
// outside.
TEST(SignedWindowTest, DistancesThatDoNotFitAreOutside) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // After the three distances of 2^63 come pairs at the ends of the range that are close together
  // and so inside, then the edge itself: a distance equal to the window is outside, one nanosecond
  // less is inside.
  struct Row {
    int64_t now, timestamp;
    bool inside;
  } rows[] = {
      {0, kMin, false},
      {kMax, -1, false},
      {-1, kMax, false},
      {kMax, kMax - SignedMessageWindowNs + 1, true},
      {kMin, kMin + 5, true},
      {1000, 1000 - SignedMessageWindowNs, false},
      {1000, 1000 + SignedMessageWindowNs - 1, true},
  };
  for (const auto& r : rows) {
    RavoMessage m;
    m.timestamp = r.timestamp;
    EXPECT_EQ(withinTimeWindow(m, r.now), r.inside) << r.now << " " << r.timestamp;
  }
}

}  // namespace
}  // namespace ravo
