#include "library/ravo_thread_requests/requests/protocols/store_request.h"

#include <charconv>

#include "dravent/asyncfutures.h"
#include "foundation/json_serialization/reader.h"
#include "foundation/quillspire/log.h"
#include "library/events/json_message.h"
#include "library/ravo_thread_requests/dispatch.h"
#include "ravo/ravo_store/rpc_codec.h"

namespace ravo::library {

namespace {

using Members = std::vector<std::pair<std::string, JsonMemberValue>>;

Result<const JsonMemberValue*, std::string> required(const Members& members, std::string_view key) {
  const JsonMemberValue* v = findMember(members, key);
  if (v == nullptr) return err("key not found: " + std::string(key));
  return ok(v);
}

std::string stringOf(const JsonMemberValue& v) {
  return v.kind == JsonValueKind::String ? v.text : std::string();
}

bool boolOf(const JsonMemberValue& v) {
  return v.kind == JsonValueKind::Bool && v.text == "true";
}

// The string elements of an array member, a non-string element as the empty
// text; nothing for a value that is no array.
std::vector<std::string> stringElements(const JsonMemberValue& v) {
  std::vector<std::string> out;
  if (v.kind != JsonValueKind::Array) return out;
  JsonReader r(unsafeMemoryInput(v.text));
  r.tokKind();
  r.walkArray([&] {
    if (r.tokKind() == JsonValueKind::String) {
      out.push_back(r.parseString());
    } else {
      r.skipSingleJsValue();
      out.emplace_back();
    }
  });
  return out;
}

// A JSON integer as the unsigned value of its 64 bits; 0 for anything else.
uint64_t unsignedBits(const JsonMemberValue& v) {
  if (v.kind != JsonValueKind::Number || v.text.find_first_of(".eE") != std::string::npos) return 0;
  const char* first = v.text.data();
  const char* last = first + v.text.size();
  if (v.text.starts_with('-')) {
    int64_t n = 0;
    auto [end, ec] = std::from_chars(first, last, n);
    return ec == std::errc() && end == last ? static_cast<uint64_t>(n) : 0;
  }
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(first, last, n);
  return ec == std::errc() && end == last ? n : 0;
}

Result<RavoMessageHash, std::string> hashOf(const std::string& text, std::string_view what) {
  auto hash = hexToHash(text);
  if (hash.isErr())
    return err("Failed converting " + std::string(what) + " hex string to bytes: " + hash.error());
  return hash;
}

}  // namespace

Result<StoreQueryRequest, std::string> storeQueryFromJson(std::string_view jsonQuery) {
  auto read = readJsonObjectMembers(jsonQuery, "query must be a JSON object");
  if (read.isErr()) return err("StoreRequest failed parsing store request: " + read.error());
  const Members& m = read.value();
  StoreQueryRequest q;
  if (const auto* v = findMember(m, "contentTopics")) q.contentTopics = stringElements(*v);
  if (const auto* v = findMember(m, "messageHashes")) {
    for (const auto& text : stringElements(*v)) {
      auto hash = hashOf(text, "message hash");
      if (hash.isErr()) return err(hash.error());
      q.messageHashes.push_back(hash.value());
    }
  }
  if (const auto* v = findMember(m, "pubsubTopic")) q.pubsubTopic = ok(stringOf(*v));
  if (const auto* v = findMember(m, "paginationCursor")) {
    auto hash = hashOf(stringOf(*v), "paginationCursor");
    if (hash.isErr()) return err(hash.error());
    q.paginationCursor = ok(hash.value());
  }
  auto forward = required(m, "paginationForward");
  if (forward.isErr()) return err(forward.error());
  q.paginationForward =
      boolOf(*forward.value()) ? PagingDirection::FORWARD : PagingDirection::BACKWARD;
  if (const auto* v = findMember(m, "paginationLimit")) q.paginationLimit = ok(unsignedBits(*v));
  const std::pair<std::string_view, Opt<node::Timestamp>*> times[] = {{"timeStart", &q.startTime},
                                                                      {"timeEnd", &q.endTime}};
  for (auto [key, field] : times) {
    auto t = getProtoInt64(m, key);
    if (t.isErr()) return err(t.error());
    if (t.value()) *field = ok(node::Timestamp(*t.value()));
  }
  auto requestId = required(m, "requestId");
  if (requestId.isErr()) return err(requestId.error());
  q.requestId = stringOf(*requestId.value());
  auto includeData = required(m, "includeData");
  if (includeData.isErr()) return err(includeData.error());
  q.includeData = boolOf(*includeData.value());
  return ok(std::move(q));
}

Future<RequestResult> process(StoreRequest& req, NodeSlot& slot) {
  if (req.operation != StoreOp::REMOTE_QUERY) {
    RAVO_ERROR("store request not handled at all");
    co_return err(std::string("store request not handled at all"));
  }
  if (!slot.ravo) co_return err(std::string(kNodeNotInitialized));
  auto query = storeQueryFromJson(req.jsonQuery);
  if (query.isErr()) co_return err(query.error());

  const std::vector<std::string> addrs = splitText(req.peerAddr, ',');
  auto peer = parsePeerInfo(std::span<const std::string>(addrs));
  if (peer.isErr()) co_return err("StoreRequest failed to parse peer addr: " + peer.error());

  auto client = slot.ravo->node->ravoStoreClient;
  if (!client) co_return err(std::string("StoreRequest ravo.node.ravoStoreClient is nil"));
  auto answer = client->query(std::move(query.value()), peer.value());
  if (req.timeout > ZeroDuration && !co_await withTimeout(answer, req.timeout))
    co_return err(std::string("store query timed out"));
  auto res = co_await answer;
  if (res.isErr()) co_return err("StoreRequest failed store query: " + toString(res.error()));
  co_return ok(toJson(toHex(res.value())));
}

}  // namespace ravo::library
