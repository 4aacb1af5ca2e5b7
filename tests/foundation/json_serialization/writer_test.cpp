/*
 * Checks the exact text that the JSON writer produces, from whole values down to single tokens.
 * The value cases call toJson, optionally with a flavor type that changes how options are written,
 * while the token cases drive a JsonWriter by hand through the written helper, which returns the
 * collected text. Misuse is covered by death tests, since the writer ends the process when calls
 * come in a wrong order. A last test passes large and extreme samples through Python and expects
 * them back unchanged.
 */
#include "foundation/json_serialization/writer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <functional>
#include <limits>
#include <map>
#include <optional>

#include "python_json.h"

namespace ravo {
// Outside the anonymous namespace: the names' `toString` is not used here.
namespace json_writer_test {
// RAVO_ENUM_NAMES lets the writer use the enumerator's name, so Green comes out as the string
// "Green" and not as the number 1.
enum class Color : uint8_t { Red, Green };
RAVO_ENUM_NAMES(Color, Red, Green)
}  // namespace json_writer_test

namespace {

using json_writer_test::Color;

struct Inner {
  std::string name;
  Bytes data;
};
RAVO_FIELDS(Inner, name, data)

struct Outer {
  int64_t id = 0;
  bool ok = false;
  double score = 0;
  Color color = Color::Red;
  std::vector<Inner> items;
  std::optional<uint32_t> port;
  // A null pointer is a valid value here and is written as null.
  const char* note = nullptr;
};
RAVO_FIELDS(Outer, id, ok, score, color, items, port, note)

struct OptionalFields {
  // The plain field sits between two options, so leaving one out also tests the commas: with a
  // absent the object must start directly with b.
  std::optional<std::string> a;
  int b = 0;
  std::optional<int> c;
};
RAVO_FIELDS(OptionalFields, a, b, c)

struct RestFlavor {
  static constexpr bool optionSupport = true;
};

// A type whose subsystem gives it a form of its own: "0x" and hex digits.
struct Quantity {
  uint64_t v;
};
// The writer prefers this overload for Quantity, also for elements of a vector, and so the type
// needs no RAVO_FIELDS list.
void writeJsonValue(JsonWriter& w, const Quantity& q) {
  // Text sent straight to the stream bypasses the writer's own bookkeeping. The beginElement and
  // endElement pair supplies it, including the comma before a second element.
  w.beginElement();
  w.stream().write("\"0x");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string digits;
  // Takes the lowest four bits each round and puts the digit in front: 255 gives f, then v is 15
  // and gives f again, then v is 0 and the loop ends with ff.
  for (uint64_t v = q.v; v; v >>= 4) digits.insert(digits.begin(), kHex[v & 15]);
  // Zero never enters the loop, so its single digit has to be supplied here.
  w.stream().write(digits.empty() ? std::string("0") : digits);
  w.stream().write('"');
  w.endElement();
}

// Fills each field with something that shows in the output: a negative number, quotes, a backslash
// and control characters, multi-byte UTF-8, and an item with no data.
Outer sampleOuter() {
  Outer o;
  o.id = -42;
  o.ok = true;
  o.score = 0.25;
  o.color = Color::Green;
  o.items = {{"a\"b\\c\n\t\x01", {1, 2, 255}}, {"\xc3\xa9t\xc3\xa9 \xe2\x82\xac", {}}};
  o.port = 60000;
  o.note = "line\r\nnext\x1f";
  return o;
}

// The toJson calls run while the table is built, so the loop merely compares strings. A whole
// double keeps its .0, and infinity and NaN become null because JSON has no form for them. The
// float 0.1f gives 0.1, the shortest text for its own type; widened to double it would need many
// more digits. Without option support an absent option still writes a default val beside has; with
// it, an absent field disappears but an absent array element stays as null, which keeps the
// positions.
TEST(JsonWriter, ValuesByKind) {
  struct Case {
    const char* name;
    std::string got, want;
  } cases[] = {
      {"empty text", toJson(std::string()), R"("")"},
      {"empty byte sequence", toJson(Bytes{}), "[]"},
      {"bytes are numbers", toJson(Bytes{1, 2, 255}), "[1,2,255]"},
      {"escapes", toJson(std::string("\x01\x0f\x10\x1f\t\"\\\b\f\n\r")),
       R"("\u0001\u000f\u0010\u001f\t\"\\\b\f\n\r")"},
      {"127 and UTF-8 pass through", toJson(std::string("\x7f\xc3\xa9/")), "\"\x7f\xc3\xa9/\""},
      {"smallest int64", toJson(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {"largest uint64", toJson(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {"narrow unsigned", toJson(uint8_t{200}), "200"},
      {"bools", toJson(std::array<bool, 2>{true, false}), "[true,false]"},
      {"float with integral value", toJson(1.0), "1.0"},
      {"float zero", toJson(0.0), "0.0"},
      {"float shortest", toJson(0.1), "0.1"},
      {"float32 shortest", toJson(0.1f), "0.1"},
      {"float exponent", toJson(1e22), "1e+22"},
      {"non-finite floats",
       toJson(std::vector<double>{std::numeric_limits<double>::infinity(),
                                  std::numeric_limits<double>::quiet_NaN()}),
       "[null,null]"},
      {"enum by name", toJson(Color::Green), R"("Green")"},
      {"absent C text", toJson(static_cast<const char*>(nullptr)), "null"},
      {"C text", toJson("c"), R"("c")"},
      {"null pointer", toJson(std::unique_ptr<Inner>()), "null"},
      {"pointer to record", toJson(std::make_shared<Inner>(Inner{"x", {7}})),
       R"({"name":"x","data":[7]})"},
      {"tuple", toJson(std::tuple<int, std::string>{1, "a"}), R"({"Field0":1,"Field1":"a"})"},
      {"map as pairs", toJson(std::map<int, bool>{{1, true}}), R"([{"Field0":1,"Field1":true}])"},
      {"present Opt", toJson(Opt<int>(some(5))), R"({"oResultPrivate":true,"vResultPrivate":5})"},
      {"empty Opt", toJson(Opt<int>(none())), R"({"oResultPrivate":false})"},
      {"failed Result", toJson(Result<int, std::string>(err(std::string("e")))),
       R"({"oResultPrivate":false,"eResultPrivate":"e"})"},
      {"void Result", toJson(Result<void, std::string>(ok())), R"({"oResultPrivate":true})"},
      {"option as record", toJson(std::optional<int>()), R"({"val":0,"has":false})"},
      {"present option as record", toJson(std::optional<std::string>("s")),
       R"({"val":"s","has":true})"},
      {"empty option with option support", toJson<RestFlavor>(std::optional<int>()), "null"},
      {"option fields without support", toJson(OptionalFields{std::nullopt, 1, 2}),
       R"({"a":{"val":"","has":false},"b":1,"c":{"val":2,"has":true}})"},
      {"option fields with support", toJson<RestFlavor>(OptionalFields{std::nullopt, 1, 2}),
       R"({"b":1,"c":2})"},
      {"options in arrays with support",
       toJson<RestFlavor>(std::vector<std::optional<int>>{1, std::nullopt}), "[1,null]"},
      {"own serializer", toJson(std::vector<Quantity>{{255}, {0}}), R"(["0xff","0x0"])"},
      {"record", toJson(sampleOuter()),
       R"({"id":-42,"ok":true,"score":0.25,"color":"Green","items":[{"name":"a\"b\\c\n\t\u0001",)"
       R"("data":[1,2,255]},{"name":"été €","data":[]}],"port":{"val":60000,"has":true},)"
       R"("note":"line\r\nnext\u001f"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

// The text is collected while the writer still exists, so the output must be complete without the
// writer's destructor.
std::string written(const std::function<void(JsonWriter&)>& f, bool pretty = false,
                    bool annotations = false) {
  auto out = memoryOutput();
  JsonWriter w(out, pretty, annotations);
  f(w);
  return out.getOutput();
}

// These rows watch the commas and nesting that the writer adds itself. Containers and values
// inside an array need no extra call, while a value inside an object must follow writeName or go
// through writeMember, which writes both.
TEST(JsonWriter, TokenSequences) {
  struct Case {
    const char* name;
    std::function<void(JsonWriter&)> write;
    std::string want;
  } cases[] = {
      {"empty containers",
       [](JsonWriter& w) {
         w.beginArray();
         w.beginObject();
         w.endObject();
         w.beginArray();
         w.endArray();
         w.beginObject();
         w.writeMember("x", "y");
         w.endObject();
         w.endArray();
       },
       R"([{},[],{"x":"y"}])"},
      {"members after an absent C text",
       [](JsonWriter& w) {
         w.beginObject();
         // An absent text still counts as a written value, so the next member must get its comma.
         w.writeMember("a", static_cast<const char*>(nullptr));
         w.writeMember("b", 1);
         w.endObject();
       },
       R"({"a":null,"b":1})"},
      {"names are not escaped",
       [](JsonWriter& w) {
         w.beginObject();
         // The quote goes out as it is and the result is not valid JSON, so callers must pass
         // names that need no escaping.
         w.writeMember("q\"", true);
         w.endObject();
       },
       R"({"q"":true})"},
      {"nested",
       [](JsonWriter& w) {
         w.beginObject();
         w.writeMember("a", 1);
         w.writeMember("b", std::vector<int>{1, 2});
         // After writeName the next value belongs to that name, and a whole object or array may
         // take that place.
         w.writeName("c");
         w.beginObject();
         w.endObject();
         w.writeName("d");
         w.beginArray();
         w.beginObject();
         w.writeMember("x", "y");
         w.endObject();
         w.beginArray();
         w.endArray();
         w.endArray();
         w.endObject();
       },
       R"({"a":1,"b":[1,2],"c":{},"d":[{"x":"y"},[]]})"},
      {"Opt members",
       [](JsonWriter& w) {
         w.beginArray();
         w.beginObject();
         w.writeMember("v", Opt<int>(some(5)));
         w.endObject();
         w.beginObject();
         w.writeMember("v", Opt<int>(none()));
         w.endObject();
         w.endArray();
       },
       R"([{"v":{"oResultPrivate":true,"vResultPrivate":5}},{"v":{"oResultPrivate":false}}])"},
      {"raw text through beginElement",
       [](JsonWriter& w) {
         w.beginArray();
         w.writeValue(1);
         // The comma after 1 comes from this call; the raw write that follows adds only its own
         // characters.
         w.beginElement();
         w.stream().write("\"raw\"");
         w.endElement();
         w.endArray();
       },
       R"([1,"raw"])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(written(c.write), c.want);
  }
}

// Pretty output indents by two blanks per level and puts each element on its own line, yet an
// empty array stays as [] on the line of its name. Annotations put a $type member with the
// record's name before its fields and leave the array of numbers alone.
TEST(JsonWriter, PrettyAndAnnotated) {
  EXPECT_EQ(written(
                [](JsonWriter& w) {
                  w.beginObject();
                  w.writeMember("a", std::vector<int>{1});
                  w.endObject();
                },
                true),
            "{\n  \"a\": [\n    1\n  ]\n}");
  EXPECT_EQ(written(
                [](JsonWriter& w) {
                  w.writeValue(std::vector<Inner>{{"n", {}}});
                },
                true),
            "[\n  {\n    \"name\": \"n\",\n    \"data\": []\n  }\n]");
  EXPECT_EQ(written(
                [](JsonWriter& w) {
                  w.writeValue(Inner{"n", {1}});
                },
                false, true),
            R"({"$type":"Inner","name":"n","data":[1]})");
}

TEST(JsonWriter, WriterIsReusedAcrossValues) {
  auto out = memoryOutput();
  JsonWriter w(out);
  w.writeValue(Inner{"a", {}});
  EXPECT_EQ(out.getOutput(), R"({"name":"a","data":[]})");
  // The writer needs init before it starts a second document. The text read afterwards holds the
  // second value alone, without the first.
  w.init(out);
  w.writeValue(std::vector<int>{});
  EXPECT_EQ(out.getOutput(), "[]");
}

// EXPECT_DEATH runs each statement in a child process and matches the pattern against its error
// output, so the wrong calls do not end the test program itself.
TEST(JsonWriterDeathTest, Misuse) {
  EXPECT_DEATH(written([](JsonWriter& w) {
                 w.beginObject();
                 w.writeValue(1);
               }),
               "member name is due");
  EXPECT_DEATH(written([](JsonWriter& w) {
                 w.beginArray();
                 w.writeName("a");
               }),
               "member name outside an object");
  // Inside an object a name must be followed by its value, so a second name in a row gives the
  // same message as a name in an array.
  EXPECT_DEATH(written([](JsonWriter& w) {
                 w.beginObject();
                 w.writeName("a");
                 w.writeName("b");
               }),
               "member name outside an object");
  EXPECT_DEATH(written([](JsonWriter& w) {
                 w.beginArray();
                 w.endObject();
               }),
               "endObject without an open object");
  EXPECT_DEATH(written([](JsonWriter& w) {
                 w.beginObject();
                 w.endArray();
               }),
               "endArray without an open array");
}

TEST(JsonWriter, OutputParsesWithPython) {
  Outer big = sampleOuter();
  // Two hundred further items make one long text beside the short samples.
  for (int i = 0; i < 200; ++i) big.items.push_back({"item " + std::to_string(i), Bytes(i % 7, 9)});
  std::string controls;
  // Collects the 31 control characters from 1 to 31, each of which JSON requires to be escaped.
  for (int b = 1; b < 0x20; ++b) controls += static_cast<char>(b);
  const std::string texts[] = {
      toJson(sampleOuter()),
      toJson(big),
      toJson(controls + "\"\\/\x7f"),
      toJson(std::vector<double>{-0.0, 1.0, 0.5, -2.25, 1e22, 5e-324, 1.7976931348623157e308}),
      toJson(std::make_tuple(std::numeric_limits<int64_t>::min(),
                             std::numeric_limits<uint64_t>::max(), Opt<int>(some(1)))),
      toJson<RestFlavor>(OptionalFields{"x", 0, std::nullopt}),
  };
  // Compact output holds no raw line feed, so each text is one line.
  std::string lines;
  // The line feed separates the documents, which works only because line feeds within strings are
  // written as escapes.
  for (const auto& t : texts) lines += t + "\n";
  // The comparison is byte for byte, so spacing, escapes and the digits of floats must all come
  // back as the writer chose them.
  EXPECT_EQ(testing::throughPython(lines), lines);
}

}  // namespace
}  // namespace ravo
