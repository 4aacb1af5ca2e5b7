/*
 * Renders values as log properties and compares what the text sink and the JSON sink receive.
 * Table tests pass values through render, which yields both outputs under the name key, and hand
 * the rows to check. Tests on sink selection and scopes build a LogRecord over two memory streams
 * and open and close the JSON object themselves. The record types offer different hooks, such as a
 * field list, toString or logJson, and the expected strings show which hook wins at which depth.
 */
#include "foundation/quillspire/properties.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "foundation/quillspire/log_test_support.h"

namespace ravo {
namespace {

// Taking the value by const reference keeps an array an array, so a char[3] without a terminator
// arrives with its length instead of decaying to a pointer.
template <class T>
testing::RenderedProperty render(const T& value, bool colors = false,
                                 LogLevel level = LogLevel::INFO) {
  return testing::renderProperty(value, colors, level);
}

struct Case {
  const char* what;
  testing::RenderedProperty got;
  std::string text;
  std::string json;
};

void check(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.got.text, c.text);
    EXPECT_EQ(c.got.json, c.json);
  }
}

TEST(LogProperties, PlainValues) {
  const char* absent = nullptr;
  const char cArray[] = "c array";
  // There is no terminating zero here: code that treated this array as C text would read past its
  // end. The expected abc needs the bound from the type.
  const char unterminated[3] = {'a', 'b', 'c'};
  // The text sink quotes a value holding a space, an equals sign, a quote, a control byte or
  // non-ASCII bytes, and writes the last two as escapes. JSON keeps valid UTF-8 as it is and
  // replaces the invalid 0xff with U+FFFD (ef bf bd). Null C text and an empty string look alike
  // in text, key=, but differ in JSON, null against "". JSON has no nan or infinity, so those
  // become null.
  check({
      {"spaces", render("closed by peer"), R"(key="closed by peer")", R"("key":"closed by peer")"},
      {"equals sign", render("a=b"), R"(key="a=b")", R"("key":"a=b")"},
      {"empty", render(""), "key=", R"("key":"")"},
      {"tab", render("a\tb"), R"(key="a\x09b")", R"("key":"a\tb")"},
      {"UTF-8", render("na\xc3\xafve"), R"(key="na\xc3\xafve")", "\"key\":\"na\xc3\xafve\""},
      {"line feed", render("one\ntwo"), R"(key="one\ntwo")", R"("key":"one\ntwo")"},
      {"carriage return", render("\r"), R"(key="\r")", R"("key":"\r")"},
      {"byte 0x01", render("\x01"), R"(key="\x01")", R"("key":"\u0001")"},
      {"byte 0x1F", render("\x1f"), R"(key="\x1f")", R"("key":"\u001f")"},
      {"byte 0x7F", render("\x7f"), R"(key="\x7f")", "\"key\":\"\x7f\""},
      {"quote and backslash", render("say \"hi\" \\ now"), R"(key="say \"hi\" \\ now")",
       R"("key":"say \"hi\" \\ now")"},
      {"not UTF-8", render("a\xff"), R"(key="a\xff")", "\"key\":\"a\xef\xbf\xbd\""},
      {"string", render(std::string("s")), "key=s", R"("key":"s")"},
      {"string_view", render(std::string_view("v w")), R"(key="v w")", R"("key":"v w")"},
      {"C array", render(cArray), R"(key="c array")", R"("key":"c array")"},
      {"unterminated array", render(unterminated), "key=abc", R"("key":"abc")"},
      {"absent C text", render(absent), "key=", R"("key":null)"},
      {"-5", render(-5), "key=-5", R"("key":-5)"},
      {"byte", render(uint8_t{255}), "key=255", R"("key":255)"},
      {"uint64 max", render(std::numeric_limits<uint64_t>::max()), "key=18446744073709551615",
       R"("key":18446744073709551615)"},
      {"int64 min", render(std::numeric_limits<int64_t>::min()), "key=-9223372036854775808",
       R"("key":-9223372036854775808)"},
      {"1.0", render(1.0), "key=1.0", R"("key":1.0)"},
      {"0.0", render(0.0), "key=0.0", R"("key":0.0)"},
      {"0.1", render(0.1), "key=0.1", R"("key":0.1)"},
      {"-2.5f", render(-2.5f), "key=-2.5", R"("key":-2.5)"},
      {"nan", render(std::nan("")), "key=nan", R"("key":null)"},
      {"inf", render(HUGE_VAL), "key=inf", R"("key":null)"},
      {"-inf", render(-HUGE_VAL), "key=-inf", R"("key":null)"},
      {"true", render(true), "key=true", R"("key":true)"},
      {"false", render(false), "key=false", R"("key":false)"},
      {"enumeration", render(LogLevel::WARN), "key=WARN", R"("key":"WARN")"},
  });
}

