// The application object's way up against the node set-up inside it: one
// iteration builds a `Ravo` from a relay node's configuration on 127.0.0.1
// (port 0, NAT "none", no persistence) and starts it, beside `setupNode`
// alone with the same configuration and environment. The difference is what
// the application adds around the node: validation, the configuration log,
// the callbacks and switch services, the switch's listening start, the peer
// manager and the running update of the record and announced addresses.
// Each node is stopped and released outside the timing. Log records are off
// (level Fatal, which nothing here reaches).
#include <benchmark/benchmark.h>

#include "bench/ratio_reporter.h"
#include "dravent/asyncfutures.h"
#include "ravo/common/logging.h"
#include "ravo/factory/conf_builder/conf_builder.h"
#include "ravo/factory/ravo.h"

namespace ravo {
namespace {

// A relay node's configuration, fresh for each node: the start writes the bound
// port back into it.
RavoConfRef relayConf(HmacDrbgContext& rng) {
  RavoConfRef c = RavoConfBuilder::init().build(rng).value();
  c->relay = true;
  c->endpointConf.p2pListenAddress = parseIpAddress("127.0.0.1");
  c->endpointConf.p2pTcpPort = 0;
  c->endpointConf.natStrategy = "none";
  c->dnsAddrsNameServers = {parseIpAddress("127.0.0.1")};
  c->logLevel = LogLevel::FATAL;
  return c;
}

// Relay delivers to a host handler, as in a host that listens for messages.
Rc<AppCallbacks> hostCallbacks() {
  auto cb = makeRc<AppCallbacks>();
  cb->relayHandler = [](PubsubTopic, RavoMessage) -> Future<void> { co_return; };
  return cb;
}

void BM_NewAndStartRavo(benchmark::State& state) {
  auto rng = newRng().value();
  for (auto _ : state) {
    state.PauseTiming();
    auto conf = relayConf(*rng);
    state.ResumeTiming();
    auto made = waitFor(Ravo::create(conf, hostCallbacks()));
    if (made.isErr()) {
      state.SkipWithError(made.error().c_str());
      break;
    }
    auto started = waitFor(startRavo(made.value()));
    state.PauseTiming();
    if (started.isErr()) state.SkipWithError(started.error().c_str());
    waitFor(stop(made.value()));
    waitFor(close(made.value()));
    state.ResumeTiming();
    if (started.isErr()) break;
  }
}
BENCHMARK(BM_NewAndStartRavo)->Unit(benchmark::kMicrosecond);

void BM_SetupNode(benchmark::State& state) {
  const AppEnv env = defaultAppEnv();
  setupLog(LogLevel::FATAL, LogFormat::TEXT);
  auto rng = newRng().value();
  for (auto _ : state) {
    state.PauseTiming();
    auto conf = relayConf(*rng);
    state.ResumeTiming();
    auto made = waitFor(setupNode(conf, rng, nullptr, env.node));
    if (made.isErr()) {
      state.SkipWithError(made.error().c_str());
      break;
    }
    state.PauseTiming();
    waitFor(releaseNode(made.value()));
    state.ResumeTiming();
  }
}
BENCHMARK(BM_SetupNode)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace ravo

int main(int argc, char** argv) {
  return bench::runAndPrintRatios(argc, argv,
                                  {{"BM_NewAndStartRavo", "BM_SetupNode", "none, printed"}});
}
