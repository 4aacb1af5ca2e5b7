// The node's metrics start-up: the metrics endpoint on the configured address
// and port (plus the node's port shift), and, when asked, the metrics log:
// every 600 s seven Info lines that sum up the node's connections, messages,
// service peers and errors, then the RLN relay's own lines.
//
// What `startMetricsServerAndLogging` returns owns both: the endpoint's handle
// and the log's task. Its `stop` cancels and awaits the log and closes the
// endpoint, which ends its thread and frees its port; each start makes a new
// one, so a start after a stop runs one log, not two.
//
// Belongs to the node's loop. The log reads the process-wide registry, which
// other threads write too, through `parseCollectorIntoF64`, under each
// collector's lock.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "dravent/apps/metrics/metrics_server.h"
#include "ravo/factory/ports/services.h"
#include "ravo/factory/ravo_conf.h"

namespace ravo {

inline constexpr Duration MetricsLogInterval = seconds(600);

// The log's wait between runs; a test gives a clock of its own.
using MetricsLogSleep = std::function<Future<void, CancelOnly>(Duration)>;

// Writes the RLN relay's metrics lines (ravo/ravo_rln_relay/protocol_metrics).
using RlnMetricsLogger = std::function<void()>;
RlnMetricsLogger getRlnMetricsLogger();

// What a run carries on to the next: the totals the fresh counts are
// measured from, 0 at the start.
struct MetricsLogState {
  double cumulativeErrors = 0;
  double cumulativeConns = 0;
  RlnMetricsLogger logRlnMetrics;
};

// One run: the seven lines (and the RLN lines). The two fresh counts are
// decimal texts ("3.0"), the five totals floating-point numbers.
void logMetrics(MetricsLogState& state);
// The log: a first run 600 s after it starts, then a run 600 s after the end
// of each; ends only when cancelled.
Future<void, Raises<>> startMetricsLog(MetricsLogSleep sleep);

// The endpoint's port: `httpPort` plus the shift, on 16 bits.
uint16_t metricsServerPort(const MetricsServerConf& conf, uint16_t portsShift);

// A started endpoint, or "metrics HTTP server start failed: " and why; a
// handle whose start failed is closed.
Future<Result<MetricsHttpServerRef, std::string>> startMetricsServer(IpAddress serverIp,
                                                                     uint16_t serverPort);

// The endpoint and the log, owned together.
class RavoMetricsServer : public MetricsServerPort {
 public:
  MetricsHttpServerRef server;
  Future<void, Raises<>> log;  // empty without logging
  Future<void> stop() override;
};

// The application's `startMetricsServerAndLogging`. A failed start is
// "Starting metrics server failed: " and the reason, and starts no log; the
// node's start fails with it (nothing goes on "in the current state").
Future<Result<Rc<MetricsServerPort>, std::string>> startMetricsServerAndLogging(
    MetricsServerConf conf, uint16_t portsShift, MetricsLogSleep sleep = sleepAsync);

}  // namespace ravo
