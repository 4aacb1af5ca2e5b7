/*
 * Builds each record's log text by appending to one string; topics and descriptions are quoted
 * through `addQuoted`, while request ids go in as they are.
 */
#include "ravo/ravo_filter_v2/rpc.h"

namespace ravo {

namespace {
// Keeps an absent text distinct from an empty one: the first gives `none(string)`, the second a
// quoted empty text inside `some(...)`.
void addOptional(std::string& out, const std::optional<std::string>& text) {
  if (!text) {
    out += "none(string)";
    return;
  }
  out += "some(";
  addQuoted(out, *text);
  out += ')';
}
}  // namespace

std::string toString(const FilterSubscribeRequest& r) {
  std::string out = "FilterSubscribeRequest of req:" + r.requestId + " [";
  out += enumName(r.filterSubscribeType);
  out += "] pubsubTopic:";
  addOptional(out, r.pubsubTopic);
  out += " contentTopics:@[";
  for (size_t i = 0; i < r.contentTopics.size(); ++i) {
    if (i > 0) out += ", ";
    addQuoted(out, r.contentTopics[i]);
  }
  out += ']';
  return out;
}

std::string toString(const FilterSubscribeResponse& r) {
  std::string out = "FilterSubscribeResponse of req:" + r.requestId + " [";
  out += std::to_string(r.statusCode);
  out += "] ";
  addOptional(out, r.statusDesc);
  return out;
}

}  // namespace ravo
