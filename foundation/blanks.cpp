/*
 * Tests characters for white space and trims it from texts; `skipBlanks` stops at the text's end
 * when nothing else is left, so empty and blank-only texts need no case of their own.
 */
#include "foundation/blanks.h"

namespace ravo {

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool isSpaceOrTab(char c) {
  return c == ' ' || c == '\t';
}

bool isBlank(std::string_view text) {
  return skipBlanks(text, 0) == text.size();
}

size_t skipBlanks(std::string_view text, size_t at, bool (*blank)(char)) {
  while (at < text.size() && blank(text[at])) ++at;
  return at;
}

std::string_view stripBlanks(std::string_view text) {
  text.remove_prefix(skipBlanks(text, 0));
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace ravo
