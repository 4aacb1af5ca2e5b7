// The road from options to a validated configuration, as every node creation
// takes it: the defaults record, the host's values written over it, the
// mapping onto the builder and `build`, for an empty and for a full
// configuration, beside the secp256k1 key generation that the road contains
// (no node key is configured). Goals: the empty road within 3x of the key
// generation; the full road without mix within 6x, for the hundred options'
// defaults, the thirty texts it parses (addresses, lists, limits) and the
// builder's checks on top of the key; the full road within 20x, since its mix
// key costs an X25519 public key, alone 11x the key generation. The
// validation checks the node key's secret without deriving its public key, and
// the road draws from its thread's generator, seeded once; the key pair
// (secret and public key) is measured too, as the reference of earlier roads.
// Log records are built only for a sink that takes them, and none is
// installed here, as in a node that logs nothing.
#include <benchmark/benchmark.h>

#include <string>
#include <utility>
#include <vector>

#include "libp2p/crypto/crypto.h"
#include "ratio_reporter.h"
#include "tools/pendrasil/loader.h"
#include "tools/pendrasil/to_ravo_conf.h"

namespace {

using namespace ravo;

// A node with every feature that builds without outside services, a fixed
// mix key and no node key.
const std::vector<std::pair<std::string, std::string>> kFull = {
    {"clusterId", "16"},
    {"numShardsInNetwork", "8"},
    {"shards", "[0, 1, 2, 3]"},
    {"contentTopics", "[\"/app/1/chat/proto\"]"},
    {"maxMessageSize", "1024KiB"},
    {"listenAddress", "127.0.0.1"},
    {"extMultiAddrs", "[\"/ip4/127.0.0.1/tcp/60000\", \"/dns4/node.example.org/tcp/443/wss\"]"},
    {"staticnodes", "[\"/ip4/127.0.0.1/tcp/60001\"]"},
    {"dnsAddrsNameServers", "[\"127.0.0.53\"]"},
    {"storenode", "/ip4/127.0.0.1/tcp/60002"},
    {"store", "true"},
    {"storeSync", "true"},
    {"storeMessageDbUrl", "sqlite://store.sqlite3"},
    {"filter", "true"},
    {"lightpush", "true"},
    {"metricsServer", "true"},
    {"restAllowOrigin", "[\"localhost:*\"]"},
    {"rlnRelay", "true"},
    {"rlnRelayChainId", "59141"},
    {"rlnRelayEthContractAddress", "0x0000000000000000000000000000000000000001"},
    {"rlnRelayDynamic", "true"},
    {"rlnRelayCredPath", "/keystore.json"},
    {"rlnRelayCredPassword", "password"},
    {"discv5Discovery", "true"},
    {"discv5BootstrapNodes", "[\"enr:a\", \"enr:b\"]"},
    {"dnsDiscoveryUrl", "enrtree://KEY@nodes.example.org"},
    {"mix", "true"},
    {"mixkey", "f0e1d2c3b4a5968778695a4b3c2d1e0f00112233445566778899aabbccddeeff"},
    {"websocketSupport", "true"},
    {"rateLimits", "[\"store:100/1s\", \"lightpush:5/1m\", \"px:10/1h\"]"},
};

void road(benchmark::State& state, const std::vector<std::pair<std::string, std::string>>& values) {
  for (auto _ : state) {
    auto conf = defaultRavoNodeConf();
    for (const auto& [field, text] : values) findConfField(field)->setFromText(conf.value(), text);
    auto built = toRavoConf(conf.value());
    if (built.isErr()) state.SkipWithError(built.error().c_str());
    benchmark::DoNotOptimize(built);
  }
}

void BM_EmptyConfigurationRoad(benchmark::State& state) {
  road(state, {});
}
BENCHMARK(BM_EmptyConfigurationRoad);

void BM_FullConfigurationRoad(benchmark::State& state) {
  road(state, kFull);
}
BENCHMARK(BM_FullConfigurationRoad);

void BM_FullConfigurationRoadWithoutMix(benchmark::State& state) {
  auto values = kFull;
  values.push_back({"mix", "false"});
  road(state, values);
}
BENCHMARK(BM_FullConfigurationRoadWithoutMix);

void BM_Secp256k1KeyGeneration(benchmark::State& state) {
  auto rng = newRng().value();
  for (auto _ : state) {
    auto key = PrivateKey::random(PKScheme::Secp256k1, *rng);
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(BM_Secp256k1KeyGeneration);

void BM_Secp256k1KeyPair(benchmark::State& state) {
  auto rng = newRng().value();
  for (auto _ : state) {
    auto key = PrivateKey::random(PKScheme::Secp256k1, *rng);
    auto pub = getPublicKey(key.value());
    benchmark::DoNotOptimize(pub);
  }
}
BENCHMARK(BM_Secp256k1KeyPair);

}  // namespace

int main(int argc, char** argv) {
  return bench::runAndPrintRatios(
      argc, argv,
      {{"BM_EmptyConfigurationRoad", "BM_Secp256k1KeyGeneration", "within 3x"},
       {"BM_FullConfigurationRoad", "BM_Secp256k1KeyGeneration",
        "within 20x: the mix key's X25519 public key is 11x"},
       {"BM_FullConfigurationRoadWithoutMix", "BM_Secp256k1KeyGeneration",
        "within 6x: the defaults and thirty parsed texts"},
       {"BM_EmptyConfigurationRoad", "BM_Secp256k1KeyPair", "within 3x"},
       {"BM_FullConfigurationRoad", "BM_Secp256k1KeyPair", "within 3x"},
       {"BM_FullConfigurationRoadWithoutMix", "BM_Secp256k1KeyPair", "within 3x"}});
}
