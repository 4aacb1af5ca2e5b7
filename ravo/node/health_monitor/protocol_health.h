// `ProtocolHealth` and `HealthReport`: what the health monitor says of one
// protocol and of the whole node. A record starts NOT_MOUNTED and moves by its
// four transitions, each of which changes it in place and returns a copy, so
// that a check can end with `return record.ready();`. Only `notReady` carries
// a description; every other transition drops it.
//
// Two outer forms: the text form (`toString`), which log properties carry,
// writes the description as an optional value with its bytes escaped; the
// JSON form names the record's member after the protocol's display name
// ({"Relay":"NOT_READY","desc":"No connected peers"}), as the REST health
// endpoint and dashboards read it.
//
// Plain values, copied, never shared; usable from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "foundation/fields.h"
#include "foundation/json_serialization/writer.h"
#include "foundation/results.h"
#include "ravo/node/health_monitor/health_status.h"

namespace ravo {

struct ProtocolHealth {
  std::string protocol;  // the display name, never changed after `init`
  HealthStatus health = HealthStatus::NOT_MOUNTED;
  Opt<std::string> desc;

  static ProtocolHealth init(std::string protocol);
  ProtocolHealth notMounted();
  ProtocolHealth notReady(std::string description);
  ProtocolHealth ready();
  ProtocolHealth synchronizing();
};

// protocol: Relay, health: NOT_READY, description: some("No connected peers"),
// or "none(string)" without a description.
std::string toString(const ProtocolHealth& p);

struct HealthReport {
  HealthStatus nodeHealth = HealthStatus::INITIALIZING;
  std::vector<ProtocolHealth> protocolsHealth;
};
RAVO_FIELDS(HealthReport, nodeHealth, protocolsHealth)

// `name` as a JSON member name: escaped as a JSON string is, without quotes.
std::string jsonMemberName(std::string_view name);

template <class Flavor>
void writeJsonValue(BasicJsonWriter<Flavor>& w, const ProtocolHealth& p) {
  w.beginObject();
  w.writeName(jsonMemberName(p.protocol));
  w.writeValue(p.health);
  if (p.desc.isOk()) {
    w.writeName("desc");
    w.writeValue(p.desc.value());
  }
  w.endObject();
}

}  // namespace ravo
