/*
 * Exercises Result and Opt, which hold either a value or a failure, and the enum helpers. Reading
 * the held side gives its content; reading the wrong side through value, error or expect ends the
 * process, while tryValue throws an exception chosen by the error type.
 */
#include "foundation/results.h"

#include <gtest/gtest.h>

#include "foundation/enums.h"

namespace ravo {
namespace {

enum class Kind : uint8_t { Short, Long };
RAVO_ENUM_NAMES(Kind, Short, Long)
enum class Holes : uint16_t { A = 0, B = 100, C = 300 };
RAVO_ENUM_NAMES(Holes, A, B, C)

using IntText = Result<int, std::string>;

TEST(Results, AccessorsOnTheHeldSide) {
  IntText good = ok(7);
  IntText bad = err(std::string("boom"));
  EXPECT_TRUE(good.isOk());
  EXPECT_TRUE(bad.isErr());
  EXPECT_EQ(good.value(), 7);
  EXPECT_EQ(bad.error(), "boom");
  EXPECT_EQ(bad.get(3), 3);
  EXPECT_EQ(good.get(3), 7);
  EXPECT_TRUE(bad.optValue().isErr());
  EXPECT_EQ(good.optValue().value(), 7);
  // mapErr changes the error's type and keeps the failure: boom becomes its size, 4.
  EXPECT_EQ(bad.mapErr([](const std::string& s) { return s.size(); }).error(), 4u);
  EXPECT_EQ((good.mapConvert<int64_t>().value()), 7);
  EXPECT_TRUE(IntText().isErr());  // default: a failure with a default error
}

TEST(Results, TextForms) {
  EXPECT_EQ(toString(IntText(ok(7))), "ok(7)");
  EXPECT_EQ(toString(IntText(err(std::string("bad")))), "err(bad)");
  EXPECT_EQ(toString(Opt<int>(none())), "none()");
  EXPECT_EQ(toString(Result<int, Kind>(err(Kind::Long))), "err(Long)");
}

TEST(Results, TryValueRaisesByErrorType) {
  try {
    (void)Opt<int>(none()).tryValue();
    // FAIL returns from the test instead of throwing, so the handler below cannot swallow it.
    FAIL();
  } catch (const ResultError<void>& e) {
    EXPECT_STREQ(e.what(), "Trying to access value with err");
  }
  // An OSErrorCode selects OSError, whose text is the system's message for code 2.
  try {
    (void)Result<int, OSErrorCode>(err(OSErrorCode{2})).tryValue();
    FAIL();
  } catch (const OSError& e) {
    EXPECT_EQ(e.code().value, 2);
    EXPECT_STREQ(e.what(), "No such file or directory");
  }
  try {
    (void)IntText(err(std::string("text"))).tryValue();
    FAIL();
  } catch (const ResultError<std::string>& e) {
    EXPECT_STREQ(e.what(), "text");
    EXPECT_EQ(e.error, "text");
  }
}

using ResultsDeathTest = ::testing::Test;

TEST(ResultsDeathTest, WrongSideTexts) {
  EXPECT_DEATH((void)IntText(err(std::string("boom"))).value(),
               "^Trying to access value with err Result: boom \\[ResultDefect\\]");
  EXPECT_DEATH((void)IntText(ok(5)).error(),
               "^Trying to access error when value is set: 5 \\[ResultDefect\\]");
  EXPECT_DEATH(((void)Result<void, int>(ok()).error()),
               "^Trying to access error when value is set \\[ResultDefect\\]");
  // An Opt has no error to show, so the text goes straight to the bracketed tag without a colon.
  EXPECT_DEATH((void)Opt<int>(none()).value(), "^Trying to access value with err Result \\[");
  EXPECT_DEATH((void)IntText(err(std::string("why"))).expect("needed it"),
               "^needed it: why \\[ResultDefect\\]");
  EXPECT_DEATH(((void)Result<int, Kind>(err(Kind::Short)).value()),
               "with err Result: Short \\[ResultDefect\\]");
}

TEST(Enums, CheckedAssignAdmitsOnlyDeclaredValues) {
  Kind k = Kind::Short;
  EXPECT_TRUE(checkedEnumAssign(k, 1));
  EXPECT_EQ(k, Kind::Long);
  // A refused number leaves the target as it was, so k is still Long.
  EXPECT_FALSE(checkedEnumAssign(k, 2));
  EXPECT_EQ(k, Kind::Long);
  Holes h = Holes::A;
  EXPECT_TRUE(checkedEnumAssign(h, 300));
  EXPECT_EQ(h, Holes::C);
  // Lies between declared values, so a mere range check would admit it.
  EXPECT_FALSE(checkedEnumAssign(h, 101));
  // The low 16 bits are zero, so a check made after narrowing would take it for A.
  EXPECT_FALSE(checkedEnumAssign(h, uint64_t(1) << 63));
  EXPECT_EQ(h, Holes::C);
  EXPECT_EQ(toString(Holes::B), "B");
}

}  // namespace
}  // namespace ravo
