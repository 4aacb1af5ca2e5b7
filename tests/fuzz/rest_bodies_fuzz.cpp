// Any bytes as the JSON body of the REST relay and filter routes: each record's
// strict reader, through the body decoding the routes use, ends in a record
// that keeps its reader's promises or in the decoding's one fixed 400 answer;
// a relay message then converts to a node message or "Incorrect base64
// string". Nothing may crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "ravo/ravo_api/rest/filter/types.h"
#include "ravo/ravo_api/rest/member_reader.h"
#include "ravo/ravo_api/rest/relay/types.h"
#include "ravo/ravo_api/rest/rest_serdes.h"

using namespace ravo;

namespace {

const std::string DecodeFailure =
    "Invalid content body, could not decode. Unable to deserialize data: ";

void check(bool ok) {
  if (!ok) std::abort();
}

template <class T>
Result<T, RestApiResponse> decode(const Opt<ContentBody>& body) {
  auto decoded = decodeRequestBody<T>(body);
  if (decoded.isErr()) {
    const RestApiResponse& answer = decoded.error();
    check(answer.status == HttpCode::Http400 && answer.errobj.message == DecodeFailure);
  }
  return decoded;
}

// The subscribe and unsubscribe requests.
template <class T>
void checkFilterRequest(const Opt<ContentBody>& body) {
  auto req = decode<T>(body);
  if (req.isErr()) return;
  check(!req.value().contentFilters.empty());
  check(!req.value().pubsubTopic || !req.value().pubsubTopic->empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Opt<ContentBody> body =
      some(ContentBody{parseContentType("application/json"), std::vector<uint8_t>(data, data + size)});
  if (auto msg = decode<RelayRavoMessage>(body); msg.isOk()) {
    check(!isBlankText(msg.value().payload));
    check(msg.value().contentTopic && !isBlankText(*msg.value().contentTopic));
    auto converted = toRavoMessage(msg.value());
    check(converted.isOk() || converted.error() == "Incorrect base64 string");
  }
  checkFilterRequest<rest::FilterSubscribeRequest>(body);
  checkFilterRequest<rest::FilterUnsubscribeRequest>(body);
  (void)decode<rest::FilterUnsubscribeAllRequest>(body);
  return 0;
}
