// GET "/health": the node health monitor's report, fresh for every request,
// within 5 seconds. Installed by stage one of REST start-up, before the node
// exists, so it answers from the moment the server listens.
//
// Runs on the node's loop; the route keeps the monitor alive.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "ravo/factory/ports/services.h"
#include "vantor/route.h"

namespace ravo {

inline constexpr Duration HealthReportTimeout = seconds(5);

using HealthReportEncoder =
    std::function<Result<std::vector<uint8_t>, std::string>(const HealthReport&)>;

// The answer to a finished report operation (`inTime` false: it was cancelled
// at the time limit): 200 with its JSON, 500 "Health check timed out", 503
// "Health check failed", 500 "Failed to serialize health report" when the
// encoder fails, 500 "exception reading state: " and the message when an
// error is raised meanwhile.
RestApiResponse healthAnswer(const Future<HealthReport>& report, bool inTime,
                             const HealthReportEncoder& encode);

void installHealthApiHandler(RestRouter& router, Rc<HealthMonitorPort> monitor);

}  // namespace ravo
