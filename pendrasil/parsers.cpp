#include "pendrasil/parsers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>

namespace ravo::pendrasil {

namespace {

constexpr std::string_view kOutOfRange = "Parsed integer outside of valid range";

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// Digits from `i`, each followed by any underscores, accumulated into a
// magnitude no larger than `limit`; a larger one is out of range at once, so a
// long run of digits fails as a range error whatever follows it. Returns the
// position after the digits; `i` itself when there was none.
size_t scanDigits(std::string_view s, size_t i, uint64_t limit, uint64_t& magnitude) {
  magnitude = 0;
  while (i < s.size() && isDigit(s[i])) {
    uint64_t d = static_cast<uint64_t>(s[i] - '0');
    if (magnitude > (limit - d) / 10) throw ValueError(std::string(kOutOfRange));
    magnitude = magnitude * 10 + d;
    ++i;
    while (i < s.size() && s[i] == '_') ++i;
  }
  return i;
}

}  // namespace

bool parseBool(std::string_view text) {
  if (text.empty()) return true;
  std::string w = normalizeWord(text);
  if (w == "y" || w == "yes" || w == "true" || w == "1" || w == "on") return true;
  if (w == "n" || w == "no" || w == "false" || w == "0" || w == "off") return false;
  throw ValueError("'" + std::string(text) +
                   "' is not a valid boolean value. Supported values are on/off, yes/no, "
                   "true/false or 1/0");
}

int64_t parseInt64(std::string_view text) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  constexpr uint64_t maxPositive = std::numeric_limits<int64_t>::max();
  uint64_t magnitude = 0;
  size_t end = scanDigits(text, i, negative ? maxPositive + 1 : maxPositive, magnitude);
  if (end == i || end != text.size()) throw ValueError("invalid integer: " + std::string(text));
  return negative ? static_cast<int64_t>(uint64_t{0} - magnitude) : static_cast<int64_t>(magnitude);
}

uint64_t parseUInt64(std::string_view text) {
  size_t i = 0;
  if (text.size() >= 2 && text[0] == '-' && isDigit(text[1]))
    throw ValueError(std::string(kOutOfRange));
  if (i < text.size() && text[i] == '+') ++i;
  uint64_t magnitude = 0;
  size_t end = scanDigits(text, i, std::numeric_limits<uint64_t>::max(), magnitude);
  if (end == i || end != text.size())
    throw ValueError("invalid unsigned integer: " + std::string(text));
  return magnitude;
}

std::string parseInputFile(std::string_view text) {
  std::string path(text);
  struct stat st;
  // A path with a NUL byte names no file the system could open.
  if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &st) != 0 ||
      !S_ISREG(st.st_mode))
    throw ValueError("File doesn't exist");
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw ValueError("File not accessible");
  ::close(fd);
  return path;
}

}  // namespace ravo::pendrasil
