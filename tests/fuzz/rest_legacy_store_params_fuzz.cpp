// Any texts as the nine query parameters of the REST store v1 route: the
// history query either is made or fails with one of the parsers' texts; a
// made query keeps the parsers' promises (a cursor only from all four of its
// parts, FORWARD only by default or for "true", times present only above 0),
// and its page goes through the JSON writer. Nothing may crash.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/http_fuzz_support.h"
#include "ravo/ravo_api/rest/legacy_store/handlers.h"
#include "ravo/ravo_api/rest/legacy_store/types.h"
#include "ravo/ravo_api/rest/serdes.h"

using namespace ravo;
using namespace ravo::legacy_store;
using ravo::fuzz::check;

namespace {

bool startsWith(const std::string& s, std::string_view prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

// The input split at '\n' into nine parameters; a piece that is "\x01"
// alone, or missing, is an absent parameter.
std::array<Opt<std::string>, 9> parameters(const uint8_t* data, size_t size) {
  std::array<Opt<std::string>, 9> out;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  for (auto& p : out) {
    if (rest.empty()) break;
    size_t nl = rest.find('\n');
    std::string_view piece = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (piece != "\x01") p = some(std::string(piece));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto p = parameters(data, size);
  for (const auto& text : p) {
    auto t = parseTime(text);
    check(t.isErr() ? startsWith(t.error(), "Problem parsing time [")
                    : !t.value().isOk() || t.value().value() > 0);
    auto d = parseMsgDigest(text);
    check(d.isOk() || d.error() == "Incorrect base64 string");
  }
  auto q = createHistoryQuery(p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], p[8]);
  if (q.isErr()) {
    const std::string& e = q.error();
    check(startsWith(e, "Problem parsing time [") || startsWith(e, "Problem parsing page size [") ||
          e == "Incorrect base64 string");
    return 0;
  }
  const HistoryQuery& query = q.value();
  check(!query.cursor.isOk() || (p[0].isOk() && p[2].isOk() && p[3].isOk() && p[4].isOk()));
  check((query.direction == PagingDirection::FORWARD) ==
        (!p[8].isOk() || p[8].value() == "true"));
  check(!query.startTime.isOk() || query.startTime.value() > 0);
  check(!query.endTime.isOk() || query.endTime.value() > 0);

  // A page of one message on the topics asked for, with the query's cursor.
  HistoryResponse page;
  RavoMessage m;
  m.contentTopic = query.contentTopics.empty() ? std::string() : query.contentTopics.front();
  m.payload = Bytes(m.contentTopic.begin(), m.contentTopic.end());
  page.messages.push_back(m);
  page.cursor = query.cursor;
  // The writer may refuse a text (the route answers 500 then).
  (void)encodeIntoJsonBytes(toStoreResponseRest(page));
  return 0;
}
