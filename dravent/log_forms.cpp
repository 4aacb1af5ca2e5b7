/*
 * Gives both time types the same one-member shape, so the JSON value alone does not tell them
 * apart.
 */
#include "dravent/log_forms.h"

namespace ravo {

void logJson(LogJsonWriter& w, Duration d) {
  w.beginObject();
  w.writeMember("value", d.nanos());
  w.endObject();
}

void logJson(LogJsonWriter& w, Moment m) {
  w.beginObject();
  w.writeMember("value", m.nanos());
  w.endObject();
}

}  // namespace ravo
