// DNS node-list discovery over dnsmasq: `retrieveDynamicBootstrapNodes` of an
// 80-leaf list (eight branches of ten) beside `syncTree` of the same list
// through the same kind of resolver, and the bare TXT lookups of all its names.
// The list is written by tests/interop/dnsdisc/make_tree.mjs; the benchmarks
// skip when node, its packages or dnsmasq are missing. dnsmasq listens on port
// 53, where the glue asks, of a loopback address of the process's own.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/ratio_reporter.h"
#include "foundation/quillspire/log.h"
#include "libp2p/nameresolving/dnsresolver.h"
#include "ravo/discovery/ravo_dnsdisc.h"
#include "tests/dnsmasq_support.h"

namespace {

using namespace ravo;

const std::string kAddress = testing::processAddress(133);
constexpr const char* kDomain = "nodes.bench";
constexpr int kLeaves = 80;

void devNullWriter(LogLevel, std::string_view line) {
  static FILE* sink = std::fopen("/dev/null", "w");
  std::fwrite(line.data(), 1, line.size(), sink);
}

std::string hexKey(int seed) {
  char byte[3];
  std::snprintf(byte, sizeof byte, "%02x", seed);
  std::string out;
  for (int i = 0; i < 32; ++i) out += byte;
  return out;
}

// The list, its names and dnsmasq serving it; made once, on first use.
struct ServedList {
  std::string url;
  std::vector<std::string> names;
  std::unique_ptr<testing::Dnsmasq> dns;
  bool ready = false;

  ServedList() {
    setLogLevel(LogLevel::INFO);
    defaultQuillspireStreamOutputs[0].writer.store(devNullWriter);
    namespace fs = std::filesystem;
    const fs::path script =
        fs::path(__FILE__).parent_path().parent_path() / "tests/interop/dnsdisc/make_tree.mjs";
    const std::string scratch =
        (fs::temp_directory_path() / "dnsdisc_bench_").string() + std::to_string(getpid());
    const std::string request = scratch + ".json", conf = scratch + ".conf";
    std::string leaves;
    for (int i = 0; i < kLeaves; ++i)
      leaves += std::string(i ? "," : "") + "{\"privateKey\":\"" + hexKey(i + 1) +
                "\",\"ip\":\"127.0.0.1\",\"tcp\":" + std::to_string(60000 + i) + ",\"udp\":9000}";
    std::ofstream(request) << "[{\"privateKey\":\"" << hexKey(200) << "\",\"domain\":\"" << kDomain
                           << "\",\"seq\":1,\"conf\":\"" << conf << "\",\"leaves\":[" << leaves
                           << "]}]";
    FILE* p = popen(("node " + script.string() + " < " + request).c_str(), "r");
    std::string out;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    std::remove(request.c_str());
    if (pclose(p) != 0) return;
    // The answer's first field is the URL; the configuration lists the names.
    const std::string key = "\"url\":\"";
    auto at = out.find(key) + key.size();
    url = out.substr(at, out.find('"', at) - at);
    std::ifstream lines(conf);
    for (std::string line; std::getline(lines, line);)
      names.push_back(line.substr(11, line.find(',') - 11));  // after "txt-record="
    dns = std::make_unique<testing::Dnsmasq>(
        std::vector<std::string>{kAddress}, std::vector<std::string>{"-C", conf, "--local=/bench/"},
        53);
    std::remove(conf.c_str());
    ready = dns->running() && names.size() == kLeaves + 11;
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
