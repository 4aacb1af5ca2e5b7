// The option loader beside the setters it runs: the defaults load that every
// node creation makes (an empty command line, no environment variable), and a
// load of 20 command-line options, each against the same work done by calling
// the setters directly. The loader's own part is tokenizing, looking the
// names up, the environment lookups and the counters; goal: within 3x of the
// setters alone (it is not a hot path).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "ratio_reporter.h"
#include "tools/pendrasil/loader.h"

namespace {

using namespace ravo;

const std::vector<std::pair<std::string, std::string>> kTwenty = {
    {"tcp-port", "1234"},
    {"log-level", "debug"},
    {"cluster-id", "16"},
    {"relay", "true"},
    {"store", "true"},
    {"filter", "true"},
    {"lightpush", "true"},
    {"max-connections", "150"},
    {"nat", "none"},
    {"staticnode", "/ip4/127.0.0.1/tcp/60001"},
    {"shard", "0"},
    {"shard", "1"},
    {"content-topic", "/app/1/chat/proto"},
    {"listen-address", "127.0.0.1"},
    {"rest-port", "8646"},
    {"dns-addrs-name-server", "127.0.0.53"},
    {"peer-exchange", "false"},
    {"discv5-udp-port", "9001"},
    {"agent-string", "bench"},
    {"max-msg-size", "1024KiB"},
};

pendrasil::LoaderIo quietIo() {
  pendrasil::LoaderIo io;
  io.getEnv = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  return io;
}

void load(benchmark::State& state, std::vector<std::string> words) {
  pendrasil::LoaderIo io = quietIo();
  pendrasil::LoadSettings settings;
  settings.cmdLine = std::move(words);
  settings.envVarsPrefix = "bench";
  for (auto _ : state) {
    SecondarySources sources;
    RavoNodeConf conf = loadImpl(settings, io, sources);
    benchmark::DoNotOptimize(conf);
  }
}

// What the loader stores, through the setters alone: the given values, then
// every other option's default.
void settersAlone(benchmark::State& state,
                  const std::vector<std::pair<std::string, std::string>>& given) {
  std::vector<std::pair<int, std::string>> byIndex;
  for (const auto& [name, value] : given)
    for (int i = 0; i < kRavoOptionCount; ++i)
      if (ravoNodeOptRows()[i].name == name) byIndex.emplace_back(i, value);
  auto setters = ravoNodeFieldSetters();
  for (auto _ : state) {
    RavoNodeConf conf;
    std::vector<bool> set(kRavoOptionCount, false);
    for (const auto& [i, value] : byIndex) {
      setters[i](conf, some(std::string_view(value)));
      set[i] = true;
    }
    for (int i = 0; i < kRavoOptionCount; ++i)
      if (!set[i] && i != 13 && ravoNodeOptInfo(i).hasDefault) setters[i](conf, none());
    benchmark::DoNotOptimize(conf);
  }
}

void BM_DefaultsLoad(benchmark::State& state) {
  load(state, {});
}
BENCHMARK(BM_DefaultsLoad);

void BM_DefaultsSettersAlone(benchmark::State& state) {
  settersAlone(state, {});
}
BENCHMARK(BM_DefaultsSettersAlone);

void BM_TwentyOptionLoad(benchmark::State& state) {
  std::vector<std::string> words;
  for (const auto& [name, value] : kTwenty) words.push_back("--" + name + "=" + value);
  load(state, words);
}
BENCHMARK(BM_TwentyOptionLoad);

void BM_TwentyOptionSettersAlone(benchmark::State& state) {
  settersAlone(state, kTwenty);
}
BENCHMARK(BM_TwentyOptionSettersAlone);

}  // namespace

int main(int argc, char** argv) {
  return bench::runAndPrintRatios(
      argc, argv,
      {{"BM_DefaultsLoad", "BM_DefaultsSettersAlone", "within 3x"},
       {"BM_TwentyOptionLoad", "BM_TwentyOptionSettersAlone", "within 3x"}});
}
