// JSON write and read throughput on one representative document: a history
// query reply of 500 messages, with nlohmann-json on the same document as a
// reference. Our reader fills records directly; nlohmann builds its document
// tree (and, in the "Into" variant, converts it into the same records).
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <random>

#include "foundation/json_serialization/reader.h"
#include "foundation/json_serialization/writer.h"

namespace bench {

// Measures JSON writing, reading and skipping on one generated Reply, in our library and in
// nlohmann-json. makeReply builds the records, reply() keeps them, and document() keeps the text
// that our writer makes of them; the benchmarks draw on these two. Each rate counts
// document().size() bytes per iteration, whatever the library itself writes, so the figures
// compare directly.
struct Message {
  std::string payload;
  std::string contentTopic;
  std::string meta;
  uint32_t version = 0;
  int64_t timestamp = 0;
  bool ephemeral = false;
  double score = 0;
  std::string messageHash;
  std::vector<uint32_t> shards;
};
// Both field lists must name the same members, or the two libraries would do different work. The
// names must also agree because nlohmann reads text written through our list, and its generated
// from_json throws on a missing key.
RAVO_FIELDS(Message, payload, contentTopic, meta, version, timestamp, ephemeral, score, messageHash,
            shards)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Message, payload, contentTopic, meta, version, timestamp,
                                   ephemeral, score, messageHash, shards)

struct Reply {
  std::string requestId;
  uint32_t statusCode = 0;
  std::string statusDesc;
  std::string pubsubTopic;
  std::vector<Message> messages;
  std::string paginationCursor;
};
RAVO_FIELDS(Reply, requestId, statusCode, statusDesc, pubsubTopic, messages, paginationCursor)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Reply, requestId, statusCode, statusDesc, pubsubTopic, messages,
                                   paginationCursor)

Reply makeReply() {
  // The fixed seed and plain remainders, rather than a library distribution, give the same
  // document on every run. An added or moved draw changes all the values after it.
  std::mt19937_64 rng(7);
  static constexpr char kBase64[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // The size is the number of characters to pick from, without the terminating NUL: 64 for
  // kBase64, whose array holds 65.
  auto text = [&](size_t n, const char* alphabet, size_t size) {
    std::string s(n, ' ');
    for (auto& c : s) c = alphabet[rng() % size];
    return s;
  };
  Reply r{"a7c1e0d2-0b7e-4d1c-9a55-3f1d2c4b5a69", 200, "OK", "/ravo/2/rs/1/0", {}, ""};
  for (int i = 0; i < 500; ++i) {
    Message m;
    // Payloads are 120 to 319 characters long.
    m.payload = text(120 + rng() % 200, kBase64, 64);
    m.contentTopic = "/toy-chat/2/huilong/proto";
    // Every fifth message, 100 in all, has quotes, a backslash and a tab, so that escaping and
    // unescaping are measured too.
    m.meta = i % 5 == 0 ? "with \"quotes\" and a \\ and\ttab" : "";
    m.version = static_cast<uint32_t>(i % 2);
    // These values are far above 2^53, so a reader that went through double would lose digits.
    m.timestamp = 1734800000000000000 + static_cast<int64_t>(rng() % 1000000000000);
    m.ephemeral = i % 7 == 0;
    // Since 977 is prime, a quotient that is not whole has no finite decimal form: 1000 / 977 is
    // 1.02354... This makes number formatting and parsing work on long fractions.
    m.score = static_cast<double>(rng() % 100000) / 977.0;
    m.messageHash = "0x" + text(64, "0123456789abcdef", 16);
    m.shards = {static_cast<uint32_t>(i % 8), static_cast<uint32_t>(i % 3)};
    r.messages.push_back(std::move(m));
  }
  r.paginationCursor = "0x" + text(64, "0123456789abcdef", 16);
  return r;
}

const Reply& reply() {
  static const Reply r = makeReply();
  return r;
}
const std::string& document() {
  static const std::string doc = ravo::toJson(reply());
  return doc;
}

void RavoWrite(benchmark::State& state) {
  auto out = ravo::memoryOutput();
  ravo::JsonWriter w;
  for (auto _ : state) {
    // The writer and the output are made once, outside the loop; init ties them together again
    // before each value.
    w.init(out);
    w.writeValue(reply());
    benchmark::DoNotOptimize(out.getOutput());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * document().size()));
}
BENCHMARK(RavoWrite);

void NlohmannWriteFromRecords(benchmark::State& state) {
  for (auto _ : state) {
    // Builds the tree from the records and then dumps it. NlohmannDumpTree has its tree ready
    // before the loop, so the difference between the two is the cost of the conversion.
    nlohmann::json j = reply();
    benchmark::DoNotOptimize(j.dump());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * document().size()));
}
BENCHMARK(NlohmannWriteFromRecords);

void NlohmannDumpTree(benchmark::State& state) {
  nlohmann::json j = nlohmann::json::parse(document());
  for (auto _ : state) benchmark::DoNotOptimize(j.dump());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * document().size()));
}
BENCHMARK(NlohmannDumpTree);

void RavoReadRecords(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ravo::decodeJson<Reply>(document()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * document().size()));
}
BENCHMARK(RavoReadRecords);

void RavoSkip(benchmark::State& state) {
  for (auto _ : state) {
    ravo::JsonReader r(ravo::unsafeMemoryInput(document()));
    // Passes over the whole document without filling any record, which shows how much of
    // RavoReadRecords is scanning.
    r.skipSingleJsValue();
    r.finish();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * document().size()));
}
BENCHMARK(RavoSkip);

void NlohmannParseTree(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(document()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * document().size()));
}
BENCHMARK(NlohmannParseTree);

void NlohmannParseIntoRecords(benchmark::State& state) {
  // The counterpart of RavoReadRecords, as both end with a Reply; the tree in between is built and
  // freed within the iteration.
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(document()).get<Reply>());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * document().size()));
}
BENCHMARK(NlohmannParseIntoRecords);

}  // namespace bench
