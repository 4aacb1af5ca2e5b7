// `SegmentedPath`: the key of the REST route table. A route's key is made once
// from a method and a path pattern whose braced segments ("{peerId}") are path
// parameters; a request's key is made for every request from its method and
// path. The method is the key's first segment, so routes that differ only in
// their method are different keys.
//
// Lookup compares a request key with route keys: a parameter segment of one
// side is matched against the other side's segment by the route key's
// `PatternCallback`, every other segment byte for byte. With a callback that
// accepts every value this order is not transitive (GET/a/{x} equals both
// GET/a/b and GET/a/c, which differ), so nothing may sort keys by it as if it
// were a strict weak order.
//
// A plain value; pure functions only, usable from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/results.h"
#include "httputils/httputils.h"

namespace ravo {

// (parameter segment with its braces, the other key's segment) → 0 when the
// value may fill the parameter, anything else when it may not. Must not fail.
using PatternCallback = std::function<int(std::string_view pattern, std::string_view value)>;

// At most this many segments, the method's included: one bit of `patterns` each.
inline constexpr size_t SegmentedPathMaxSegments = 64;

struct SegmentedPath {
  // Element 0 is the method's name, then the path's segments in order; route
  // literals percent-encoded, request segments percent-decoded, parameters
  // with their braces.
  std::vector<std::string> data;
  PatternCallback patternCb;  // set on route keys only
  uint64_t patterns = 0;      // bit i: data[i] is a parameter; 0 on request keys

  // A request key, or "Path has too many segments (more then 64)".
  static Result<SegmentedPath, std::string> init(HttpMethod method, std::string_view path);
  // A route key. A pattern with more than 64 segments, an empty "{}" or a
  // repeated parameter is a defect of the program's own routes.
  static SegmentedPath init(HttpMethod method, std::string_view pattern, PatternCallback cb);
};

bool operator==(const SegmentedPath& a, const SegmentedPath& b);
bool operator<(const SegmentedPath& a, const SegmentedPath& b);
// 0 when equal, -1 when a < b, else 1 (also when a refusing callback makes
// neither side smaller).
int cmp(const SegmentedPath& a, const SegmentedPath& b);

int patternsCount(const SegmentedPath& path);

using PathParamPairs = std::vector<std::pair<std::string, std::string>>;
// (spath's parameter segment, vpath's segment there) for each parameter of the
// route key spath, lowest position first; both keys have the same length.
PathParamPairs getPairs(const SegmentedPath& spath, const SegmentedPath& vpath);
Opt<std::string> getValue(const PathParamPairs& pairs, std::string_view name);
// dpath with its parameters filled from the values vpath has at spath's
// parameter positions, matched by their braced names.
SegmentedPath rewritePath(const SegmentedPath& spath, const SegmentedPath& dpath,
                          const SegmentedPath& vpath);

// The segments joined with "/": GET/relay/v1/messages/{pubsubTopic}.
std::string toString(const SegmentedPath& path);

// Route literals are stored this way: unreserved bytes as they are, a space as
// "+", every other byte as "%" and two upper-case hexadecimal digits.
std::string encodePathSegment(std::string_view segment);

}  // namespace ravo
