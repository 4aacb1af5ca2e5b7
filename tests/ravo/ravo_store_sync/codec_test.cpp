/*
 * Pins down the wire format of the delta-coded reconciliation payloads and of the transfer record.
 * Golden bytes fix what the encoder writes, broken bytes fix which error the decoder reports, and
 * seeded random payloads check the two against each other. A payload need not come back whole:
 * bounds travel as time steps with hash prefixes, so the tests compare the parts that survive. The
 * ordering of ids, the XOR of fingerprints and the log forms are checked on their own.
 */
#include "ravo/ravo_store_sync/codec.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>

#include "foundation/quillspire/log_test_support.h"
#include "protoc_support.h"
#include "test_support.h"

namespace ravo {
namespace {

Bytes hex(std::string_view h) {
  std::string clean;
  for (char c : h)
    if (c != ' ') clean += c;
  return hexToSeqByte(clean);
}

std::string rep(std::string_view byteHex, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += byteHex;
  return out;
}

RavoMessageHash filled(uint8_t b) {
  RavoMessageHash h;
  h.data.fill(b);
  return h;
}

// counting(1) is 01, 02 and so on up to 20 in hex, so a byte taken from the wrong position shows.
RavoMessageHash counting(uint8_t from) {
  RavoMessageHash h;
  for (size_t i = 0; i < 32; ++i) h.data[i] = static_cast<uint8_t>(from + i);
  return h;
}

// Takes at most 32 bytes; the rest of the hash stays zero, which the prefix tests rely on.
RavoMessageHash withBytes(std::initializer_list<uint8_t> head) {
  RavoMessageHash h;
  std::copy(head.begin(), head.end(), h.data.begin());
  return h;
}

TEST(SyncID, OrdersByTimeThenUnsignedHashBytes) {
  // The early id has the larger hash, so time must decide first. Below, 0x7F against 0x80 tells
  // unsigned bytes from signed ones: read as signed, 0x80 would be -128 and sort first.
  SyncID early{-5, filled(0xFF)}, late{3, filled(0x00)};
  SyncID low{3, withBytes({0x7F})}, high{3, withBytes({0x80})};
  EXPECT_LT(early, late);
  EXPECT_LT(low, high);
  EXPECT_EQ(cmp(high, low), 1);
  EXPECT_EQ(cmp(low, high), -1);
  EXPECT_EQ(cmp(low, low), 0);
  EXPECT_EQ(toString(SyncID{12, counting(1)}), "(12, 0x0102...1f20)");
}

TEST(Fingerprint, IsTheXorOfTheHashes) {
  Fingerprint fp = EmptyFingerprint;
  xorInto(fp, counting(1));
  xorInto(fp, filled(0xFF));
  // XOR with 0xFF flips the bits, so byte i is the complement of 1 + i. Applying the same two
  // hashes again, in the other order, cancels them.
  for (size_t i = 0; i < 32; ++i) EXPECT_EQ(fp[i], static_cast<uint8_t>(~(1 + i))) << i;
  xorInto(fp, filled(0xFF));
  xorInto(fp, counting(1));
  EXPECT_EQ(fp, EmptyFingerprint);
}

// A payload property in both sinks of a log record.
TEST(RangesData, LogForms) {
  RangesData p;
  p.pubsubTopics = {"ps"};
  p.ranges = {{{{1, {}}, {9, withBytes({0xAB})}}, RangeType::Fingerprint},
              {{{9, {}}, {12, {}}}, RangeType::ItemSet}};
  p.fingerprints = {withBytes({7}).data};
  p.itemSets = {{{{10, withBytes({1, 2})}}, true}};
  // Builds a hash as the JSON sink writes it: 32 decimal numbers, zeros after the given head, so
  // 0xAB appears as 171.
  auto numbers = [](std::initializer_list<int> head) {
    std::string out = "[";
    for (size_t i = 0; i < 32; ++i) {
      if (i > 0) out += ",";
      out += std::to_string(i < head.size() ? head.begin()[i] : 0);
    }
    return out + "]";
  };
  auto bound = [&](int64_t t, std::initializer_list<int> head) {
    return "{\"time\":" + std::to_string(t) + ",\"hash\":" + numbers(head) + "}";
  };
  auto r = testing::renderProperty(p);
  EXPECT_EQ(r.text, "key=\"" + toString(p) + "\"");
  EXPECT_EQ(r.json, "\"key\":{\"pubsubTopics\":[\"ps\"],\"contentTopics\":[],\"ranges\":["
                    "{\"Field0\":{\"a\":" + bound(1, {}) + ",\"b\":" + bound(9, {0xAB}) +
                    "},\"Field1\":\"Fingerprint\"},{\"Field0\":{\"a\":" + bound(9, {}) +
                    ",\"b\":" + bound(12, {}) + "},\"Field1\":\"ItemSet\"}],\"fingerprints\":[" +
                    numbers({7}) + "],\"itemSets\":[{\"elements\":[" + bound(10, {1, 2}) +
                    "],\"reconciled\":true}]}");
  auto empty = testing::renderProperty(RangesData{});
  EXPECT_EQ(empty.json, "\"key\":{\"pubsubTopics\":[],\"contentTopics\":[],\"ranges\":[],"
                        "\"fingerprints\":[],\"itemSets\":[]}");
}

// Golden payloads, written out field by field.
TEST(DeltaCodec, GoldenPayloads) {
  struct Case {
    const char* name;
    RangesData payload;
    std::string bytes;
  };
  RangesData fingerprint;
  fingerprint.pubsubTopics = {"ps"};
  // On the wire e807 is 0x68 + 7 * 128 = 1000, the first time, and f403 is 0x74 + 3 * 128 = 500,
  // the step to 1500. As the time moves on, the upper hash is not sent.
  fingerprint.ranges = {{{{1000, {}}, {1500, filled(0xFF)}}, RangeType::Fingerprint}};
  fingerprint.fingerprints = {filled(0xAB).data};

  // Equal upper-bound times carry hash prefixes measured against the first
  // range's lower-bound hash, never against the previous upper bound.
  auto prefixes = [](const RavoMessageHash& reference, const RavoMessageHash& one,
                     const RavoMessageHash& three) {
    RangesData p;
    // This range moves from time 10 to 20, so its 0x44 hash is not sent. The next three stay at 20
    // and need a prefix, the shortest that differs from the reference: {0, 0, 7} against zeros
    // takes 3 bytes, {9} against 01 takes 1, and a hash equal to the reference goes out whole, 32
    // bytes.
    p.ranges = {{{{10, reference}, {20, filled(0x44)}}, RangeType::Skip},
                {{{20, {}}, {20, one}}, RangeType::Skip},
                {{{20, {}}, {20, three}}, RangeType::Skip},
                {{{20, {}}, {20, reference}}, RangeType::Skip}};
    return p;
  };

  RangesData items;
  items.ranges = {{{{100, {}}, {300, {}}}, RangeType::ItemSet}};
  // Element times do not start from the range: the first is sent as 100 (64), the second as a step
  // of 50 (32), the third as 0. Their hashes are sent in full.
  items.itemSets = {{{{100, filled(1)}, {150, filled(2)}, {150, filled(3)}}, true}};

  const Case cases[] = {
      {"one fingerprint range", fingerprint,
       "01 02 7073 00 e807 f403 01" + rep("ab", 32)},
      {"prefixes against zero", prefixes({}, withBytes({5}), withBytes({0, 0, 7})),
       "00 00 0a 0a 00  00 01 05 00  00 03 000007 00  00 20" + rep("00", 32) + "00"},
      {"prefixes against non-zero", prefixes(counting(1), withBytes({9}), withBytes({1, 2, 0xFF})),
       "00 00 0a 0a 00  00 01 09 00  00 03 0102ff 00  00 20" +
           std::string("0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20") + "00"},
      {"item set of three", items,
       "00 00 64 c801 02 03 64" + rep("01", 32) + "32" + rep("02", 32) + "00" + rep("03", 32) +
           "01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes want = hex(c.bytes);
    EXPECT_EQ(toHex(deltaEncode(c.payload)), toHex(want));
    auto back = deltaDecode(want);
    ASSERT_TRUE(back.isOk()) << back.error();
    EXPECT_EQ(back.value().ranges.size(), c.payload.ranges.size());
    // A single trailing byte is not read.
    Bytes longer = want;
    longer.push_back(0x07);
    EXPECT_EQ(deltaDecode(longer).value(), back.value());
  }

  // What comes back of the bounds: lower bounds with zero hashes, upper hashes
  // as the sent prefix followed by zeros, nothing where the time moved on.
  auto back = deltaDecode(deltaEncode(prefixes(counting(1), withBytes({9}), withBytes({1, 2, 0xFF}))))
                  .value();
  EXPECT_EQ(back.ranges[0].bounds.a, (SyncID{10, {}}));
  EXPECT_EQ(back.ranges[0].bounds.b, (SyncID{20, {}}));
  EXPECT_EQ(back.ranges[1].bounds.b.hash, withBytes({9}));
  EXPECT_EQ(back.ranges[2].bounds.b.hash, withBytes({1, 2, 0xFF}));
  EXPECT_EQ(back.ranges[3].bounds.b.hash, counting(1));
  EXPECT_EQ(back.ranges[3].bounds.a, (SyncID{20, {}}));
  EXPECT_EQ(deltaDecode(deltaEncode(fingerprint)).value().ranges[0].bounds.b, (SyncID{1500, {}}));
}

TEST(DeltaCodec, NoRangesIsOneZeroByte) {
  RangesData topicsOnly;
  topicsOnly.pubsubTopics = {"a"};
  topicsOnly.contentTopics = {"b"};
  // Without ranges the topics are dropped as well. The decoder in turn takes no bytes, or a single
  // byte of 0xFF, as the empty payload and not as an error.
  EXPECT_EQ(deltaEncode(topicsOnly), Bytes{0});
  EXPECT_EQ(deltaDecode(Bytes{}).value(), RangesData{});
  EXPECT_EQ(deltaDecode(Bytes{0xFF}).value(), RangesData{});
}

TEST(DeltaCodec, DecodingErrors) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* error;
  };
  // Padding that keeps at least nine bytes from the first time on, so that this field reads and
  // the error comes from the bytes under test.
  const std::string pad6 = rep("00", 6);
  const std::string start = "00 00 00";  // no topics, first time 0
  // The topic count, a topic length and the first time need nine bytes left even when their varint
  // is shorter, so eight zeros fail. An unterminated time step reads as 0 and is not consumed, nor
  // is a prefix length over 32; that byte is then read as the range type. In the overflow cases
  // eight 80 and a 40 make 2^62, and adding it twice gives 2^63, one past the largest signed
  // 64-bit time. Item sets must rise strictly and stay within the times of their range.
  const Case cases[] = {
      {"topic count with 8 bytes left", rep("00", 8), "Cannot decode topic count"},
      {"topic count even when short", "01 02", "Cannot decode topic count"},
      {"topic length 0 with 8 bytes left", "01" + rep("00", 8), "Cannot decode length. Topic index: 0"},
      {"topic length 0 not ending in its window", "01" + rep("ff", 9),
       "Cannot decode length. Topic index: 0"},
      {"topic length 2 with 7 bytes left", "03 0161 0162" + rep("00", 7),
       "Cannot decode length. Topic index: 2"},
      {"topic beyond the end", "01 7f" + rep("00", 8), "Cannot decode bytes. Topic index: 0"},
      {"content topic length", "00 01" + rep("00", 8), "Cannot decode length. Topic index: 0"},
      {"first time with 8 bytes left", "00 00" + rep("00", 8), "Cannot decode timestamp"},
      {"range type 3", start + "01 03" + pad6, "Cannot decode range type"},
      {"prefix length 33 read as the type", start + "00 21" + pad6, "Cannot decode range type"},
      {"unterminated difference reaches the type", start + rep("ff", 9), "Cannot decode range type"},
      {"reconciled 2", start + "01 02 00 02" + pad6, "Cannot decode reconciled"},
      {"item set cut inside a time", start + "05 02 01 05" + rep("00", 4), "Cannot decode timestamp"},
      {"item set cut inside a hash", start + "05 02 01 05" + rep("aa", 10), "Cannot decode hash"},
      {"short fingerprint", start + "05 01" + rep("aa", 31), "Cannot decode fingerprint"},
      {"range time overflow", "00 00" + rep("80", 8) + "40" + rep("80", 8) + "40 00",
       "Time overflow"},
      {"item time overflow", "00 00 00" + rep("80", 8) + "40 02 02" + rep("80", 8) + "40" +
                                 rep("11", 32) + rep("80", 8) + "40" + rep("22", 32) + "00",
       "Time overflow"},
      {"unsorted item set", start + "64 02 02 32" + rep("bb", 32) + "00" + rep("aa", 32) + "00",
       "Cannot decode item set"},
      {"repeated element", start + "64 02 02 32" + rep("aa", 32) + "00" + rep("aa", 32) + "00",
       "Cannot decode item set"},
      {"element after its range", "00 00 0a 0a 02 01 15" + rep("aa", 32) + "00",
       "Cannot decode item set"},
      {"element before its range", "00 00 0a 0a 02 01 05" + rep("aa", 32) + "00",
       "Cannot decode item set"},
  };
  for (const auto& c : cases) {
    auto r = deltaDecode(hex(c.bytes));
    ASSERT_TRUE(r.isErr()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
}

// A Skip range costs 2 bytes on the wire and an empty topic 1, but each takes
// far more memory decoded: their numbers are bounded, the last one allowed
// decodes, and one more refuses the payload.
TEST(DeltaCodec, RangeAndTopicCountsAreBounded) {
  // Writes seven bits at a time, low bits first, with the high bit set while more follow: 300
  // becomes ac 02.
  auto varint = [](Bytes& out, uint64_t v) {
    for (; v >= 0x80; v >>= 7) out.push_back(static_cast<uint8_t>(v | 0x80));
    out.push_back(static_cast<uint8_t>(v));
  };
  auto skips = [](size_t n) {
    Bytes b{0x00, 0x00, 0x00};  // no topics, the first time 0
    // The time step of 1 keeps a range at two bytes; after a step of 0 a hash prefix length would
    // follow as a third.
    for (size_t i = 0; i < n; ++i) b.insert(b.end(), {0x01, 0x00});
    return b;
  };
  auto emptyTopics = [&](size_t n) {
    Bytes b;
    varint(b, n);
    b.insert(b.end(), n, 0x00);
    // Of the 11 zeros one is the content topic count, one the time, and nine make three ranges of
    // step 0, prefix length 0 and type Skip.
    b.insert(b.end(), 11, 0x00);  // no content topics, the first time 0, three Skips
    return b;
  };
  auto atMost = deltaDecode(skips(MaxPayloadRanges));
  ASSERT_TRUE(atMost.isOk()) << atMost.error();
  EXPECT_EQ(atMost.value().ranges.size(), MaxPayloadRanges);
  auto beyond = deltaDecode(skips(MaxPayloadRanges + 1));
  ASSERT_TRUE(beyond.isErr());
  EXPECT_EQ(beyond.error(), "Too many ranges");

  auto topics = deltaDecode(emptyTopics(MaxPayloadTopics));
  ASSERT_TRUE(topics.isOk()) << topics.error();
  EXPECT_EQ(topics.value().pubsubTopics.size(), MaxPayloadTopics);
  auto tooMany = deltaDecode(emptyTopics(MaxPayloadTopics + 1));
  ASSERT_TRUE(tooMany.isErr());
  EXPECT_EQ(tooMany.error(), "Too many topics");
}

// A varint cut off by the window reads as 0 and consumes nothing, so an
// honest-looking count that runs past the window lists nothing.
TEST(DeltaCodec, ItemSetCountCutByTheWindowIsZero) {
  // The nine 80 bytes do not end a varint, and the closing 00 is a tenth byte, outside the window.
  // The count is thus 0, and the reconciled flag is read from the first 80, which is neither 0 nor
  // 1.
  auto r = deltaDecode(hex("00 00 00 05 02" + rep("80", 9) + "00"));
  ASSERT_TRUE(r.isErr());
  EXPECT_EQ(r.error(), "Cannot decode reconciled");
}

TEST(DeltaCodec, RoundTripsSeededRandomPayloads) {
  std::mt19937_64 rng(46);
  auto below = [&](uint64_t n) { return n == 0 ? 0 : rng() % n; };
  auto randomHash = [&] {
    RavoMessageHash h;
    // Extra zero bytes make hashes share leading bytes more often, so that prefixes longer than
    // one byte occur.
    for (auto& b : h.data) b = static_cast<uint8_t>(below(4) == 0 ? 0 : rng());
    return h;
  };
  for (int round = 0; round < 300; ++round) {
    RangesData p;
    auto topics = [&](std::vector<std::string>& out) {
      for (uint64_t i = below(4); i > 0; --i) out.push_back(std::string(below(20), char('a' + below(26))));
    };
    topics(p.pubsubTopics);
    topics(p.contentTopics);
    node::Timestamp t = 1'700'000'000'000'000'000 + static_cast<node::Timestamp>(below(1'000'000));
    SyncID lower{t, randomHash()};
    for (uint64_t n = 1 + below(12); n > 0; --n) {
      // At least one time in three the upper time equals the lower one, the case that sends a hash
      // prefix.
      SyncID upper{t + static_cast<node::Timestamp>(below(3) == 0 ? 0 : below(10'000)), randomHash()};
      auto type = static_cast<RangeType>(below(3));
      p.ranges.push_back({{lower, upper}, type});
      // Fingerprints and item sets lie in lists of their own, one entry per range of that type, in
      // range order; a missing entry would shift the later ones.
      if (type == RangeType::Fingerprint) p.fingerprints.push_back(randomHash().data);
      if (type == RangeType::ItemSet) {
        ItemSet set{{}, below(2) == 1};
        // The decoder refuses unsorted or repeated elements, and a set yields neither. It may stay
        // empty, and its times run from lower to upper inclusive.
        std::set<SyncID> ids;
        for (uint64_t k = below(6); k > 0; --k)
          ids.insert({lower.time + static_cast<node::Timestamp>(below(upper.time - lower.time + 1)),
                      randomHash()});
        set.elements.assign(ids.begin(), ids.end());
        p.itemSets.push_back(set);
      }
      // Ranges must join up, since the wire carries the first time and then only steps: a gap
      // could not be expressed.
      lower = upper;
      t = upper.time;
    }
    auto back = deltaDecode(deltaEncode(p));
    ASSERT_TRUE(back.isOk()) << round << ": " << back.error();
    const RangesData& q = back.value();
    EXPECT_EQ(q.pubsubTopics, p.pubsubTopics);
    EXPECT_EQ(q.contentTopics, p.contentTopics);
    EXPECT_EQ(q.fingerprints, p.fingerprints);
    EXPECT_EQ(q.itemSets, p.itemSets);
    ASSERT_EQ(q.ranges.size(), p.ranges.size());
    // Each lower bound is expected as the previous upper time with a zero hash. Upper hashes are
    // not compared, because they may come back shortened or as zeros. At least one range was made,
    // so index 0 exists.
    node::Timestamp previous = p.ranges[0].bounds.a.time;
    for (size_t i = 0; i < p.ranges.size(); ++i) {
      EXPECT_EQ(q.ranges[i].type, p.ranges[i].type);
      EXPECT_EQ(q.ranges[i].bounds.a, (SyncID{previous, {}}));
      EXPECT_EQ(q.ranges[i].bounds.b.time, p.ranges[i].bounds.b.time);
      previous = p.ranges[i].bounds.b.time;
    }
  }
}

RavoMessageAndTopic sampleRecord() {
  RavoMessage m;
  m.payload = {'h', 'i'};
  m.contentTopic = "/app/1/chat/proto";
  m.timestamp = 1'700'000'000'000'000'000;
  return {"/ravo/2/rs/0/0", m};
}

TEST(TransferRecord, RoundTripsAndNamesMissingFields) {
  Bytes bytes = encode(sampleRecord()).buffer;
  EXPECT_EQ(decodeRavoMessageAndTopic(bytes).value(), sampleRecord());

  Bytes message = encode(sampleRecord().message).buffer;
  // Two records with one field each, the encoded message as field 2 and the topic as field 1;
  // decoding either must name the other as missing.
  ProtoBuffer onlyMessage = initProtoBuffer();
  write3(onlyMessage, 2, ByteView(message));
  finish3(onlyMessage);
  ProtoBuffer onlyTopic = initProtoBuffer();
  write3(onlyTopic, 1, std::string_view("t"));
  finish3(onlyTopic);
  EXPECT_EQ(toString(decodeRavoMessageAndTopic(onlyMessage.buffer).error()),
            "MissingRequiredField pubsub");
  EXPECT_EQ(toString(decodeRavoMessageAndTopic(onlyTopic.buffer).error()),
            "MissingRequiredField msg");
  EXPECT_EQ(toString(decodeRavoMessageAndTopic(hex("0a05")).error()), "MessageIncomplete");
}

TEST(TransferRecord, AgreesWithProtoc) {
  RAVO_REQUIRE(testing::haveProtoc(), "no protoc");
  Bytes ours = encode(sampleRecord()).buffer;
  // Empty and zero fields are spelled out because protoc writes only what the text names.
  std::string text =
      "pubsub: \"/ravo/2/rs/0/0\" message { payload: \"hi\" content_topic: \"/app/1/chat/proto\" "
      "version: 0 timestamp: 1700000000000000000 meta: \"\" proof: \"\" ephemeral: false }";
  std::string theirs = testing::protoc("store_sync.proto", "--encode=ravo.RavoMessageAndTopic", text);
  EXPECT_EQ(toHex(toBytes(theirs)), toHex(ours));
  std::string raw = testing::protoc("", "--decode_raw", std::string(ours.begin(), ours.end()));
  EXPECT_NE(raw.find("1: \"/ravo/2/rs/0/0\""), std::string::npos) << raw;
  EXPECT_NE(raw.find("2: \"/app/1/chat/proto\""), std::string::npos) << raw;
  // Raw output knows no signed type and shows the zigzag value, twice the timestamp: 2 * 1.7e18 =
  // 3.4e18, in field 10 of the message.
  EXPECT_NE(raw.find("10: 3400000000000000000"), std::string::npos) << raw;
}

}  // namespace
}  // namespace ravo
