// Any bytes as the query text of GET "/store/v3/messages": split at "&" and
// "=" and percent-decoded as the HTTP server does, then read by the route's
// parameter parsers. Each ends in a request that keeps the parsers' promises
// or in one of their fixed error texts, the include-data error winning over
// the others and the time errors over the page-size one; "peerAddr" ends in
// a peer, none, or the peer parser's bracketed text. Nothing may crash.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "fuzz/http_fuzz_support.h"
#include "httputils/httputils.h"
#include "ravo/ravo_api/rest/rest_serdes.h"
#include "ravo/ravo_api/rest/store/handlers.h"
#include "ravo/ravo_api/rest/store/types.h"
#include "ravo/ravo_core/peers.h"

using namespace ravo;
using ravo::fuzz::check;

namespace {

HttpTable queryTable(std::string_view query) {
  HttpTable table = HttpTable::init();
  for (size_t start = 0; start <= query.size();) {
    size_t amp = query.find('&', start);
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view piece = query.substr(start, amp - start);
    const size_t eq = piece.find('=');
    if (eq != 0 && !piece.empty())
      table.add(decodeUrl(piece.substr(0, eq)),
                eq == std::string_view::npos ? std::string() : decodeUrl(piece.substr(eq + 1)));
    start = amp + 1;
  }
  return table;
}

bool startsWithAny(const std::string& text, std::initializer_list<std::string_view> prefixes) {
  for (auto p : prefixes)
    if (text.starts_with(p)) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const HttpTable p = queryTable(std::string_view(reinterpret_cast<const char*>(data), size));
  const auto includeData = toOpt(p, "includeData");
  const auto startTime = toOpt(p, "startTime");
  const auto endTime = toOpt(p, "endTime");
  auto request = rest::createStoreQuery(includeData, toOpt(p, "pubsubTopic"),
                                        toOpt(p, "contentTopics"), startTime, endTime,
                                        toOpt(p, "hashes"), toOpt(p, "cursor"),
                                        toOpt(p, "ascending"), toOpt(p, "pageSize"));
  const auto wanted = rest::parseIncludeData(includeData);
  const auto start = rest::parseTime(startTime);
  const auto end = rest::parseTime(endTime);
  if (request.isErr()) {
    const std::string& e = request.error();
    check(startsWithAny(e, {"include data parsing error: cannot interpret as a bool: ",
                            "time parsing error: ", "page size parsing error: ",
                            "ravo message hash parsing error: invalid hash length: ",
                            "Exception converting hex string to bytes: "}));
    if (wanted.isErr()) check(e == wanted.error());
    if (wanted.isOk() && start.isErr()) check(e == start.error());
    if (e.starts_with("page size")) check(wanted.isOk() && start.isOk() && end.isOk());
  } else {
    const StoreQueryRequest& r = request.value();
    check(wanted.isOk() && r.includeData == wanted.value());
    check(!r.startTime.isOk() || r.startTime.value() > 0);
    check(!r.endTime.isOk() || r.endTime.value() > 0);
    check(!r.pubsubTopic.isOk() || !r.pubsubTopic.value().empty());
    check(r.requestId.empty());
  }

  const auto peerAddr = toOpt(p, "peerAddr");
  std::optional<std::string_view> addr;
  if (peerAddr.isOk()) addr = peerAddr.value();
  auto peer = parseUrlPeerAddr(addr);
  if (peer.isErr()) {
    check(peer.error().starts_with("Failed parsing remote peer info [") &&
          peer.error().ends_with("]"));
  } else if (!addr || addr->empty()) {
    check(!peer.value().has_value());
  }
  return 0;
}
