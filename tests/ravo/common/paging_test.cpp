/*
 * Checks that paging directions convert to and from bool, and that only the exact text "true"
 * means forward.
 */
#include "ravo/common/paging.h"

#include <gtest/gtest.h>

namespace ravo {
namespace {

TEST(Paging, Conversions) {
  EXPECT_TRUE(into(PagingDirection::FORWARD));
  EXPECT_FALSE(into(PagingDirection::BACKWARD));
  EXPECT_EQ(into(true), PagingDirection::FORWARD);
  EXPECT_EQ(into(false), PagingDirection::BACKWARD);
  EXPECT_EQ(into("true"), PagingDirection::FORWARD);
  // A text pointer taken as a bool would give FORWARD for each of these, so the rows also guard
  // the choice of overload.
  for (const char* t : {"TRUE", "True", "1", "", "false", "true "})
    EXPECT_EQ(into(t), PagingDirection::BACKWARD) << t;
}

}  // namespace
}  // namespace ravo
