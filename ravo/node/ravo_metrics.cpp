/*
 * Brings up the metrics endpoint and runs the periodic summary of the process-wide collectors. A
 * start runs from the combined entry point through creating and starting the server, and only then
 * to the log loop; a failure comes back as text, with each layer putting its own prefix in front.
 * The loop keeps its running totals in its own coroutine frame and lends them to each summary, so
 * a new loop counts from zero again.
 */
#include "ravo/node/ravo_metrics.h"

#include "dravent/asyncfutures.h"
#include "foundation/quillspire/log.h"
#include "ravo/common/utils/collector.h"
#include "ravo/node/peer_manager/metrics.h"
#include "ravo/node/ravo_node.h"

namespace ravo {

RAVO_LOG_TOPICS("ravo node metrics");

void logMetrics(MetricsLogState& state) {
  const double errors = parseCollectorIntoF64(ravoNodeErrors());
  // Collector totals are cumulative, so each run logs the difference from the last one: totals of
  // 3 and then 5 give "3.0" and then "2.0".
  const double freshErrors = errors - state.cumulativeErrors;
  state.cumulativeErrors = errors;
  const double conns = parseCollectorIntoF64(nodeConnsInitiated());
  const double freshConns = conns - state.cumulativeConns;
  state.cumulativeConns = conns;
  const double messages = parseCollectorIntoF64(ravoNodeMessages());
  const double storePeers = parseCollectorIntoF64(ravoStorePeers());
  const double pxPeers = parseCollectorIntoF64(ravoPxPeers());
  const double lightpushPeers = parseCollectorIntoF64(ravoLightpushPeers());
  const double filterPeers = parseCollectorIntoF64(ravoFilterPeers());

  RAVO_INFO("Total connections initiated", (count, floatText(freshConns)));
  RAVO_INFO("Total messages", (count, messages));
  RAVO_INFO("Total store peers", (count, storePeers));
  RAVO_INFO("Total peer exchange peers", (count, pxPeers));
  RAVO_INFO("Total lightpush peers", (count, lightpushPeers));
  RAVO_INFO("Total filter peers", (count, filterPeers));
  RAVO_INFO("Total errors", (count, floatText(freshErrors)));
  // An empty `std::function` throws when called, hence the test.
  if (state.logRlnMetrics) state.logRlnMetrics();
}

Future<void, Raises<>> startMetricsLog(MetricsLogSleep sleep) {
  MetricsLogState state;
  state.logRlnMetrics = getRlnMetricsLogger();
  for (;;) {
    auto pause = sleep(MetricsLogInterval);
    // The outcome is read from the finished future, so a cancelled or failed sleep ends the loop
    // without a last summary.
    co_await awaitFinished(pause);
    if (!pause.completed()) co_return;
    logMetrics(state);
  }
}

uint16_t metricsServerPort(const MetricsServerConf& conf, uint16_t portsShift) {
  // The cast keeps the sum modulo 65536: 65000 with a shift of 1000 gives 464.
  return static_cast<uint16_t>(conf.httpPort + portsShift);
}

Future<Result<MetricsHttpServerRef, std::string>> startMetricsServer(IpAddress serverIp,
                                                                     uint16_t serverPort) {
  const std::string ip = toString(serverIp);
  const std::string port = std::to_string(serverPort);
  RAVO_INFO("Starting metrics HTTP server", (serverIp, ip), (serverPort, port));
  auto made = MetricsHttpServer::create(ip, serverPort);
  if (made.isErr()) co_return err("metrics HTTP server start failed: " + made.error());
  MetricsHttpServerRef server = made.value();
  auto starting = start(server);
  co_await awaitFinished(starting);
  if (!starting.completed()) {
    // Nothing may be left of a server that never started: not its thread,
    // not its port.
    co_await close(server);
    // A cancelled start also becomes an error text here.
    const std::string why =
        starting.cancelled() ? CancelledError().msg() : errorMsg(starting.error());
    co_return err("metrics HTTP server start failed: " + why);
  }
  RAVO_INFO("Metrics HTTP server started", (serverIp, ip), (serverPort, port));
  co_return ok(server);
}

Future<void> RavoMetricsServer::stop() {
  // Keeps the object alive across the suspensions below, even if the caller drops its reference
  // meanwhile.
  Rc<RavoMetricsServer> self(this);
  if (log) co_await cancelAndWait(log);
  if (server) co_await close(server);
}

Future<Result<Rc<MetricsServerPort>, std::string>> startMetricsServerAndLogging(
    MetricsServerConf conf, uint16_t portsShift, MetricsLogSleep sleep) {
  auto started = co_await startMetricsServer(conf.httpAddress, metricsServerPort(conf, portsShift));
  if (started.isErr())
    co_return err("Starting metrics server failed: " + started.error());
  auto port = makeRc<RavoMetricsServer>();
  port->server = started.value();
  // Started after the endpoint is up, so the error return above leaves no task to cancel.
  if (conf.logging) port->log = startMetricsLog(std::move(sleep));
  co_return ok(Rc<MetricsServerPort>(port));
}

}  // namespace ravo
