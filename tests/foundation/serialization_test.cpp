/*
 * Checks the messages that the serialization and TOML errors build for a given file name, and the
 * exception hierarchy behind them. The errors store position and details; formatMsg combines these
 * with the name passed in, so one exception can be reported under different names.
 */
#include "foundation/serialization.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace ravo {
namespace {

TEST(SerializationErrors, Renderings) {
  auto inner = std::make_exception_ptr(ValueError("bad digit"));
  auto tomlInner = std::make_shared<TomlReaderError>(3, 4, "oops");
  // Rows hold the root type, so formatMsg must dispatch to the class that was constructed.
  // IntOverflowError takes sign and magnitude apart: true with 9223372036854775809 prints a number
  // one below the int64 minimum. TomlFieldReadingError shows the inner error's position 3, 4 and
  // its text instead of its own 9, 9 and k.
  struct Case {
    std::shared_ptr<SerializationError> error;
    std::string want;
  } cases[] = {
      {std::make_shared<SerializationError>("m"), "Serialisation error while processing f:m"},
      {std::make_shared<JsonError>("m"), "Serialisation error while processing f:m"},
      {std::make_shared<JsonReaderError>(2, 3, "m"), "f(2, 3) Error while reading json file: m"},
      {std::make_shared<UnexpectedField>(1, 8, "x", "T"),
       "f(1, 8) Unexpected field 'x' while deserializing T"},
      {std::make_shared<UnexpectedTokenError>(1, 1, JsonValueKind::Bool,
                                              ExpectedTokenCategory::ArrayEnd),
       "f(1, 1) Unexpected token 'Bool' in place of 'array end bracker'"},
      {std::make_shared<UnexpectedValueError>(5, 6, "string expected"), "f(5, 6) string expected"},
      {std::make_shared<IntOverflowError>(1, 2, true, 9223372036854775809u),
       "f(1, 2) The value '-9223372036854775809' is outside of the allowed range"},
      {std::make_shared<IntOverflowError>(1, 2, false, 18446744073709551615u),
       "f(1, 2) The value '18446744073709551615' is outside of the allowed range"},
      {std::make_shared<GenericJsonReaderError>(7, 1, "port", inner),
       "f(7, 1) Exception encountered while deserializing 'port': [ValueError] bad digit"},
      {std::make_shared<IncompleteObjectError>(1, 9, "T"),
       "f(1, 9) Not all required fields were specified when reading 'T'"},
      {std::make_shared<TomlError>("m"), "fm"},
      {std::make_shared<TomlReaderError>(1, 2, "m"), "f(1, 2) Error while reading TOML file: m"},
      {std::make_shared<TomlFieldReadingError>(9, 9, "k", tomlInner),
       "f(3, 4) Error while reading TOML file: oops"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.error->formatMsg("f"), c.want);
  }
  EXPECT_EQ(UnexpectedField(1, 8, "x", "T").formatMsg("body"),
            "body(1, 8) Unexpected field 'x' while deserializing T");
}

TEST(SerializationErrors, TreeAndNames) {
  // Callers catch the whole family through its root, and each leaf keeps its
  // own class name and position.
  try {
    throw IncompleteObjectError(4, 2, "T");
  } catch (const SerializationError& e) {
    EXPECT_STREQ(e.name(), "IncompleteObjectError");
    // The position lives in JsonReaderError, below the root, so a handler that caught the root has
    // to cast to reach it.
    auto* r = dynamic_cast<const JsonReaderError*>(&e);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->line, 4);
    EXPECT_EQ(r->col, 2);
    // The stored message is empty because formatMsg composes the text from the fields.
    EXPECT_EQ(e.msg(), "");
  }
  EXPECT_EQ(toString(ExpectedTokenCategory::EnumValue), "enum value (int / string)");
  EXPECT_EQ(toString(JsonValueKind::Null), "Null");
}

}  // namespace
}  // namespace ravo
