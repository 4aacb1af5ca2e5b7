// Any bytes as the JSON body of the REST relay, filter and lightpush routes:
// each record's strict reader, through the body decoding the routes use, ends
// in a record that keeps its reader's promises or in the decoding's one fixed
// 400 answer; a relay message, alone or inside a push request, then converts
// to a node message or "Incorrect base64 string". Nothing may crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "ravo/ravo_api/rest/filter/types.h"
#include "ravo/ravo_api/rest/lightpush/types.h"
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
Result<T, RestApiResponse> checked(Result<T, RestApiResponse> decoded) {
  if (decoded.isErr()) {
    const RestApiResponse& answer = decoded.error();
    check(answer.status == HttpCode::Http400 && answer.errobj.message == DecodeFailure);
  }
  return decoded;
}

template <class T>
Result<T, RestApiResponse> decode(const Opt<ContentBody>& body) {
  return checked(decodeRequestBody<T>(body));
}

// `contentTopicRequired` false: the content-topic publish's reading, which
// leaves an absent content topic absent.
void checkRelayMessage(const RelayRavoMessage& msg, bool contentTopicRequired = true) {
  check(!isBlankText(msg.payload));
  check(msg.contentTopic ? !isBlankText(*msg.contentTopic) : !contentTopicRequired);
  auto converted = toRavoMessage(msg);
  check(converted.isOk() || converted.error() == "Incorrect base64 string");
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
  auto msg = decode<RelayRavoMessage>(body);
  if (msg.isOk()) checkRelayMessage(msg.value());
  // The same bytes read for the content-topic publish: the same outcome, but
  // for a message whose only fault is its absent content topic.
  auto published = decode<ContentTopicPublishBody>(body);
  if (published.isOk()) {
    checkRelayMessage(published.value().message, false);
    check(msg.isOk() ? published.value().message == msg.value()
                     : !published.value().message.contentTopic);
  } else {
    check(msg.isErr());
  }
  if (auto push = checked(rest::decodePushRequest(body)); push.isOk()) {
    check(!push.value().pubsubTopic || !push.value().pubsubTopic->empty());
    checkRelayMessage(push.value().message);
  }
  checkFilterRequest<rest::FilterSubscribeRequest>(body);
  checkFilterRequest<rest::FilterUnsubscribeRequest>(body);
  (void)decode<rest::FilterUnsubscribeAllRequest>(body);
  return 0;
}
