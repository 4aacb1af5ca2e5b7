#include "foundation/json_serialization/json_node.h"

#include <gtest/gtest.h>

#include "foundation/serialization.h"

namespace ravo {
namespace {

TEST(JsonNode, ParsesAndPrintsCompactly) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {" { \"b\" : 1 , \"a\" : [ true , null , \"x\\n\" ] } ", R"({"b":1,"a":[true,null,"x\n"]})"},
      {"123456789012345678901234567890", "123456789012345678901234567890"},
      {"-2.50e+3", "-2.50e+3"},
      {"[]", "[]"},
      {"{}", "{}"},
      {R"({"a":1,"a":2})", R"({"a":1,"a":2})"},
      {R"("\u00e9")", "\"\xc3\xa9\""},
  };
  for (const auto& c : cases) EXPECT_EQ(JsonNode::parse(c.in).toJson(), c.out) << c.in;
}

TEST(JsonNode, KindsAndLookups) {
  JsonNode n = JsonNode::parse(R"({"i":18446744073709551616,"f":1.5,"s":"t","a":[1],"d":2,"d":3})");
  EXPECT_TRUE(n.isObject());
  EXPECT_TRUE(n.find("i")->isInteger());
  EXPECT_EQ(n.find("i")->text(), "18446744073709551616");
  EXPECT_FALSE(n.find("f")->isInteger());
  EXPECT_TRUE(n.find("s")->isString());
  EXPECT_EQ(n.find("a")->items().size(), 1u);
  EXPECT_EQ(n.find("d")->text(), "2");
  EXPECT_EQ(n.find("missing"), nullptr);
  EXPECT_EQ(n.members()[0].first, "i");

  JsonNode built = JsonNode::object();
  built.add("z", JsonNode::integer(-1));
  built.add("a", JsonNode::array({JsonNode::boolean(false), JsonNode::string("q\"")}));
  EXPECT_EQ(built.toJson(), R"({"z":-1,"a":[false,"q\""]})");
}

TEST(JsonNode, RefusesBadTexts) {
  const char* bad[] = {"", "[1,]", "{\"a\" 1}", "[1] x", "01", "{\"a\":}", "[\"open"};
  for (const char* t : bad) EXPECT_THROW(JsonNode::parse(t), JsonReaderError) << t;
  std::string deep(512, '['), closing(512, ']');
  EXPECT_NO_THROW(JsonNode::parse(deep + closing));
  EXPECT_THROW(JsonNode::parse("[" + deep + closing + "]"), JsonReaderError);
}

}  // namespace
}  // namespace ravo