// Elements are joined with a comma and a space, so [1, 2, 3] contains spaces and is quoted while
// [] stays bare. An element is rendered like a property of its own: b c gets quotes inside the
// outer ones, and so does the inner list [1, 2].
TEST(LogProperties, Sequences) {
  check({
      {"empty", render(std::vector<int>{}), "key=[]", R"("key":[])"},
      {"integers", render(std::vector<int>{1, 2, 3}), R"(key="[1, 2, 3]")", R"("key":[1,2,3])"},
      {"array", render(std::array<int, 2>{7, 8}), R"(key="[7, 8]")", R"("key":[7,8])"},
      {"bytes", render(Bytes{1, 2, 255}), R"(key="[1, 2, 255]")", R"("key":[1,2,255])"},
      {"texts quoted as properties", render(std::vector<std::string>{"a", "b c"}),
       R"(key="[a, "b c"]")", R"("key":["a","b c"])"},
      {"byte sequences", render(std::vector<Bytes>{{1, 2}, {}}), R"(key="["[1, 2]", []]")",
       R"("key":[[1,2],[]])"},
  });
}

// The level picks the colour of the key, 91 for ERROR and 90 for DEBUG, and the value is 94 in
// both. The reset before the equals sign keeps it uncoloured.
TEST(LogProperties, ColoursFrameTheKeyAndTheValue) {
  EXPECT_EQ(render("value", true, LogLevel::ERROR).text, "\x1b[91mkey\x1b[0m=\x1b[94mvalue\x1b[0m");
  EXPECT_EQ(render(7, true, LogLevel::DEBUG).text, "\x1b[90mkey\x1b[0m=\x1b[94m7\x1b[0m");
}

TEST(LogProperties, AnEmptyValueIsFollowedByTheNextProperty) {
  auto textOut = memoryOutput();
  auto jsonOut = memoryOutput();
  LogJsonWriter w(jsonOut);
  LogRecord r{kTextSinkBit | kJsonSinkBit, {&textOut, LogLevel::INFO, false}, {&jsonOut, &w}};
  w.beginObject();
  setProperty(r, "a", static_cast<const char*>(nullptr));
  setProperty(r, "b", 1);
  w.endObject();
  EXPECT_EQ(textOut.getOutput(), " a= b=1");
  EXPECT_EQ(jsonOut.getOutput(), R"({"a":null,"b":1})");
}

TEST(LogProperties, OnlyTheSelectedSinksAreWritten) {
  for (uint8_t mask : {0, 1, 2, 3}) {
    SCOPED_TRACE(int{mask});
    auto textOut = memoryOutput();
    auto jsonOut = memoryOutput();
    LogJsonWriter w(jsonOut);
    LogRecord r{mask, {&textOut, LogLevel::INFO, false}, {&jsonOut, &w}};
    // With JSON off, opening the object would itself put braces in the stream, and the test could
    // not see that setProperty left it empty.
    if (mask & kJsonSinkBit) w.beginObject();
    setProperty(r, "n", 1);
    if (mask & kJsonSinkBit) w.endObject();
    EXPECT_EQ(textOut.getOutput(), mask & kTextSinkBit ? " n=1" : "");
    EXPECT_EQ(jsonOut.getOutput(), mask & kJsonSinkBit ? R"({"n":1})" : "");
  }
}

// ---- structured values, with stand-ins for the network layer's types ----

}  // namespace

