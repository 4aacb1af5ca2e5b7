// `WholeTextPattern`: a regular expression that must match a whole text, on
// PCRE2 in UTF mode with Unicode properties, so "." is any character but a
// line feed and `RAVO_UNICODE_WORD` (inside brackets) a word character of any
// script: a letter, a mark, a decimal digit or connector punctuation. (PCRE2's
// own "\w" leaves the marks out.) The configuration's text forms (database URLs, the retention
// policy) are checked with it; std::regex knows neither Unicode nor whole-text
// anchoring that ignores a final line feed.
//
// A text that is not valid UTF-8 matches nothing, and so does a text whose
// match would run past PCRE2's backtracking limit.
//
// Compiled once by its owner (usually a function-local static) and read-only
// afterwards: any thread may match with it; each match uses match data of its own.
#pragma once

#include <memory>
#include <string_view>

struct pcre2_real_code_8;

namespace ravo {

// The word characters, for use inside a bracket expression: "[" RAVO_UNICODE_WORD "]+".
#define RAVO_UNICODE_WORD "\\p{L}\\p{M}\\p{Nd}\\p{Pc}"

class WholeTextPattern {
 public:
  // A pattern that does not compile is a defect.
  explicit WholeTextPattern(std::string_view pattern);
  ~WholeTextPattern();
  WholeTextPattern(const WholeTextPattern&) = delete;
  WholeTextPattern& operator=(const WholeTextPattern&) = delete;

  bool matches(std::string_view text) const;

 private:
  pcre2_real_code_8* code_ = nullptr;
};

}  // namespace ravo
