#include "dravent/log_forms.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/quillspire/log_test_support.h"

namespace ravo {
namespace {

// The text after "key=" and the JSON after "key":.
template <class T>
std::pair<std::string, std::string> render(const T& value) {
  auto r = testing::renderProperty(value);
  return {r.text.substr(4), r.json.substr(6)};
}

struct Backoff {
  Duration delay;
  int attempts;
};
RAVO_FIELDS(Backoff, delay, attempts)

TEST(DraventLogForms, DurationsAndMoments) {
  struct Case {
    const char* what;
    std::pair<std::string, std::string> got;
    const char* text;
    const char* json;
  } cases[] = {
      {"1.5 s", render(milliseconds(1500)), "1s500ms", R"({"value":1500000000})"},
      {"zero", render(ZeroDuration), "", R"({"value":0})"},
      {"2 h 3 ns", render(hours(2) + nanoseconds(3)), "2h3ns", R"({"value":7200000000003})"},
      {"moment", render(Moment::fromNanos(-7)), "-7ns", R"({"value":-7})"},
      {"sequence", render(std::vector<Duration>{seconds(1), ZeroDuration}), R"("[1s, ]")",
       R"([{"value":1000000000},{"value":0}])"},
      {"inside a record", render(Backoff{minutes(1), 2}), R"x("(delay: 1m, attempts: 2)")x",
       R"({"delay":{"value":60000000000},"attempts":2})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.got.first, c.text);
    EXPECT_EQ(c.got.second, c.json);
  }
}

}  // namespace
}  // namespace ravo
