/*
 * Checks the lookup between codec names and codes in both directions, and how a code is written as
 * a varint. An unknown name gives the code -1; an unknown code gives an empty string from
 * codecName but ends the process in toString. The last test compares the lookup with a published
 * CSV table, name by name.
 */
#include "libp2p/multicodec.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "test_support.h"

namespace ravo {
namespace {

TEST(MultiCodec, NamesAndCodes) {
  const std::pair<const char*, int64_t> cases[] = {
      {"p2p", 421},
      {"ipfs", 421},
      {"sha2-256", 0x12},
      {"memory", 0x309},
      {"blake2b-8", 0xB201},
      {"blake2b-512", 0xB240},
      {"blake2s-256", 0xB260},
      {"skein1024-1024", 0xB3E0},
      {"identity", 0},
      {"P2P", -1},
      {"sha256", -1},
      {"", -1},
      {"blake2b-7", -1},
      {"p2p ", -1},
  };
  // Names must match exactly: a change of case or a trailing space gives -1.
  for (auto [name, code] : cases) EXPECT_EQ(codec(name), MultiCodec(code)) << name;
  // p2p and ipfs share 421, so the way back has to settle on one name.
  EXPECT_EQ(toString(MultiCodec(421)), "p2p");
  EXPECT_EQ(toString(MultiCodec(0xB220)), "blake2b-256");
  EXPECT_EQ(toString(MultiCodec(0x12)), "sha2-256");
  EXPECT_EQ(toString(MultiCodec(0x309)), "memory");
  EXPECT_EQ(codecName(MultiCodec(0x02)), "");
}

TEST(MultiCodecDeathTest, UnknownCodeHasNoName) {
  EXPECT_DEATH((void)toString(MultiCodec(0x02)), "multicodec name must not be empty");
}

TEST(MultiCodec, WriteAppendsTheVarint) {
  VBuffer vb = initVBuffer();
  write(vb, MultiCodec(0x1A5));
  write(vb, MultiCodec(0x04));
  // A varint holds 7 bits per byte, lowest first, with the top bit set while more follow: 0x1A5 is
  // 3 * 128 + 0x25, so A5 then 03. The second write adds 04 behind it.
  EXPECT_EQ(toString(vb), "A50304");
}

// Every row agrees with the published multicodec table, except the two aliases
// the multiaddress layer keeps: "ipfs" for 421 and "memory".
TEST(MultiCodec, AgreesWithThePublishedTable) {
  std::istringstream csv(
      testing::readFile(testing::testdataPath("multiformats/multicodec/table.csv")));
  std::map<std::string, int64_t> published;
  std::string line;
  std::getline(csv, line);
  while (std::getline(csv, line)) {
    std::istringstream row(line);
    std::string name, tag, code;
    std::getline(row, name, ',');
    std::getline(row, tag, ',');
    std::getline(row, code, ',');
    auto trim = [](std::string s) {
      // In a blank cell nothing is found: this erase empties the string, and in the next one npos
      // + 1 wraps to 0.
      s.erase(0, s.find_first_not_of(' '));
      s.erase(s.find_last_not_of(' ') + 1);
      return s;
    };
    published[trim(name)] = std::stoll(trim(code), nullptr, 16);
  }
  // The loop below checks only names it finds, so a short or empty table must fail here.
  ASSERT_GT(published.size(), 400u);
  int known = 0;
  for (const auto& [name, code] : published) {
    MultiCodec ours = codec(name);
    if (ours == InvalidMultiCodec) continue;
    ++known;
    // Code 421 reads back as p2p, so the name comparison below would fail for ipfs.
    if (name == "ipfs") continue;
    EXPECT_EQ(ours.value, code) << name;
    EXPECT_EQ(codecName(ours), name);
  }
  EXPECT_EQ(known, 403);  // 405 names, less "memory" (not published) and one of p2p/ipfs
  EXPECT_EQ(codec("memory"), MultiCodec(777));
}

}  // namespace
}  // namespace ravo
