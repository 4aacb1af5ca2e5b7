/*
 * Serves the health route by starting a report on the monitor, waiting for it up to the limit and
 * turning the outcome into an answer. The waiting is kept in `healthHandler` and the choice of
 * status in `healthAnswer`, which does not suspend.
 */
#include "ravo/ravo_api/rest/health/handlers.h"

#include "foundation/quillspire/log.h"
#include "ravo/ravo_api/rest/responses.h"

namespace ravo {

RAVO_LOG_TOPICS("ravo node rest health_api");

// The order of the tests matters: an operation cancelled at the limit is not completed either, so
// without the first test a timeout would be answered 503 instead of 500. The read and the encoding
// both lie inside the try, so an error raised by either becomes a 500 answer.
RestApiResponse healthAnswer(const Future<HealthReport>& report, bool inTime,
                             const HealthReportEncoder& encode) {
  if (!inTime) return rest::textResponse("Health check timed out", HttpCode::Http500);
  try {
    if (!report.completed()) return rest::textResponse("Health check failed", HttpCode::Http503);
    auto bytes = encode(report.read());
    if (bytes.isErr()) {
      RAVO_DEBUG("An error ocurred while building the json healthReport response",
                 (error, bytes.error()));
      return rest::textResponse("Failed to serialize health report", HttpCode::Http500);
    }
    return RestApiResponse::response(std::move(bytes.value()), HttpCode::Http200,
                                     JsonMediaType);
  } catch (const CatchableError& e) {
    return rest::textResponse("exception reading state: " + e.msg(), HttpCode::Http500);
  }
}

namespace {

Future<RestApiResponse> healthHandler(Rc<HealthMonitorPort> monitor) {
  // A build without the monitor has no report to give.
  if (!monitor) co_return rest::textResponse("Health check failed", HttpCode::Http503);
  // Kept in a local because `healthAnswer` still reads the future after the wait has ended.
  auto report = monitor->getNodeHealthReport();
  const bool inTime = co_await withTimeout(report, HealthReportTimeout);
  co_return healthAnswer(report, inTime, [](const HealthReport& r) {
    return encodeIntoJsonBytes(r);
  });
}

}  // namespace

void installHealthApiHandler(RestRouter& router, Rc<HealthMonitorPort> monitor) {
  addRoute(router, HttpMethod::MethodGet, "/health", {}, {},
           [monitor](HttpRequestRef, HttpTable, HttpTable, Opt<ContentBody>) {
             return healthHandler(monitor);
           });
}

}  // namespace ravo
