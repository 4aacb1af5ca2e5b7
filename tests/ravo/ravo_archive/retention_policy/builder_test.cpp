/*
 * Checks how a policy text becomes a retention policy object, and which numbers a capacity policy
 * derives from its limit. Texts go through `parsed`, which folds the nested result into one
 * string, so a single table can hold accepted values, the absent policy and error texts side by
 * side. The other tests call the capacity constructor and `unicodeLower` directly.
 */
#include "ravo/ravo_archive/retention_policy/builder.h"

#include <gtest/gtest.h>

#include "ravo/ravo_archive/retention_policy/retention_policy_capacity.h"
#include "ravo/ravo_archive/retention_policy/retention_policy_size.h"
#include "ravo/ravo_archive/retention_policy/retention_policy_time.h"

namespace ravo::testing {
namespace {

// "none", "time 60", "capacity 10", "size 1610612736", or "error: " and the text.
std::string parsed(std::string_view text) {
  auto r = newRetentionPolicy(text);
  // Two layers are unwrapped in turn: the outer error is a text that did not parse, the inner one
  // an empty option, meaning no policy is wanted.
  if (r.isErr()) return "error: " + r.error();
  if (r.value().isErr()) return "none";
  auto* p = r.value().value().get();
  if (auto* t = dynamic_cast<TimeRetentionPolicy*>(p))
    return "time " + std::to_string(nanoseconds(t->retentionTime) / 1'000'000'000);
  if (auto* c = dynamic_cast<CapacityRetentionPolicy*>(p))
    return "capacity " + std::to_string(c->capacity);
  if (auto* s = dynamic_cast<SizeRetentionPolicy*>(p))
    return "size " + std::to_string(s->sizeLimit);
  return "?";
}

TEST(RetentionPolicyParser, Table) {
  const std::string form = "error: invalid 'store message retention policy' format: ";
  struct Case {
    std::string text;
    std::string expected;
  };
  // Format errors quote the text already lowercased, and the format is judged before the policy's
  // name. 9223372036 seconds is the last whole second whose nanoseconds fit in 64 signed bits.
  // 1.5GB is 1.5 * 1024^3 bytes. In size:10 the last two characters are split off as the unit and
  // no number is left. 0.0000001mb is about a tenth of a byte and counts as zero; 9999999999gb
  // passes the signed 64-bit range and gets the same error.
  const Case cases[] = {
      {"", "none"},
      {"none", "none"},
      {"NONE", "none"},
      {"TIME:60", "time 60"},
      {"time:0", "time 0"},
      {"time:1.5", "error: invalid time retention policy argument"},
      {"time:10gb", "error: invalid time retention policy argument"},
      {"time:9223372036", "time 9223372036"},
      {"time:9223372037", "error: invalid time retention policy argument"},
      {"time:99999999999999999999", "error: invalid time retention policy argument"},
      {"capacity:-5", form + "capacity:-5"},
      {" capacity:5", form + " capacity:5"},
      {"capacity:5 ", form + "capacity:5 "},
      {"capacity:5", "capacity 5"},
      {"capacity:7094901566811364864", "error: invalid capacity retention policy argument"},
      {"capacity:7094901566811364863", "capacity 7094901566811364863"},
      {"capacity:1.5", "error: invalid capacity retention policy argument"},
      {"days:5", "error: unknown retention policy"},
      {"Ünits:5", "error: unknown retention policy"},
      {"size:1.5GB", "size 1610612736"},
      {"size:100mb", "size 104857600"},
      {"size:.5mb", "size 524288"},
      {"size:100",
       "error: invalid size retention value unit: expected \"Mb\" or \"Gb\" but got 00"},
      {"size:10", "error: invalid size retention policy argument: invalid float: "},
      {"size:0gb", "error: invalid size retention policy argument: a non-zero value is required"},
      {"size:0.0000001mb",
       "error: invalid size retention policy argument: a non-zero value is required"},
      {"size:9999999999gb",
       "error: invalid size retention policy argument: a non-zero value is required"},
      {"size:5.gb", form + "size:5.gb"},
      {"size:1.2.3mb", form + "size:1.2.3mb"},
      {"TIME:", form + "time:"},
      {"ΧΡΌΝΟΣ:5", "error: unknown retention policy"},
      {"ΧΡΌΝΟΣ:-5", form + "χρόνοσ:-5"},  // the simple mapping knows no final sigma
      {":5", form + ":5"},
      {"time:5\n", form + "time:5\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parsed(c.text), c.expected);
  }
}

TEST(RetentionPolicyParser, DerivesTheCapacityBounds) {
  struct Case {
    int64_t capacity, total, window;
  };
  // The total is 1.3 times the capacity and the window half the excess, both cut to whole numbers:
  // 10 gives 13, and 3 / 2 gives 1.
  const Case cases[] = {{0, 0, 0}, {1, 1, 0}, {10, 13, 1}, {100, 130, 15}, {100000, 130000, 15000}};
  for (const auto& c : cases) {
    CapacityRetentionPolicy p(c.capacity);
    EXPECT_EQ(p.totalCapacity, c.total) << c.capacity;
    EXPECT_EQ(p.deleteWindow, c.window) << c.capacity;
  }
}

// The lone 0xff is not valid UTF-8 and has to come through unchanged.
TEST(RetentionPolicyParser, LowersUnicode) {
  EXPECT_EQ(unicodeLower("ÄÖÜ ΣΑΣ Abc \xff"), "äöü σασ abc \xff");
}

}  // namespace
}  // namespace ravo::testing
