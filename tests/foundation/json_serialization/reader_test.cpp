/*
 * Runs documents through the JSON reader and checks the values it yields and, for refused input,
 * the error's class, message, line and column. Syntax cases go through skipDocument, which has no
 * target type, while typed cases go through decodeJson, which fills the records declared here from
 * their RAVO_FIELDS lists. raisedBy turns either outcome into a Raised value, so one table can
 * hold accepted and refused inputs side by side. The last tests feed the reader with the writer's
 * own output and with a directory of sample documents sorted by file name.
 */
#include "foundation/json_serialization/reader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "foundation/json_serialization/writer.h"
#include "test_support.h"

namespace ravo {
namespace {

using F = JsonReaderFlag;
using K = JsonErrorKind;

// The 16-bit port gives RecordErrors its range case: 65535 fits, while 65536 raises
// IntOverflowError at the number.
struct Address {
  std::string host;
  uint16_t port = 0;
};
RAVO_FIELDS(Address, host, port)

struct Person {
  std::string name;
  int32_t age = 0;
  // RecordErrors relies on this being an optional: with requireAllFields set, a document without
  // email is still complete, while one without age is not.
  std::optional<std::string> email;
  std::vector<Address> addrs;
  Opt<bool> admin;
  double score = 0;
};
RAVO_FIELDS(Person, name, age, email, addrs, admin, score)

// What a read raised: class name, message and position; empty when it did not.
struct Raised {
  std::string name, msg;
  int64_t line = 0, col = 0;
  // Compares all four parts, so an expectation fixes the exact message and position as well as the
  // class.
  friend bool operator==(const Raised&, const Raised&) = default;
};
// GoogleTest picks this operator up when a comparison of Raised values fails, so the report shows
// both errors as text instead of raw bytes.
std::ostream& operator<<(std::ostream& o, const Raised& r) {
  return o << r.name << " '" << r.msg << "' at " << r.line << ":" << r.col;
}

// Runs the read at once and turns its outcome into a value. Only JsonReaderError and classes
// derived from it are caught; an exception of another kind passes through and fails the test.
Raised raisedBy(const std::function<void()>& read) {
  try {
    read();
  } catch (const JsonReaderError& e) {
    return {e.name(), e.msg(), e.line, e.col};
  }
  return {};
}

// Builds the expected value for an error that carries a kind. The class name is fixed here, so
// rows that expect IntOverflowError, UnexpectedField or IncompleteObjectError need another way to
// state it.
Raised unexpected(K kind, int64_t line, int64_t col) {
  return {"UnexpectedValueError", std::string(errorText(kind)), line, col};
}

// Checks and skips one whole document.
void skipDocument(std::string_view text, JsonReaderFlags flags = {},
                  const JsonReaderConf& conf = defaultJsonReaderConf) {
  JsonReader r(unsafeMemoryInput(text), flags, conf);
  // An error from either call reaches the caller, so a document counts as accepted only when both
  // return.
  r.skipSingleJsValue();
  r.finish();
}

// A malformed literal is reported at its start: 1e+ gives 1:1 although the digits run out at
// column 4, and a string broken by a raw line feed inside an array gives 1:2, its opening quote.
// Structural errors point at the place that broke the rule, as in [1 2], refused at column 4 where
// the 2 stands.
TEST(JsonReader, LexingErrorsWithTheirPositions) {
  // Rows such as [1,] and .5 appear twice, once without flags and once with this set, to cover
  // both the refusal and the permission. A flag relaxes only its own rule: a lone dot is still
  // refused with NumberExpected.
  JsonReaderFlags lenient{F::trailingComma, F::allowComments, F::leadingFraction,
                          F::integerPositiveSign};
  struct Case {
    std::string input;
    JsonReaderFlags flags;
    K err;  // NoError: accepted
    int64_t line = 1, col = 1;
  } cases[] = {
      {"", {}, K::UnknownChar},
      {"  \n ", {}, K::UnknownChar, 2, 2},
      {"[1,]", {}, K::TrailingComma, 1, 4},
      {"[1,]", lenient, K::NoError},
      {"[,1]", {}, K::MissingFirstElement, 1, 2},
      {"[1,,2]", {}, K::ValueExpected, 1, 4},
      {"[1 2]", {}, K::CommaExpected, 1, 4},
      {"[1", {}, K::ArrayEndExpected, 1, 3},
      {"[1,", {}, K::UnknownChar, 1, 4},
      {"{\"a\":1,}", {}, K::TrailingComma, 1, 8},
      {"{\"a\":1,}", lenient, K::NoError},
      {"{,}", {}, K::MissingFirstElement, 1, 2},
      {"{\"a\":1,,\"b\":2}", {}, K::ValueExpected, 1, 8},
      {"{\"a\" 1}", {}, K::ColonExpected, 1, 6},
      {"{\"a\":1 \"b\":2}", {}, K::CommaExpected, 1, 8},
      {"{1:2}", {}, K::StringExpected, 1, 2},
      {"{\"a\":1", {}, K::ObjectEndExpected, 1, 7},
      {"01", {}, K::LeadingZero},
      {"-01", {}, K::LeadingZero},
      {"[0, 0.5, 10, -0, 1e+5, 1E-5, 0e1]", {}, K::NoError},
      {"1.", {}, K::EmptyFraction},
      {"1.e5", {}, K::EmptyFraction},
      {"-", {}, K::NumberExpected},
      {"-a", {}, K::NumberExpected},
      {"1e", {}, K::NumberExpected},
      {"1e+", {}, K::NumberExpected},
      {".5", {}, K::LeadingFractionNotAllowed},
      {".5", lenient, K::NoError},
      {".", lenient, K::NumberExpected},
      {"+1", {}, K::PositiveSignNotAllowed},
      {"+1", lenient, K::NoError},
      {std::string(128, '7'), {}, K::NoError},
      {std::string(129, '7'), {}, K::IntDigitsLimit},
      {"0." + std::string(129, '1'), {}, K::FractionDigitsLimit},
      {"1e" + std::string(33, '1'), {}, K::ExponentDigitsLimit},
      {"tru", {}, K::InvalidBool},
      {"folse", {}, K::InvalidBool},
      {"nul", {}, K::InvalidNull},
      {"\"a\tb\"", {}, K::ControlCharacter},
      {"[\"a\nb\"]", {}, K::QuoteExpected, 1, 2},
      {"\"\\uD800x\"", {}, K::OrphanSurrogate},
      {"\"\\u00G0\"", {}, K::HexCharExpected},
      {"\"\\x41\"", {}, K::EscapeHexNotAllowed},
      {"\"\\a\"", {}, K::UnsupportedEscape},
      {"\"abc", {}, K::UnexpectedEof},
      {"// c\n1", {}, K::CommentNotAllowed},
      {"// c\n1", lenient, K::NoError},
      {"1 /* trailing */", lenient, K::NoError},
      {"/* open", lenient, K::UnknownChar, 1, 8},
      {"/* open *", lenient, K::UnexpectedEof, 1, 1},
      {"/x", lenient, K::CommentExpected},
      {"/", lenient, K::UnexpectedEof},
      {"[\n  1,\n  x]", {}, K::UnknownChar, 3, 3},
      {"{\"k\":\r\n\t[true,\r\n  nul]}", {}, K::InvalidNull, 3, 3},
      {"\f1", {}, K::UnknownChar},
      {"'a'", {}, K::UnknownChar},
  };
  // The digit limit is inclusive: 128 sevens pass and 129 raise IntDigitsLimit. Skipping applies
  // no integer range, so 128 digits are accepted here although a typed read of 20 nines raises
  // U64Overflow.
  for (const auto& c : cases) {
    // Cuts the label, because the digit rows run to more than a hundred characters.
    SCOPED_TRACE(c.input.substr(0, 40));
    // An accepted row still holds the default position 1:1, so line and col must stay out of its
    // expected value.
    Raised want = c.err == K::NoError ? Raised{} : unexpected(c.err, c.line, c.col);
    EXPECT_EQ(raisedBy([&] { skipDocument(c.input, c.flags); }), want);
  }
}

TEST(JsonReader, NestingAndCountLimits) {
  // With n of 1 or more this is a valid document, nested(3) being [[[]]], so depth alone decides
  // the outcome.
  auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_EQ(raisedBy([&] { skipDocument(nested(512)); }), Raised{});
  // The default limit of 512 is inclusive, and the error names the bracket that goes over it, here
  // the 513th character.
  EXPECT_EQ(raisedBy([&] { skipDocument(nested(513)); }), unexpected(K::NestedDepthLimit, 1, 513));
  // Deep input is refused before it can exhaust the stack.
  EXPECT_EQ(raisedBy([&] { skipDocument(std::string(100000, '[')); }).msg,
            errorText(K::NestedDepthLimit));

  // Small limits let short inputs reach each boundary. Meeting a limit exactly passes, and the
  // first item beyond it is reported at its own start: the 3 in [1,2,3] is at column 6. A string
  // that is too long is reported at its opening quote, and member names count as strings too.
  JsonReaderConf conf;
  conf.nestedDepthLimit = 2;
  conf.arrayElementsLimit = 2;
  conf.objectMembersLimit = 1;
  conf.stringLengthLimit = 3;
  struct Case {
    std::string input;
    K err;
    int64_t col = 1;
  } cases[] = {
      {"[[]]", K::NoError},
      {"[{}]", K::NoError},
      {"[[[]]]", K::NestedDepthLimit, 3},
      {"[1,2]", K::NoError},
      {"[1,2,3]", K::ArrayElementsLimit, 6},
      {"{\"a\":1}", K::NoError},
      {"{\"a\":1,\"b\":2}", K::ObjectMembersLimit, 8},
      {"\"abc\"", K::NoError},
      {"\"abcd\"", K::StringLengthLimit},
      {"{\"abcd\":1}", K::StringLengthLimit, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    Raised want = c.err == K::NoError ? Raised{} : unexpected(c.err, 1, c.col);
    EXPECT_EQ(raisedBy([&] { skipDocument(c.input, {}, conf); }), want);
  }
  // The limits hold for typed reads too.
  EXPECT_EQ(raisedBy([&] { decodeJson<std::vector<int>>("[1,2,3]", {}, conf); }),
            unexpected(K::ArrayElementsLimit, 1, 6));
  EXPECT_EQ(raisedBy([&] { decodeJson<std::string>("\"abcd\"", {}, conf); }),
            unexpected(K::StringLengthLimit, 1, 1));
}

TEST(JsonReader, Integers) {
  Raised none;
  // Throws a real IntOverflowError at 1:1 and catches it, so the expected value has the same shape
  // as one from a read. Raised keeps class, message and position, so the sign and magnitude count
  // only as far as the message shows them.
  auto overflow = [](bool negative, uint64_t magnitude) {
    return raisedBy([&] { throw IntOverflowError(1, 1, negative, magnitude); });
  };
  // The first argument serves only to name the type to decode. The closure copies the text and
  // flags, because it runs later in the loop, after this call has returned; mutable lets it assign
  // to its own copy of target.
  auto readAs = [](auto target, std::string text, JsonReaderFlags flags = {}) {
    return [=]() mutable { target = decodeJson<decltype(target)>(text, flags); };
  };
  // The input field is just a label here, as the JSON text sits inside the closure. With
  // portableValues the bounds shrink to plus and minus 9007199254740991, so 9007199254740992
  // overflows although int64_t could hold it. A fraction or exponent is refused even when the
  // value is whole, as in 1.0 and 1E0. Unsigned targets take -0 but not -1, and a number too large
  // for uint64_t has its own kind, U64Overflow.
  struct Case {
    std::string input;
    std::function<void()> read;
    Raised want;
  } cases[] = {
      {"int64 min", readAs(int64_t{}, "-9223372036854775808"), none},
      {"int64 max + 1", readAs(int64_t{}, "9223372036854775808"),
       overflow(false, 9223372036854775808u)},
      {"int64 min - 1", readAs(int64_t{}, "-9223372036854775809"),
       overflow(true, 9223372036854775809u)},
      {"portable max", readAs(int64_t{}, "9007199254740991", {F::portableValues}), none},
      {"portable -max", readAs(int64_t{}, "-9007199254740991", {F::portableValues}), none},
      {"portable 2^53", readAs(int64_t{}, "9007199254740992", {F::portableValues}),
       overflow(false, 9007199254740992u)},
      {"portable -2^53", readAs(int64_t{}, "-9007199254740992", {F::portableValues}),
       overflow(true, 9007199254740992u)},
      {"portable int64 min", readAs(int64_t{}, "-9223372036854775808", {F::portableValues}),
       overflow(true, 9223372036854775808u)},
      {"fraction", readAs(int64_t{}, "1.0"), unexpected(K::InvalidInt, 1, 1)},
      {"exponent", readAs(int64_t{}, "1e3"), unexpected(K::InvalidInt, 1, 1)},
      {"exponent zero", readAs(uint32_t{}, "1E0"), unexpected(K::InvalidInt, 1, 1)},
      {"string", readAs(int64_t{}, "\"1\""), unexpected(K::NumberExpected, 1, 1)},
      {"u64 overflow", readAs(int64_t{}, std::string(20, '9')), unexpected(K::U64Overflow, 1, 1)},
      {"int8 max + 1", readAs(int8_t{}, "128"), overflow(false, 128)},
      {"int8 min - 1", readAs(int8_t{}, "-129"), overflow(true, 129)},
      {"int32 min", readAs(int32_t{}, "-2147483648"), none},
      {"uint8 max + 1", readAs(uint8_t{}, "256"), overflow(false, 256)},
      {"uint64 max", readAs(uint64_t{}, "18446744073709551615"), none},
      {"negative unsigned", readAs(uint32_t{}, "-1"), overflow(true, 1)},
      {"minus zero unsigned", readAs(uint32_t{}, "-0"), none},
      {"portable unsigned", readAs(uint64_t{}, "9007199254740992", {F::portableValues}),
       overflow(false, 9007199254740992u)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(raisedBy(c.read), c.want);
  }
  // The table shows only that accepted numbers raise nothing, so the values at the extremes are
  // checked here.
  EXPECT_EQ(decodeJson<int64_t>("-9223372036854775808"), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(decodeJson<uint64_t>("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(decodeJson<int16_t>(" -300 "), -300);
  EXPECT_EQ(decodeJson<int64_t>("+7", {F::integerPositiveSign}), 7);
}

TEST(JsonReader, ScalarsAndKindErrors) {
  EXPECT_EQ(decodeJson<std::string>(R"("a\u00e9\n")"), "a\xc3\xa9\n");
  EXPECT_TRUE(decodeJson<bool>("true"));
  EXPECT_FALSE(decodeJson<bool>("false"));
  EXPECT_EQ(decodeJson<double>("-0.5e1"), -5.0);
  EXPECT_EQ(decodeJson<double>("3"), 3.0);
  EXPECT_EQ(decodeJson<float>("0.1"), 0.1f);
  // The integerPositiveSign flag also admits a plus sign on a floating-point number, and a sign
  // may come directly before a leading fraction.
  EXPECT_EQ(decodeJson<double>("+.25", {F::integerPositiveSign, F::leadingFraction}), 0.25);
  EXPECT_EQ(decodeJson<double>("-.25", {F::leadingFraction}), -0.25);

  // For true, false and null, the start of the text decides the kind: trux goes wrong partway and
  // gives InvalidBool, while null read as a bool gives BoolExpected. Leading blanks count towards
  // the column, so the number in " 1" is reported at 1:2. The value 1e400 is well formed but
  // exceeds the largest double, about 1.8e308, hence a range error and not a syntax error.
  struct Case {
    const char* name;
    std::function<void()> read;
    Raised want;
  } cases[] = {
      {"empty input as string", [] { decodeJson<std::string>(""); },
       unexpected(K::UnknownChar, 1, 1)},
      {"number as string", [] { decodeJson<std::string>(" 1"); },
       unexpected(K::StringExpected, 1, 2)},
      {"null as bool", [] { decodeJson<bool>("null"); }, unexpected(K::BoolExpected, 1, 1)},
      {"bad bool", [] { decodeJson<bool>("trux"); }, unexpected(K::InvalidBool, 1, 1)},
      {"object as array", [] { decodeJson<std::vector<int>>("{}"); },
       unexpected(K::ArrayStartExpected, 1, 1)},
      {"array as record", [] { decodeJson<Address>("[]"); },
       unexpected(K::ObjectStartExpected, 1, 1)},
      {"float out of range",
       [] { decodeJson<double>("1e400"); },
       {"UnexpectedValueError", "number is outside the range of float values", 1, 1}},
      {"trailing characters",
       [] { decodeJson<int>("1 x"); },
       {"UnexpectedValueError", "trailing characters after the JSON value", 1, 3}},
      {"trailing comment", [] { decodeJson<int>("1 //"); }, unexpected(K::CommentNotAllowed, 1, 3)},
      {"bad element", [] { decodeJson<std::vector<int>>("[1,\"2\"]"); },
       unexpected(K::NumberExpected, 1, 4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(raisedBy(c.read), c.want);
  }

  // parseNull is called directly here, with a new reader for each text. The wrong word nil gives
  // InvalidNull, a digit NullExpected.
  JsonReader r(unsafeMemoryInput(std::string_view("nil")));
  EXPECT_EQ(raisedBy([&] { r.parseNull(); }), unexpected(K::InvalidNull, 1, 1));
  JsonReader r2(unsafeMemoryInput(std::string_view("0")));
  EXPECT_EQ(raisedBy([&] { r2.parseNull(); }), unexpected(K::NullExpected, 1, 1));
}

TEST(JsonReader, SequencesAndOptionals) {
  EXPECT_EQ(decodeJson<std::vector<int>>(" [ ] "), std::vector<int>{});
  EXPECT_EQ(decodeJson<std::vector<std::vector<int>>>("[[1],[],[2,3]]"),
            (std::vector<std::vector<int>>{{1}, {}, {2, 3}}));
  EXPECT_EQ(decodeJson<Bytes>("[0,255]"), (Bytes{0, 255}));
  // A null inside an array keeps its place as an empty optional, so the result still has two
  // elements.
  EXPECT_EQ(decodeJson<std::vector<std::optional<int>>>("[null,1]"),
            (std::vector<std::optional<int>>{std::nullopt, 1}));
  EXPECT_EQ(decodeJson<std::vector<int>>("[1,]", {F::trailingComma}), std::vector<int>{1});
  // Null is an accepted document for an Opt: the call returns normally, and isErr describes the
  // returned Opt and not the read.
  EXPECT_TRUE(decodeJson<Opt<int>>("null").isErr());
  EXPECT_EQ(decodeJson<Opt<int>>("4").value(), 4);
}

TEST(JsonReader, Records) {
  auto p = decodeJson<Person>(
      R"({"name":"ann","age":41,"email":"a@b","addrs":[{"host":"h","port":80}],"admin":true,"score":1.5})");
  EXPECT_EQ(p.name, "ann");
  EXPECT_EQ(p.age, 41);
  // Comparing the optional with text also checks presence, since an empty optional equals no
  // string.
  EXPECT_EQ(p.email, "a@b");
  ASSERT_EQ(p.addrs.size(), 1u);
  EXPECT_EQ(p.addrs[0].host, "h");
  EXPECT_EQ(p.addrs[0].port, 80);
  EXPECT_TRUE(p.admin.value());
  EXPECT_EQ(p.score, 1.5);

  // Members in reverse order are all found.
  auto q =
      decodeJson<Person>(R"({"score":2,"admin":false,"addrs":[],"email":null,"age":3,"name":"b"})");
  EXPECT_EQ(q.name, "b");
  EXPECT_EQ(q.age, 3);
  EXPECT_FALSE(q.email.has_value());
  EXPECT_FALSE(q.admin.value());
  EXPECT_EQ(q.score, 2.0);

  // A null member leaves its field as it was; a repeated member is read again.
  JsonReader r(unsafeMemoryInput(std::string_view(R"({"name":null,"age":1,"age":2})")));
  Person kept;
  // A value other than the default is needed to tell a field left alone from one reset to empty.
  kept.name = "before";
  // readValue fills an existing object in place, whereas decodeJson returns a new one and could
  // not show that an earlier value survives.
  r.readValue(kept);
  EXPECT_EQ(kept.name, "before");
  EXPECT_EQ(kept.age, 2);

  // Unknown members are skipped whatever they hold, when allowed.
  auto s = decodeJson<Address>(
      R"({"x":{"deep":[[[{"y":[1,2,{"z":"w"}]}]]],"n":null},"host":"k","other":[true,false,-1.5e3]})",
      {F::allowUnknownFields});
  // The host stands between two unknown members, so finding it shows that the nested first one was
  // skipped exactly to its end.
  EXPECT_EQ(s.host, "k");
}

TEST(JsonReader, RecordErrors) {
  JsonReaderFlags all{F::requireAllFields};
  // The shared tail leaves out email, so each row built with it also covers an absent optional. It
  // is 34 characters long: after the 12 characters of {"name":"n", the closing brace falls at
  // column 46, and the 11 characters of "age":null, move it to 57.
  const char* full = R"("addrs":[],"admin":true,"score":0})";
  struct Case {
    const char* name;
    std::string input;
    JsonReaderFlags flags;
    Raised want;
  } cases[] = {
      {"undeclared member, at its value",
       "{\"host\":\"h\",\n \"bogus\" :  [1]}",
       {},
       {"UnexpectedField", "", 2, 13}},
      {"all required fields present", std::string(R"({"name":"n","age":1,)") + full, all, {}},
      {"optional field may be absent", std::string(R"({"name":"n","age":1,)") + full, all, {}},
      {"required field absent, at the closing brace",
       std::string(R"({"name":"n",)") + full,
       all,
       {"IncompleteObjectError", "", 1, 46}},
      {"null counts as missing",
       std::string(R"({"name":"n","age":null,)") + full,
       all,
       {"IncompleteObjectError", "", 1, 57}},
      {"missing fields without the flag", "{}", {}, {}},
      {"member without a value", R"({"host":})", {}, unexpected(K::UnknownChar, 1, 9)},
      {"wrong field type", R"({"port":"80"})", {}, unexpected(K::NumberExpected, 1, 9)},
      {"field out of range", R"({"port":65536})", {}, {"IntOverflowError", "", 1, 9}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(raisedBy([&] {
                // Chooses the target by the text: a document with a quoted name member is read as
                // Person, anything else as Address, including the empty object.
                if (c.input.find("\"name\"") != std::string::npos)
                  decodeJson<Person>(c.input, c.flags);
                else
                  decodeJson<Address>(c.input, c.flags);
              }),
              c.want);
  }
  // The table expects an empty message for UnexpectedField, so the member and type are checked
  // through the exception's own fields.
  try {
    decodeJson<Address>(R"({"bogus":1})");
    FAIL();
  } catch (const UnexpectedField& e) {
    EXPECT_EQ(e.encounteredField, "bogus");
    EXPECT_EQ(e.deserializedType, "Address");
  }
  try {
    decodeJson<Person>("{}", all);
    FAIL();
  } catch (const IncompleteObjectError& e) {
    EXPECT_EQ(e.objectType, "Person");
  }
}

TEST(JsonReader, ParseAsString) {
  JsonReaderFlags lenient{F::trailingComma, F::allowComments};
  struct Case {
    std::string input;
    JsonReaderFlags flags;
    std::string want;
  } cases[] = {
      {R"( { "a" : [ 1 , true ] } )", {}, R"({"a":[1,true]})"},
      {R"(["\u000b\u0001\u001f\t\n\r\b\f\"\\\/", "\u00e9"])",
       {},
       "[\"\\u000b\\u0001\\u001F\\t\\n\\r\\b\\f\\\"\\\\/\",\"\xc3\xa9\"]"},
      {"[-1.50E+03, 0, null, false]", {}, "[-1.50E+03,0,null,false]"},
      {"{\"k\\n\": {}, /* c */ \"e\": [],}", lenient, R"({"k\n":{},"e":[]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    JsonReader r(unsafeMemoryInput(c.input), c.flags);
    EXPECT_EQ(r.parseAsString(), c.want);
    EXPECT_NO_THROW(r.finish());
  }
}

// Makes the writer put an option out as its plain value, the form read into std::optional. Without
// it the writer gives a record with val and has.
struct OptionSupport {
  static constexpr bool optionSupport = true;
};

struct Wire {
  std::string text;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  bool b = false;
  std::vector<Address> addrs;
  std::optional<std::string> note;
  Bytes data;
};
RAVO_FIELDS(Wire, text, i, u, f, b, addrs, note, data)

TEST(JsonReader, ReadsWhatTheWriterWrites) {
  // The first row holds the extremes: a quote, a control character, UTF-8 and byte 127 in the
  // text, and the ends of both 64-bit ranges. The second holds empty and zero values and an absent
  // option.
  Wire cases[] = {
      {"a\"\x01\xc3\xa9\x7f",
       std::numeric_limits<int64_t>::min(),
       UINT64_MAX,
       0.1,
       true,
       {{"h1", 1}, {"h2", 65535}},
       "n",
       {0, 1, 255}},
      {"", 0, 0, -1e300, false, {}, std::nullopt, {}},
  };
  for (const auto& w : cases) {
    std::string text = toJson<OptionSupport>(w);
    SCOPED_TRACE(text);
    // Wire declares no equality, so the check writes, reads and writes again, and compares the two
    // texts.
    EXPECT_EQ(toJson<OptionSupport>(decodeJson<Wire>(text)), text);
  }
}

TEST(JsonReader, JSONTestSuite) {
  namespace fs = std::filesystem;
  int accepted = 0, refused = 0, implementationDefined = 0;
  for (const auto& entry : fs::directory_iterator(testing::testdataPath("json/JSONTestSuite"))) {
    std::string file = entry.path().filename().string();
    std::string text = testing::readFile(entry.path().string());
    SCOPED_TRACE(file);
    bool ok = true;
    // Stays empty when the file is refused. An empty document is itself refused, so a y_ file that
    // fails also fails the check on its copy.
    std::string copy;
    try {
      skipDocument(text);
      JsonReader r(unsafeMemoryInput(text));
      copy = r.parseAsString();
    } catch (const SerializationError&) {
      ok = false;
    }
    if (file.starts_with("y_")) {
      EXPECT_TRUE(ok) << "refused";
      // The compact copy is valid JSON again.
      EXPECT_NO_THROW(skipDocument(copy));
      ++accepted;
    } else if (file.starts_with("n_")) {
      EXPECT_FALSE(ok) << "accepted";
      ++refused;
    } else {
      // Either outcome is accepted for these files. They still must not raise anything outside
      // SerializationError, which would escape the loop.
      ++implementationDefined;
    }
  }
  // Fixed totals catch an empty or partly filled directory, for which the loop would pass with few
  // checks or none.
  EXPECT_EQ(accepted, 95);
  EXPECT_EQ(refused, 188);
  EXPECT_EQ(implementationDefined, 35);
}

}  // namespace
}  // namespace ravo
