#include "foundation/base64.h"

#include <gtest/gtest.h>

namespace ravo {
namespace {

TEST(Base64, EncodeAndDecodeTable) {
  EXPECT_EQ(base64::encode(toBytes("abc")), "YWJj");
  EXPECT_EQ(base64::encode(toBytes("a")), "YQ==");
  EXPECT_EQ(base64::encode(toBytes("ab")), "YWI=");
  EXPECT_EQ(base64::encode({}), "");
  Bytes all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
  for (size_t n = 0; n < 10; ++n) {
    auto text = base64::encode(ByteView(all).first(n + 246));
    EXPECT_EQ(text.size(), 4 * ((n + 246 + 2) / 3));
    EXPECT_EQ(base64::decode(text).value(), Bytes(all.begin(), all.begin() + 246 + n));
  }
  struct Case {
    const char* in;
    std::optional<std::string> out;
  } cases[] = {
      {"YQ", "a"},   {"YQ=", "a"}, {"YQ==", "a"},    {"YQ====", "a"}, {"", ""},
      {"YR==", "a"},  // unused low bits are not examined
      {"Y", {}},     {"Y Q", {}},  {"YQ==x", {}},    {"YQ-_", {}},    {"YQ\n", {}},
      {"=", ""},     {"Y=Q", {}},  {"\xc3\xa9", {}}, {"YWJjY", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = base64::decode(c.in);
    if (c.out) {
      ASSERT_TRUE(r.isOk());
      EXPECT_EQ(r.value(), toBytes(*c.out));
    } else {
      ASSERT_TRUE(r.isErr());
      EXPECT_EQ(r.error(), "Incorrect base64 string");
    }
  }
}

TEST(Base64, UrlAlphabetHasNoPadding) {
  EXPECT_EQ(base64::encode(Bytes{0xFB, 0xFF}, base64::Url), "-_8");
  EXPECT_EQ(base64::encode(toBytes("a"), base64::Url), "YQ");
  EXPECT_EQ(base64::encode(toBytes("abcd"), base64::Url), "YWJjZA");
  struct Case {
    const char* in;
    std::optional<Bytes> out;
  } cases[] = {
      {"YQ", Bytes{0x61}}, {"-_8", Bytes{0xFB, 0xFF}},
      {"", Bytes{}},       {"YWJj", toBytes("abc")},
      {"YQ=", {}},         {"YQ==", {}},
      {"+/8", {}},         {"Y", {}},
      {"Y Q", {}},         {"YWJjY", {}},
      {"YQ\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = base64::decode(c.in, base64::Url);
    if (c.out) {
      ASSERT_TRUE(r.isOk());
      EXPECT_EQ(r.value(), *c.out);
    } else {
      ASSERT_TRUE(r.isErr());
      EXPECT_EQ(r.error(), "Incorrect base64 string");
    }
  }
}

}  // namespace
}  // namespace ravo
