// The texts that operators, hosts and REST clients hand the node: topics, peer
// addresses, rate-limit settings, sizes, ratios, hashes and base64. No parser
// may crash, and what the printable ones accept must print back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "ravo/common/base64.h"
#include "ravo/common/rate_limit/setting.h"
#include "ravo/common/utils/parse_size_units.h"
#include "ravo/ravo_core/message/digest.h"
#include "ravo/ravo_core/peers.h"
#include "ravo/ravo_core/topics/sharding.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);

  if (auto shard = ravo::RelayShard::parse(text); shard.isOk()) {
    if (ravo::toPubsubTopic(shard.value()) != text) std::abort();
  }
  if (auto topic = ravo::NsContentTopic::parse(text); topic.isOk()) {
    auto again = ravo::NsContentTopic::parse(ravo::toContentTopic(topic.value()));
    if (again.isErr() || !(again.value() == topic.value())) std::abort();
    (void)ravo::getShard(ravo::Sharding{1, 8}, topic.value());
  }
  (void)ravo::getShard(ravo::Sharding{1, 0}, std::string_view(text));

  (void)ravo::parsePeerInfo(std::string_view(text));
  (void)ravo::parsePeerInfoFromCircuitRelayAddr(text);
  (void)ravo::parseUrlPeerAddr(std::string_view(text));

  std::vector<std::string> settings = {text};
  (void)ravo::parse(settings);

  (void)ravo::parseMsgSize(text);
  (void)ravo::parseCorrectMsgSize(text);
  (void)ravo::parseRelayServiceRatio(text);
  (void)ravo::hexToHash(text);

  if (auto bytes = ravo::base64::decode(text); bytes.isOk()) {
    auto back = ravo::base64::decode(ravo::base64::encode(bytes.value()));
    if (back.isErr() || back.value() != bytes.value()) std::abort();
  }
  return 0;
}
