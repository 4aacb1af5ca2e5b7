// Hostile methods, paths, Host and Origin values and bodies through the REST
// framework and the node's access policy: the request key, a route lookup
// that must equal the first match in a plain list of the routes' keys (each
// put after every key not greater than it, as one leaf holds them), the path
// parameters,
// the policy's checks, and the list-of-texts and 16-bit decoders. Nothing may
// crash, and no lookup may miss or differ.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "dravent/transports/common.h"
#include "fuzz/http_fuzz_support.h"
#include "ravo/ravo_api/rest/origin_handler.h"
#include "ravo/ravo_api/rest/rest_serdes.h"
#include "ravo/ravo_api/rest/server.h"

using namespace ravo;
using ravo::fuzz::check;

namespace {

struct Table {
  Rc<RestRouter> router;
  std::vector<SegmentedPath> plainList;
};

// The node's admin, debug and health routes, and some patterns beside them
// (the table refuses a route that another one already matches whole).
const Table& table() {
  static const Table r = [] {
    Rc<RestRouter> t = getRouter();
    const char* paths[] = {
        "/health", "/info", "/version", "/debug/v1/info", "/debug/v1/version",
        "/admin/v1/peers", "/admin/v1/peer/{peerId}", "/admin/v1/peers/service",
        "/admin/v1/peers/connected", "/admin/v1/peers/connected/on/{shardId}",
        "/admin/v1/peers/relay", "/admin/v1/peers/relay/on/{shardId}", "/admin/v1/peers/mesh",
        "/admin/v1/peers/mesh/on/{shardId}", "/admin/v1/peers/stats",
        "/admin/v1/filter/subscriptions", "/relay/v1/messages/{pubsubTopic}",
        "/{a}/v2/{c}/{d}", "/x y/%/{z}"};
    auto none = [](HttpRequestRef, HttpTable, HttpTable, Opt<ContentBody>) {
      return Future<RestApiResponse>::completedWith(RestApiResponse{});
    };
    std::vector<SegmentedPath> list;
    auto add = [&](HttpMethod m, const char* p) {
      addRoute(*t, m, p, {}, {}, none);
      SegmentedPath key = SegmentedPath::init(m, p, t->patternCallback);
      list.insert(std::find_if(list.begin(), list.end(),
                               [&](const SegmentedPath& k) { return cmp(key, k) < 0; }),
                  key);
    };
    for (const char* p : paths) add(HttpMethod::MethodGet, p);
    add(HttpMethod::MethodPost, "/admin/v1/peers");
    add(HttpMethod::MethodPost, "/admin/v1/log-level/{logLevel}");
    return Table{t, list};
  }();
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  // Pieces split at NUL: method byte, path, Host, Origin, body.
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t end = in.find('\0', start);
    parts.push_back(in.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  parts.resize(5);
  const auto method = static_cast<HttpMethod>(
      parts[0].empty() ? 0 : static_cast<uint8_t>(parts[0][0]) % 9);

  auto key = SegmentedPath::init(method, parts[1]);
  if (key.isOk()) {
    check(key.value().data.size() <= 64);
    Opt<RestRoute> found = getRoute(*table().router, key.value());
    const SegmentedPath* first = nullptr;
    for (const auto& k : table().plainList)
      if (!first && cmp(key.value(), k) == 0) first = &k;
    check(found.isOk() == (first != nullptr));
    if (found.isOk()) {
      check(toString(found.value().routePath) == toString(*first));
      HttpTable params = getParamsTable(found.value());
      check(static_cast<int>(params.stringItems().size()) == patternsCount(found.value().routePath));
    }
  }

  auto policy = OriginPolicy::parse(some(parts[3]));
  if (policy.isOk()) {
    (void)originAllowed(policy.value(), parts[3]);
    (void)hostAllowed(policy.value(), parts[2]);
  }
  const OriginPolicy closed;
  (void)hostAllowed(closed, parts[2]);
  (void)hostPart(parts[2]);

  auto type = getContentType("application/json");
  Opt<ContentBody> body = some(ContentBody{type.value(), std::vector<uint8_t>(parts[4].begin(), parts[4].end())});
  auto texts = decodeRequestBody<std::vector<std::string>>(body);
  if (texts.isErr()) check(texts.error().status == HttpCode::Http400);
  auto number = Base10::decode(parts[4]);
  if (number.isOk()) check(Base10::toString(number.value()).size() <= parts[4].size());
  return 0;
}