// Outside the unnamed namespace: the name table's `toString` goes unused here.
namespace property_test_types {
enum class Direction : uint8_t { In, Out };
RAVO_ENUM_NAMES(Direction, In, Out)
}  // namespace property_test_types
using property_test_types::Direction;

namespace {

// A peer id: a record whose log form is its short text.
struct FakePeerId {
  Bytes data;
};
// The field list is needed next to logForm: as the property itself a peer id is 16U*abcd in both
// sinks, but inside a record the JSON sink writes its fields, {"data":[1,2,3]}, while text keeps
// 16U*010203.
RAVO_FIELDS(FakePeerId, data)
std::string logForm(const FakePeerId& p) {
  return "16U*" + toHex(p.data);
}

struct FakeMessage {
  FakePeerId fromPeer;
  Bytes data;
  Bytes seqno;
  std::string topic;
  Bytes signature;
  Bytes key;
};
RAVO_FIELDS(FakeMessage, fromPeer, data, seqno, topic, signature, key)

// A signature: a record with a text form of its own.
struct FakeSignature {
  Bytes data;
};
RAVO_FIELDS(FakeSignature, data)
std::string toString(const FakeSignature& s) {
  std::string hex = toHex(s.data);
  // toupper is undefined for negative char values, hence the cast. Upper case also marks the
  // result as coming from this function: 0a bc gives 0ABC, where toHex alone would give 0abc.
  for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return hex;
}

// An address: private storage, a text form, and a JSON form of its structure.
class FakeAddress {
 public:
  explicit FakeAddress(std::string text) : text_(std::move(text)) {}
  const std::string& text() const { return text_; }

