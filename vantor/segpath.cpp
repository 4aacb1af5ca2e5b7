/*
 * Turns a method and a path into a list of segments, then compares, orders, pairs and rewrites
 * those lists. Both ways of making a key cut the text with the same splitter, so equal positions
 * in two keys mean the same place in the path. Bit i of the parameter mask belongs to element i of
 * the list, and the code after that relies on this link. Comparison gives a position to the
 * callback only when exactly one side has a parameter there; pairing and rewriting read values by
 * position and then match them by braced name.
 */
#include "vantor/segpath.h"

#include <bit>

#include "foundation/errors.h"

namespace ravo {

namespace {

constexpr const char* kTooManySegments = "Path has too many segments (more then 64)";

// Cut at every "/"; empty segments stay, so a trailing slash adds one.
std::vector<std::string> splitKey(HttpMethod method, std::string_view path) {
  std::string text = toString(method);
  if (path.empty() || path.front() != '/') text.push_back('/');
  text.append(path);
  std::vector<std::string> segments;
  size_t start = 0;
  for (;;) {
    const size_t slash = text.find('/', start);
    if (slash == std::string::npos) {
      segments.emplace_back(text.substr(start));
      return segments;
    }
    segments.emplace_back(text.substr(start, slash - start));
    start = slash + 1;
  }
}

bool isParameter(std::string_view segment) {
  // The size test comes first because front() and back() need a non-empty string. "{}" passes here
  // and is refused later, when a route key is made.
  return segment.size() > 1 && segment.front() == '{' && segment.back() == '}';
}

bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

bool hasBit(uint64_t mask, size_t i) {
  // Shifting a 64-bit value by 64 or more is undefined, so the range test must stay to the left of
  // the shift.
  return i < 64 && ((mask >> i) & 1U) != 0;
}

}  // namespace

std::string encodePathSegment(std::string_view segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(segment.size());
  // The bytes are read as unsigned so that c >> 4 stays within 0 to 15. With a signed char, a byte
  // such as 0xC3 would give a negative index; here it becomes "%C3".
  for (unsigned char c : segment) {
    if (isUnreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

Result<SegmentedPath, std::string> SegmentedPath::init(HttpMethod method, std::string_view path) {
  SegmentedPath key;
  key.data = splitKey(method, path);
  if (key.data.size() > SegmentedPathMaxSegments) return err(std::string(kTooManySegments));
  // Decoding comes after the split, so an encoded slash stays inside its segment: "/a%2Fb" is one
  // path segment, "a/b", and not two.
  for (auto& segment : key.data) segment = decodeUrl(segment);
  return ok(std::move(key));
}

SegmentedPath SegmentedPath::init(HttpMethod method, std::string_view pattern, PatternCallback cb) {
  SegmentedPath key;
  std::vector<std::string> segments = splitKey(method, pattern);
  key.data.reserve(segments.size());
  for (size_t i = 0; i < segments.size(); ++i) {
    RAVO_ASSERT(i < SegmentedPathMaxSegments, kTooManySegments);
    std::string& segment = segments[i];
    if (isParameter(segment)) {
      RAVO_ASSERT(segment != "{}", "Patterns with empty names are not allowed");
      // Compares only with earlier parameters, braces included, so a literal never counts as a
      // repeat. getValue relies on this, since it stops at the first match.
      for (size_t j = 0; j < i; ++j)
        RAVO_ASSERT(!(hasBit(key.patterns, j) && key.data[j] == segment),
                    "Only unique patterns allowed in path");
      // The 1 must be 64 bits wide, because shifting a plain int would be undefined for the higher
      // positions.
      key.patterns |= uint64_t{1} << i;
      key.data.push_back(std::move(segment));
    } else {
      key.data.push_back(encodePathSegment(segment));
    }
  }
  key.patternCb = std::move(cb);
  return key;
}

namespace {

// Whether the parameter side accepts the other side's segment at i; only one
// of the two has its bit set there.
bool accepts(const SegmentedPath& a, const SegmentedPath& b, size_t i) {
  const bool aParam = hasBit(a.patterns, i);
  const SegmentedPath& param = aParam ? a : b;
  const SegmentedPath& value = aParam ? b : a;
  // A parameter of a key made without callback (never one of the table's)
  // accepts nothing.
  return param.patternCb && param.patternCb(param.data[i], value.data[i]) == 0;
}

// Byte strings compared as unsigned bytes; std::string compares chars, which
// are signed here.
int compareBytes(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

}  // namespace

bool operator==(const SegmentedPath& a, const SegmentedPath& b) {
  if (a.data.size() != b.data.size()) return false;
  if (a.patterns == 0 && b.patterns == 0) return a.data == b.data;
  for (size_t i = 0; i < a.data.size(); ++i) {
    if (hasBit(a.patterns, i) != hasBit(b.patterns, i)) {
      if (!accepts(a, b, i)) return false;
    } else if (a.data[i] != b.data[i]) {
      return false;
    }
  }
  return true;
}

bool operator<(const SegmentedPath& a, const SegmentedPath& b) {
  if (a.data.size() != b.data.size()) return a.data.size() < b.data.size();
  for (size_t i = 0; i < a.data.size(); ++i) {
    // An accepted parameter counts as a tie and the next segment decides: GET/{x}/c is less than
    // GET/b/d because c comes before d. A refused one returns false in both directions.
    if (hasBit(a.patterns, i) != hasBit(b.patterns, i)) {
      if (!accepts(a, b, i)) return false;
      continue;
    }
    const int c = compareBytes(a.data[i], b.data[i]);
    if (c != 0) return c < 0;
  }
  return false;
}

int cmp(const SegmentedPath& a, const SegmentedPath& b) {
  // When the keys differ, the callback may run again for the same segment inside operator<, so it
  // has to give the same answer each time.
  if (a == b) return 0;
  return a < b ? -1 : 1;
}

int patternsCount(const SegmentedPath& path) {
  return std::popcount(path.patterns);
}

PathParamPairs getPairs(const SegmentedPath& spath, const SegmentedPath& vpath) {
  RAVO_ASSERT(spath.data.size() == vpath.data.size(),
              "Both paths must have the same number of segments");
  PathParamPairs pairs;
  // mask & (mask - 1) clears the lowest set bit. With bits 2 and 4 set, the loop visits 2, then 4,
  // then ends.
  for (uint64_t mask = spath.patterns; mask != 0; mask &= mask - 1) {
    const auto i = static_cast<size_t>(std::countr_zero(mask));
    RAVO_ASSERT(i < spath.data.size(), "Pattern position beyond the path's segments");
    pairs.emplace_back(spath.data[i], vpath.data[i]);
  }
  return pairs;
}

Opt<std::string> getValue(const PathParamPairs& pairs, std::string_view name) {
  for (const auto& [key, value] : pairs)
    if (key == name) return some(value);
  return none();
}

SegmentedPath rewritePath(const SegmentedPath& spath, const SegmentedPath& dpath,
                          const SegmentedPath& vpath) {
  RAVO_ASSERT(patternsCount(spath) == patternsCount(dpath),
              "Source and destination paths must have the same number of patterns");
  const PathParamPairs pairs = getPairs(spath, vpath);
  SegmentedPath result;
  // Starts from the destination's literals and leaves the mask at 0 and the callback empty. With
  // source GET/a/{x}/{y}, destination GET/b/{y}/{x} and values from GET/a/1/2, the result is
  // GET/b/2/1.
  result.data = dpath.data;
  if (pairs.empty()) return result;
  for (size_t i = 0; i < result.data.size(); ++i) {
    if (!hasBit(dpath.patterns, i)) continue;
    Opt<std::string> value = getValue(pairs, dpath.data[i]);
    RAVO_ASSERT(value.isOk(), "Destination pattern has no value in the source path");
    result.data[i] = value.value();
  }
  return result;
}

std::string toString(const SegmentedPath& path) {
  std::string text;
  for (size_t i = 0; i < path.data.size(); ++i) {
    if (i > 0) text.push_back('/');
    text += path.data[i];
  }
  return text;
}

}  // namespace ravo
