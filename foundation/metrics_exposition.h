// Prometheus text exposition (format 0.0.4) of a metrics registry: one block per
// collector in registration order (help line, type line, one line per sample, an
// empty line). The metrics endpoint's thread and the node's worker thread both render
// `defaultRegistry()`; the registry and collector locks serialise them against each
// other and against updates. The output string belongs to the caller.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "foundation/metrics.h"

namespace ravo {

// The whole exposition of one registry.
std::string toText(Registry& registry);
// Appends the blocks of all collectors of a registry.
void addText(std::string& output, Registry& registry);
// Appends one collector's block without its trailing empty line.
void addText(std::string& output, Collector& collector);
// Appends one sample line without its line feed. Missing label values (the
// combination without values of a labelled collector) are written empty.
void addText(std::string& output, std::string_view name, std::span<const std::string> labelNames,
             std::span<const std::string> labelValues, double value, Timestamp timestamp);
// Milliseconds since the Unix epoch.
int64_t toMilliseconds(Timestamp time);

}  // namespace ravo
