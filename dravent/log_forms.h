// How the runtime's time values appear in log records. The text sink uses their
// text forms (`toString`, dravent/timer.h: 1s500ms; a zero duration is an empty
// value); the JSON sink writes each as the object of its one field, {"value":…}
// with the signed nanosecond count. Include this wherever a `Duration` or a
// `Moment` is logged. Stateless.
#pragma once

#include "dravent/timer.h"
#include "foundation/quillspire/output.h"

namespace ravo {

void logJson(LogJsonWriter& w, Duration d);
void logJson(LogJsonWriter& w, Moment m);

}  // namespace ravo
