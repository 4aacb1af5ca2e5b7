/*
 * Wraps a caller's pattern in whole-text anchors, compiles it with PCRE2 and answers yes or no for
 * each text matched against it.
 */
#include "ravo/common/text_pattern.h"

// Has to stand before the include of pcre2.h, which uses it to choose the 8-bit functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <string>

#include "foundation/errors.h"

namespace ravo {

// The non-capturing group keeps an alternation whole: "a|b" becomes \A(?:a|b)\z, where without it
// each anchor would bind to one branch only.
WholeTextPattern::WholeTextPattern(std::string_view pattern) {
  // \A and \z: "$" would also match before a final line feed.
  std::string anchored = "\\A(?:" + std::string(pattern) + ")\\z";
  int errorCode = 0;
  PCRE2_SIZE errorOffset = 0;
  code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(anchored.data()), anchored.size(),
                        PCRE2_UTF | PCRE2_UCP, &errorCode, &errorOffset, nullptr);
  if (code_ == nullptr) {
    PCRE2_UCHAR msg[256];
    pcre2_get_error_message(errorCode, msg, sizeof msg);
    raiseAssert("text pattern does not compile: " + std::string(reinterpret_cast<char*>(msg)));
  }
}

WholeTextPattern::~WholeTextPattern() {
  pcre2_code_free(code_);
}

bool WholeTextPattern::matches(std::string_view text) const {
  std::unique_ptr<pcre2_match_data, void (*)(pcre2_match_data*)> data(
      pcre2_match_data_create_from_pattern(code_, nullptr), &pcre2_match_data_free);
  RAVO_ASSERT(data != nullptr, "out of memory for PCRE2 match data");
  int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0,
                       data.get(), nullptr);
  // A negative code covers both no match and an error, so a failed match reads as false.
  return rc >= 0;
}

}  // namespace ravo
