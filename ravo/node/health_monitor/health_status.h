// `HealthStatus`: the one small vocabulary in which the node states its own
// condition and that of each protocol it may run. The node's overall status
// takes INITIALIZING, READY and SHUTTING_DOWN as the application sets them;
// protocol records take SYNCHRONIZING, READY, NOT_READY and NOT_MOUNTED. The
// numbers are fixed, and the names are the text form in logs and JSON, which
// dashboards read.
//
// A plain value; usable from any thread.
#pragma once

#include <cstdint>

#include "foundation/enums.h"

namespace ravo {

enum class HealthStatus : uint8_t {
  INITIALIZING = 0,
  SYNCHRONIZING = 1,
  READY = 2,
  NOT_READY = 3,
  NOT_MOUNTED = 4,
  SHUTTING_DOWN = 5,
};
RAVO_ENUM_NAMES(HealthStatus, INITIALIZING, SYNCHRONIZING, READY, NOT_READY, NOT_MOUNTED,
                SHUTTING_DOWN)

}  // namespace ravo
