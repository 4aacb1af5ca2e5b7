#include "foundation/fields.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ravo {
namespace {

struct Point {
  int x = 0;
  int y = 0;
  std::string label;
};
RAVO_FIELDS(Point, x, y, label)

struct Empty {};
RAVO_FIELDS(Empty)

struct NoTable {
  int a;
};

static_assert(HasFields<Point> && HasFields<const Point> && HasFields<Empty>);
static_assert(!HasFields<NoTable> && !HasFields<int>);
static_assert(fieldCount<Point> == 3 && fieldCount<Empty> == 0);
static_assert(std::is_same_v<FieldType<Point, 2>, std::string>);
static_assert(recordTypeName<Point>() == "Point");
static_assert(fieldNames<Point>()[1] == "y");

TEST(Fields, VisitsInDeclarationOrder) {
  Point p{1, 2, "p"};
  std::vector<std::string> seen;
  forEachField(p, [&](std::string_view name, auto& field) {
    seen.emplace_back(name);
    if constexpr (std::is_same_v<std::decay_t<decltype(field)>, int>) field *= 10;
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"x", "y", "label"}));
  EXPECT_EQ(p.x, 10);
  EXPECT_EQ(p.y, 20);
}

TEST(Fields, ConstRecordsGiveConstReferences) {
  const Point p{3, 4, "q"};
  int constRefs = 0;
  forEachField(p, [&](std::string_view, auto& field) {
    if constexpr (std::is_const_v<std::remove_reference_t<decltype(field)>>) ++constRefs;
  });
  EXPECT_EQ(constRefs, 3);

  int visits = 0;
  Empty e;
  forEachField(e, [&](std::string_view, auto&) { ++visits; });
  EXPECT_EQ(visits, 0);
}

}  // namespace
}  // namespace ravo
