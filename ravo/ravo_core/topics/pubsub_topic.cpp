/*
 * Converts between the text of a static-sharding topic and its cluster and shard numbers. Parsing
 * peels off the prefix, splits the rest at its single slash and passes both halves through one
 * number check; printing is the exact inverse, so an accepted topic prints back unchanged.
 */
#include "ravo/ravo_core/topics/pubsub_topic.h"

#include "dravent/transports/common.h"

namespace ravo {

namespace {

constexpr std::string_view kPrefix = "/ravo/2/rs";

// Empty, decoder, leading-zero checks of one number of the topic.
ParsingResult<uint16_t> topicNumber(std::string_view text, std::string_view part) {
  if (text.empty()) return err(missingPart(part));
  auto v = Base10::decode(text);
  if (v.isErr()) return err(invalidFormat(v.error()));
  // Runs after decoding, so "0x" is reported as a bad character. "00" would decode to 0 but is
  // refused here; the length test lets "0" through.
  if (text.size() > 1 && text[0] == '0') return err(invalidFormat("leading zeros are not allowed"));
  return ok(v.value());
}

}  // namespace

ParsingResult<RelayShard> parseStaticSharding(std::string_view topic) {
  if (!topic.starts_with(kPrefix)) return err(invalidFormat("must start with /ravo/2/rs"));
  std::string_view rest = topic.substr(kPrefix.size());
  // The prefix alone also matches "/ravo/2/rsx/1/2"; this test turns it away.
  if (rest.empty() || rest[0] != '/') return err(invalidFormat("invalid topic structure"));
  rest.remove_prefix(1);
  size_t slash = rest.find('/');
  // "1/2/3" fails here, while "1/" passes and is later reported as a missing "shard_number".
  if (slash == std::string_view::npos || rest.find('/', slash + 1) != std::string_view::npos)
    return err(invalidFormat("invalid topic structure"));
  auto cluster = topicNumber(rest.substr(0, slash), "cluster_id");
  if (cluster.isErr()) return err(std::move(cluster.error()));
  auto shard = topicNumber(rest.substr(slash + 1), "shard_number");
  if (shard.isErr()) return err(std::move(shard.error()));
  return ok(RelayShard{cluster.value(), shard.value()});
}

ParsingResult<RelayShard> RelayShard::parse(std::string_view topic) {
  return parseStaticSharding(topic);
}

std::string toString(const RelayShard& shard) {
  return "/ravo/2/rs/" + std::to_string(shard.clusterId) + "/" + std::to_string(shard.shardId);
}

void logJson(LogJsonWriter& w, const RelayShard& shard) {
  w.beginObject();
  w.writeMember("clusterId", shard.clusterId);
  w.writeMember("shardId", shard.shardId);
  w.endObject();
}

std::string toPubsubTopic(const RelayShard& shard) {
  return toString(shard);
}

}  // namespace ravo