 private:
  // The storage is private and has no field list, so the renderer goes through toString for text
  // and through logJson for JSON.
  std::string text_;
};
std::string toString(const FakeAddress& a) {
  return a.text();
}
void logJson(LogJsonWriter& w, const FakeAddress& a) {
  w.beginObject();
  w.writeName("data");
  w.beginObject();
  // The text is written as an array of numbers, not as a string: /ip4 becomes 47,105,112,52.
  w.writeMember("buffer", toBytes(a.text()));
  w.writeMember("offset", 0);
  w.endObject();
  w.endObject();
}

// The short form of a pub/sub RPC.
struct SubOptsForm {
  bool subscribe;
  std::string topic;
};
RAVO_FIELDS(SubOptsForm, subscribe, topic)
struct IHaveForm {
  std::string topic;
  std::vector<std::string> messageIDs;
};
RAVO_FIELDS(IHaveForm, topic, messageIDs)
struct IWantForm {
  std::vector<std::string> messageIDs;
};
RAVO_FIELDS(IWantForm, messageIDs)
struct TopicForm {
  std::string topic;
};
RAVO_FIELDS(TopicForm, topic)
struct ControlForm {
  std::vector<IHaveForm> ihave;
  std::vector<IWantForm> iwant;
  std::vector<TopicForm> graft;
  std::vector<TopicForm> prune;
};
RAVO_FIELDS(ControlForm, ihave, iwant, graft, prune)
struct RpcForm {
  std::vector<SubOptsForm> subscriptions;
  std::vector<FakeMessage> messages;
  ControlForm control;
};
RAVO_FIELDS(RpcForm, subscriptions, messages, control)

struct Registration {
  std::string ns;
  Bytes signedPeerRecord;
  Opt<uint64_t> ttl;
};
RAVO_FIELDS(Registration, ns, signedPeerRecord, ttl)

struct Inner {
  std::string name;
  int n;
};
RAVO_FIELDS(Inner, name, n)
struct Outer {
  std::vector<Inner> items;
  Direction dir;
};
RAVO_FIELDS(Outer, items, dir)

// A type that renders itself in the text sink, telling the modes apart.
struct ModeProbe {};
// The mode tells whether the value is the whole property or sits inside a structure; a record
// field and an element of a record's list both get the inner mode.
void logText(OutputStream& out, const ModeProbe&, LogTextMode mode) {
  out.write(mode == LogTextMode::Property ? "property" : "inner");
}
void logJson(LogJsonWriter& w, const ModeProbe&) {
  w.writeValue("probe");
}
struct HoldsProbe {
  ModeProbe probe;
  std::vector<ModeProbe> probes;
};
RAVO_FIELDS(HoldsProbe, probe, probes)

TEST(LogProperties, StructuredValues) {
  FakeMessage msg{{{1, 2, 3}}, {1, 2}, {}, "t", {}, {}};
  RpcForm rpc{{{true, "t1"}}, {}, {}};
  // The x delimiter is needed where the text holds )" itself, which would end a plain raw literal.
  // A record is quoted as a whole; its inner texts get escapes but no quotes of their own, so a b
  // stays bare and q"t becomes q\"t. A toString form gets no added quotes even with spaces in it,
  // yet its control bytes are escaped, so an address holding a line feed stays on one log line.
  check({
      {"enumeration", render(Direction::Out), "key=Out", R"("key":"Out")"},
      {"log form at the property", render(FakePeerId{{0xab, 0xcd}}), "key=16U*abcd",
       R"("key":"16U*abcd")"},
      {"message: log form inside in text only", render(msg),
       R"x(key="(fromPeer: 16U*010203, data: [1, 2], seqno: [], topic: t, signature: [], key: [])")x",
       R"("key":{"fromPeer":{"data":[1,2,3]},"data":[1,2],"seqno":[],"topic":"t","signature":[],"key":[]})"},
      {"RPC short form", render(rpc),
       R"x(key="(subscriptions: [(subscribe: true, topic: t1)], messages: [], control: (ihave: [], iwant: [], graft: [], prune: []))")x",
       R"("key":{"subscriptions":[{"subscribe":true,"topic":"t1"}],"messages":[],"control":{"ihave":[],"iwant":[],"graft":[],"prune":[]}})"},
      {"text form, JSON of the fields", render(FakeSignature{{0x0a, 0xbc}}), "key=0ABC",
       R"("key":{"data":[10,188]})"},
      {"addresses",
       render(std::vector<FakeAddress>{FakeAddress("/ip4/127.0.0.1/tcp/60000"),
                                       FakeAddress("/ip4/10.0.0.1/tcp/1")}),
       R"(key="[/ip4/127.0.0.1/tcp/60000, /ip4/10.0.0.1/tcp/1]")",
       R"("key":[{"data":{"buffer":[47,105,112,52,47,49,50,55,46,48,46,48,46,49,47,116,99,112,47,54,48,48,48,48],"offset":0}},{"data":{"buffer":[47,105,112,52,47,49,48,46,48,46,48,46,49,47,116,99,112,47,49],"offset":0}}])"},
      {"no addresses", render(std::vector<FakeAddress>{}), "key=[]", R"("key":[])"},
      {"a text form keeps its own quotes", render(FakeAddress(R"({"a", "b"})")),
       R"(key={"a", "b"})",
       R"("key":{"data":{"buffer":[123,34,97,34,44,32,34,98,34,125],"offset":0}})"},
      {"a text form cannot break the line", render(FakeAddress("/dns4/x\nINF y\x1b[31m/tcp/1")),
       R"(key=/dns4/x\nINF y\x1b[31m/tcp/1)",
       R"("key":{"data":{"buffer":[47,100,110,115,52,47,120,10,73,78,70,32,121,27,91,51,49,109,47,116,99,112,47,49],"offset":0}})"},
      {"record in a sequence in a record", render(Outer{{{"a b", 1}, {"q\"t", 2}}, Direction::In}),
       R"x(key="(items: [(name: a b, n: 1), (name: q\"t, n: 2)], dir: In)")x",
       R"("key":{"items":[{"name":"a b","n":1},{"name":"q\"t","n":2}],"dir":"In"})"},
      {"inner texts escaped, never quoted", render(Inner{"x=\ty", 0}),
       R"x(key="(name: x=\x09y, n: 0)")x", R"("key":{"name":"x=\ty","n":0})"},
      {"not UTF-8 inside a record", render(Inner{"\xc0", 0}), R"x(key="(name: \xc0, n: 0)")x",
       "\"key\":{\"name\":\"\xef\xbf\xbd\",\"n\":0}"},
      {"tuple", render(std::tuple<int, std::string>{1, "a b"}),
       R"x(key="(Field0: 1, Field1: a b)")x", R"("key":{"Field0":1,"Field1":"a b"})"},
      {"own text rendering by mode", render(HoldsProbe{{}, {{}, {}}}),
       R"x(key="(probe: inner, probes: [inner, inner])")x",
       R"("key":{"probe":"probe","probes":["probe","probe"]})"},
      {"own text rendering at the property", render(ModeProbe{}), "key=property",
       R"("key":"probe")"},
  });
}

