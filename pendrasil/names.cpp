/*
 * Compares names by walking both texts with two indexes that step over underscores and fold ASCII
 * case, so a comparison builds no strings, and produces normalized words and environment keys as
 * new text. The functions keep no state between calls and share only the one-character case
 * folding.
 */
#include "pendrasil/names.h"

namespace ravo::pendrasil {

namespace {
char lowerAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
}  // namespace

std::string normalizeWord(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text)
    if (c != '_') out += lowerAscii(c);
  return out;
}

bool eqIgnoreStyle(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  for (;;) {
    while (i < a.size() && a[i] == '_') ++i;
    while (j < b.size() && b[j] == '_') ++j;
    // Both indexes stand on a compared character or at the end here, so trailing underscores
    // cannot matter: "ab_" and "AB" run out together and match, while "ab" and "abc" do not.
    if (i == a.size() || j == b.size()) return i == a.size() && j == b.size();
    if (lowerAscii(a[i]) != lowerAscii(b[j])) return false;
    ++i;
    ++j;
  }
}

bool startsWithIgnoreStyle(std::string_view text, std::string_view prefix) {
  size_t i = 0, j = 0;
  for (;;) {
    while (i < text.size() && text[i] == '_') ++i;
    while (j < prefix.size() && prefix[j] == '_') ++j;
    if (j == prefix.size()) return true;
    if (i == text.size() || lowerAscii(text[i]) != lowerAscii(prefix[j])) return false;
    ++i;
    ++j;
  }
}

std::string constructEnvKey(std::string_view prefix, std::string_view optionName) {
  std::string key;
  constructEnvKey(key, prefix, optionName);
  return key;
}

void constructEnvKey(std::string& key, std::string_view prefix, std::string_view optionName) {
  key.clear();
  key += prefix;
  key += '_';
  key += optionName;
  for (char& c : key) {
    if (c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
    else if (c == '-' || c == ' ')
      c = '_';
  }
}

}  // namespace ravo::pendrasil
