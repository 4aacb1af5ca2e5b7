#include "foundation/json_serialization/lexer.h"

#include <gtest/gtest.h>

namespace ravo {
namespace {

using F = JsonReaderFlag;

JsonLexer lexer(std::string_view text, JsonReaderFlags flags = {},
                const JsonReaderConf& conf = defaultJsonReaderConf) {
  return JsonLexer(unsafeMemoryInput(text), flags, conf);
}

TEST(JsonLexer, StringDecoding) {
  struct Case {
    std::string input;
    JsonReaderFlags flags;
    std::string want;
    JsonErrorKind err = JsonErrorKind::NoError;
    int64_t limit = 0;
  } cases[] = {
      {R"("plain")", {}, "plain"},
      {R"("\"\\\/\'\b\f\n\r\t\v\0")", {}, std::string("\"\\/'\b\f\n\r\t\v\0", 11)},
      {R"("\u00e9\u20AC")", {}, "\xc3\xa9\xe2\x82\xac"},
      {R"("\uD83D\uDE00")", {}, "\xf0\x9f\x98\x80"},
      {R"("\u0000")", {}, std::string(1, '\0')},
      // A high surrogate before an escape that is not a low one: both kept.
      {R"("\uD83D\u0041")",
       {},
       "\xed\xa0\xbd"
       "A"},
      {R"("\uD83Dx")", {}, "", JsonErrorKind::OrphanSurrogate},
      {R"("\uD83D\x")", {}, "", JsonErrorKind::OrphanSurrogate},
      {R"("\uD83D)", {}, "", JsonErrorKind::UnexpectedEof},
      {R"("\u12")", {}, "", JsonErrorKind::HexCharExpected},
      {R"("\u12)", {}, "", JsonErrorKind::UnexpectedEof},
      {R"("\x41")", {}, "", JsonErrorKind::EscapeHexNotAllowed},
      {R"("\x41\x4a")", {F::escapeHex}, "AJ"},
      {R"("\q")", {}, "", JsonErrorKind::UnsupportedEscape},
      {R"("\q")", {F::relaxedEscape}, "q"},
      {"\"a\tb\"", {}, "", JsonErrorKind::ControlCharacter},
      {"\"a\nb\"", {}, "", JsonErrorKind::QuoteExpected},
      {"\"a\rb\"", {}, "", JsonErrorKind::QuoteExpected},
      {"\"\x7f\xff\"", {}, "\x7f\xff"},  // no UTF-8 validation
      {R"("abc)", {}, "", JsonErrorKind::UnexpectedEof},
      {R"("\)", {}, "", JsonErrorKind::UnexpectedEof},
      {R"("abc")", {}, "abc", JsonErrorKind::NoError, 3},
      {R"("abcd")", {}, "", JsonErrorKind::StringLengthLimit, 3},
      {R"("ab\n")", {}, "ab\n", JsonErrorKind::NoError, 3},
      {R"("ab\u00e9")", {}, "", JsonErrorKind::StringLengthLimit, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto lx = lexer(c.input, c.flags);
    std::string out;
    ASSERT_EQ(lx.tokKind(), JsonValueKind::String);
    lx.scanString(out, c.limit);
    EXPECT_EQ(lx.err, c.err);
    if (c.err == JsonErrorKind::NoError) {
      EXPECT_EQ(out, c.want);
      EXPECT_TRUE(lx.atEnd());
    }
  }
}

TEST(JsonLexer, NumberParts) {
  struct Case {
    std::string input;
    JsonReaderFlags flags;
    NumberSign sign;
    uint64_t integer;
    std::string fraction;
    bool hasExponent;
    NumberSign expSign;
    uint64_t exponent;
    JsonErrorKind err = JsonErrorKind::NoError;
  } cases[] = {
      {"0", {}, NumberSign::NoSign, 0, "", false, NumberSign::NoSign, 0},
      {"-12.050e+7", {}, NumberSign::Minus, 12, "050", true, NumberSign::Plus, 7},
      {"3E-2", {}, NumberSign::NoSign, 3, "", true, NumberSign::Minus, 2},
      {"18446744073709551615",
       {},
       NumberSign::NoSign,
       UINT64_MAX,
       "",
       false,
       NumberSign::NoSign,
       0},
      {"99999999999999999999",
       {},
       NumberSign::NoSign,
       UINT64_MAX,
       "",
       false,
       NumberSign::NoSign,
       0,
       JsonErrorKind::U64Overflow},
      {"+.5",
       {F::leadingFraction, F::integerPositiveSign},
       NumberSign::Plus,
       0,
       "5",
       false,
       NumberSign::NoSign,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto lx = lexer(c.input, c.flags);
    ASSERT_EQ(lx.tokKind(), JsonValueKind::Number);
    NumberParts n;
    lx.scanNumber(n);
    EXPECT_EQ(lx.err, c.err);
    EXPECT_EQ(n.sign, c.sign);
    EXPECT_EQ(n.integer, c.integer);
    EXPECT_EQ(n.fraction, c.fraction);
    EXPECT_EQ(n.hasExponent, c.hasExponent);
    EXPECT_EQ(n.exponentSign, c.expSign);
    EXPECT_EQ(n.exponent, c.exponent);
  }

  // The text form keeps the number as written.
  auto lx = lexer("-1.50E+03", {});
  std::string text;
  lx.scanNumber(text);
  EXPECT_EQ(text, "-1.50E+03");
}

TEST(JsonLexer, LineCounting) {
  struct Case {
    const char* name;
    std::string input;
    JsonReaderFlags flags;
    int64_t line, col;
  } cases[] = {
      {"LF", "\n  1", {}, 2, 3},
      {"CR LF is one line end", "\r\n1", {}, 2, 1},
      {"CR alone", "\r1", {}, 2, 1},
      {"a final CR counts none", " \r", {}, 1, 3},
      {"line comment", "// c\n1", {F::allowComments}, 2, 1},
      {"line comment ended by CR LF", "// c\r\n\n 1", {F::allowComments}, 3, 2},
      {"block comment with line ends", "/* a\n b\r\n */ 1", {F::allowComments}, 3, 5},
      {"block comment ended by **/", "/***/1", {F::allowComments}, 1, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto lx = lexer(c.input, c.flags);
    lx.nonws();
    EXPECT_FALSE(lx.isErr());
    EXPECT_EQ(lx.line, c.line);
    EXPECT_EQ(lx.tokenStartCol(), c.col);
  }
}

TEST(JsonLexer, DepthReturnsToZero) {
  auto lx = lexer(R"([[{"a":[1,{"b":null}]}],[]])");
  lx.scanValue();
  EXPECT_FALSE(lx.isErr());
  EXPECT_EQ(lx.depth, 0);
  EXPECT_TRUE(lx.atEnd());
}

TEST(JsonLexer, LiteralsStopAtTheirLastLetter) {
  auto lx = lexer("truex");
  bool b = false;
  ASSERT_EQ(lx.tokKind(), JsonValueKind::Bool);
  lx.scanBool(b);
  EXPECT_TRUE(b);
  EXPECT_EQ(lx.next(), 'x');
  EXPECT_EQ(lx.next(), 0);
}

}  // namespace
}  // namespace ravo
