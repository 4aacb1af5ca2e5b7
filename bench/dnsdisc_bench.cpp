// DNS node-list discovery over dnsmasq: `retrieveDynamicBootstrapNodes` of an
// 80-leaf list (eight branches of ten) beside `syncTree` of the same list
// through the same kind of resolver, and the bare TXT lookups of all its names.
// The list is written by tests/interop/dnsdisc/make_tree.mjs; the benchmarks
// skip when node, its packages or dnsmasq are missing. dnsmasq listens on port
// 53, where the glue asks, of a loopback address of the process's own.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench/ratio_reporter.h"
#include "foundation/quillspire/log.h"
#include "libp2p/nameresolving/dnsresolver.h"
#include "ravo/discovery/ravo_dnsdisc.h"
#include "tests/dnsdisc_support.h"

namespace {

using namespace ravo;

const std::string kAddress = testing::processAddress(133);
constexpr const char* kDomain = "nodes.bench";
constexpr int kLeaves = 80;

void devNullWriter(LogLevel, std::string_view line) {
  static FILE* sink = std::fopen("/dev/null", "w");
  std::fwrite(line.data(), 1, line.size(), sink);
}

// The list and dnsmasq serving it; made once, on first use.
struct ServedList {
  std::unique_ptr<testing::ServedTrees> served;
  std::string url;
  std::vector<std::string> names;
  bool ready = false;

  ServedList() {
    setLogLevel(LogLevel::INFO);
    defaultQuillspireStreamOutputs[0].writer.store(devNullWriter);
    std::vector<std::string> leaves;
    for (int i = 0; i < kLeaves; ++i) leaves.push_back(testing::madeLeaf(i + 1, 60000 + i));
    served = std::make_unique<testing::ServedTrees>(
        kAddress, "bench", std::vector<testing::TreeSpec>{{kDomain, 200, leaves}});
    if (!served->serve()) return;
    url = (*served)[0].url;
    for (const auto& [name, text] : (*served)[0].txt) names.push_back(name);
    ready = names.size() == kLeaves + 11;
  }
};

ServedList& served() {
  static ServedList list;
  return list;
}

Future<std::string> firstTxt(Rc<DnsResolver> dns, std::string name) {
  auto texts = co_await dns->resolveTxt(std::move(name));
  co_return texts.empty() ? std::string() : texts.front();
}

Rc<DnsResolver> newResolver() {
  return makeRc<DnsResolver>(std::vector<TransportAddress>{initTAddress(kAddress, 53)},
                             newRng().value());
}

void BM_RetrieveDynamicBootstrapNodes(benchmark::State& state) {
  auto& list = served();
  if (!list.ready) return state.SkipWithError("node, make_tree.mjs's packages or dnsmasq missing");
  auto rng = newRng().value();
  for (auto _ : state) {
    auto got = waitFor(retrieveDynamicBootstrapNodes(list.url, {parseIpAddress(kAddress)}, rng));
    if (got.isErr() || got.value().size() != kLeaves) return state.SkipWithError("short read");
  }
}
BENCHMARK(BM_RetrieveDynamicBootstrapNodes)->Unit(benchmark::kMillisecond);

void BM_SyncTree(benchmark::State& state) {
  auto& list = served();
  if (!list.ready) return state.SkipWithError("node, make_tree.mjs's packages or dnsmasq missing");
  auto dns = newResolver();
  Resolver resolver = [dns](std::string name) { return firstTxt(dns, std::move(name)); };
  auto link = parseLinkEntry(list.url).value();
  for (auto _ : state) {
    auto tree = waitFor(syncTree(resolver, link));
    if (tree.isErr() || getNodes(tree.value()).size() != kLeaves)
      return state.SkipWithError("short read");
  }
}
BENCHMARK(BM_SyncTree)->Unit(benchmark::kMillisecond);

void BM_TxtLookups(benchmark::State& state) {
  auto& list = served();
  if (!list.ready) return state.SkipWithError("node, make_tree.mjs's packages or dnsmasq missing");
  auto dns = newResolver();
  for (auto _ : state)
    for (const auto& name : list.names) benchmark::DoNotOptimize(waitFor(firstTxt(dns, name)));
}
BENCHMARK(BM_TxtLookups)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return bench::runAndPrintRatios(argc, argv,
                                  {{"BM_RetrieveDynamicBootstrapNodes", "BM_SyncTree", "<= 1.1x"},
                                   {"BM_SyncTree", "BM_TxtLookups", "(printed)"}});
}
