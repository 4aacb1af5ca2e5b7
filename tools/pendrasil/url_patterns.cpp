#include "tools/pendrasil/url_patterns.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <memory>
#include <string>

#include "foundation/errors.h"

namespace ravo {

namespace {

// A word character of the patterns: a letter, a digit or connector punctuation.
#define RAVO_WORD "\\p{L}\\p{N}\\p{Pc}"

constexpr const char* kWebSocketPattern = "\\Awss?://[" RAVO_WORD "-]+(?:\\.[" RAVO_WORD
                                          "-]+)+(?::[0-9]{1,5})?"
                                          "(?:/[" RAVO_WORD "#%&+,\\-./:=?@^~]*)?\\z";

// A label of a domain name, and an octet of a dotted IPv4 address.
#define RAVO_LABEL "[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?"
#define RAVO_OCTET "(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)"

// The user information's runs exclude ":", "@" and white space; a percent
// escape is such a run already, so it needs no alternative of its own (which
// would make a failing match try every split of a long run of escapes).
constexpr const char* kHttpPattern =
    "\\Ahttps?://"
    "(?:[^\\s:@]*:[^\\s:@]*@)?"
    "(?:" RAVO_LABEL "(?:\\." RAVO_LABEL
    ")*"
    "|" RAVO_OCTET "(?:\\." RAVO_OCTET
    "){3}"
    "|\\[[0-9A-Fa-f:]+\\])"
    "(?::[0-9]{1,5})?"
    "(?:/[^\\s?#]*)?"
    "(?:\\?[^\\s#]*)?"
    "(?:#\\S*)?\\z";

#undef RAVO_WORD
#undef RAVO_LABEL
#undef RAVO_OCTET

struct CodeDeleter {
  void operator()(pcre2_code* c) const { pcre2_code_free(c); }
};
struct MatchDataDeleter {
  void operator()(pcre2_match_data* m) const { pcre2_match_data_free(m); }
};
using Code = std::unique_ptr<pcre2_code, CodeDeleter>;

Code compile(const char* pattern) {
  int errorCode = 0;
  PCRE2_SIZE errorOffset = 0;
  Code code(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                          PCRE2_UTF | PCRE2_UCP, &errorCode, &errorOffset, nullptr));
  if (!code) {
    PCRE2_UCHAR msg[256];
    pcre2_get_error_message(errorCode, msg, sizeof msg);
    raiseAssert("URL pattern does not compile: " + std::string(reinterpret_cast<char*>(msg)));
  }
  return code;
}

UrlMatch match(const pcre2_code* code, std::string_view text) {
  std::unique_ptr<pcre2_match_data, MatchDataDeleter> data(
      pcre2_match_data_create_from_pattern(code, nullptr));
  RAVO_ASSERT(data != nullptr, "out of memory for PCRE2 match data");
  int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0,
                       data.get(), nullptr);
  if (rc >= 0) return UrlMatch::matches;
  if (rc <= PCRE2_ERROR_UTF8_ERR1 && rc >= PCRE2_ERROR_UTF8_ERR21) return UrlMatch::invalidUtf8;
  return UrlMatch::noMatch;
}

}  // namespace

UrlMatch matchWebSocketRpcUrl(std::string_view text) {
  static const Code code = compile(kWebSocketPattern);
  return match(code.get(), text);
}

UrlMatch matchHttpRpcUrl(std::string_view text) {
  static const Code code = compile(kHttpPattern);
  return match(code.get(), text);
}

}  // namespace ravo