TEST(LogProperties, OptionalValues) {
  Opt<Registration> none;
  // The ttl inside is itself an Opt, so both sinks must nest the form: ttl: ok(5) in text, and a
  // second oResultPrivate/vResultPrivate object in JSON.
  Opt<Registration> some = ravo::some(Registration{"app", {7}, ravo::some(uint64_t{5})});
  Result<int, std::string> failed = err(std::string("no route"));
  // The Result forms go unquoted in text despite their spaces. In JSON the oResultPrivate flag
  // says which side is held; a failed Result adds eResultPrivate, an empty Opt has no error to
  // add. An empty std::optional still writes "val":0, so a reader must look at "has" first.
  check({
      {"empty Opt", render(none), "key=none()", R"("key":{"oResultPrivate":false})"},
      {"Opt of a record", render(some), "key=ok((ns: app, signedPeerRecord: [7], ttl: ok(5)))",
       R"("key":{"oResultPrivate":true,"vResultPrivate":{"ns":"app","signedPeerRecord":[7],"ttl":{"oResultPrivate":true,"vResultPrivate":5}}})"},
      {"failed Result", render(failed), "key=err(no route)",
       R"("key":{"oResultPrivate":false,"eResultPrivate":"no route"})"},
      {"empty std::optional", render(std::optional<int>{}), "key=none()",
       R"("key":{"val":0,"has":false})"},
      {"std::optional", render(std::optional<int>{3}), "key=some(3)",
       R"("key":{"val":3,"has":true})"},
  });
}

// ---- dynamic scopes ----

struct NamedInt : LogBinding {
  NamedInt(const char* name, int value)
      : LogBinding{[](LogRecord& r, const LogBinding& self) {
          // The callback receives the base type. The downcast is valid because this constructor
          // alone installs this callback, so self is a NamedInt.
          const auto& b = static_cast<const NamedInt&>(self);
          setProperty(r, b.name, b.value);
        }},
        name(name),
        value(value) {}
  const char* name;
  int value;
};

TEST(LogProperties, DynamicScopesAppendInnermostFirst) {
  auto textOut = memoryOutput();
  auto jsonOut = memoryOutput();
  LogJsonWriter w(jsonOut);
  LogRecord r{kTextSinkBit | kJsonSinkBit, {&textOut, LogLevel::INFO, false}, {&jsonOut, &w}};

  logAllDynamicProperties(r);
  EXPECT_EQ(textOut.getOutput(), "");  // nothing is open

  NamedInt a("a", 1), b("b", 2), c("c", 3);
  const LogBinding* outerBindings[] = {&a};
  const LogBinding* innerBindings[] = {&b, &c};
  LogScopeFrame outer{nullptr, 1, outerBindings};
  // The slot is pointed at the innermost frame for the call and set back to null afterwards: both
  // frames are locals, and a later log call on this thread would otherwise follow a dead pointer.
  LogScopeFrame inner{&outer, 2, innerBindings};
  *tlsSlot() = &inner;
  w.beginObject();
  logAllDynamicProperties(r);
  w.endObject();
  *tlsSlot() = nullptr;
  // Order is by frame first, innermost to outermost, then by position within a frame: b and c,
  // then a.
  EXPECT_EQ(textOut.getOutput(), " b=2 c=3 a=1");
  EXPECT_EQ(jsonOut.getOutput(), R"({"b":2,"c":3,"a":1})");
}

}  // namespace
}  // namespace ravo
