// `metricSample`: what a test reads of a collector, one sample at a time. The
// tests' own loop or thread reads; the collector must stay alive for the call.
// `parsedByPrometheusClient`: an exposition text as the Python Prometheus
// client reads it, the independent reader of the text format.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/metrics.h"

namespace ravo::testing {

// The sample of `c` under exactly the label values `labels` (a counter's
// "_total", a gauge's own), never a "_created" one; with `suffix`, only a
// sample whose name ends with it. 0 when there is none.
inline double metricSample(Collector& c, const std::vector<std::string>& labels,
                           std::string_view suffix = {}) {
  double out = 0;
  c.collect([&](std::string_view name, std::span<const std::string>,
                std::span<const std::string> values, double value, Timestamp) {
    if (name.ends_with("_created")) return;
    if (!suffix.empty() && !name.ends_with(suffix)) return;
    if (std::equal(values.begin(), values.end(), labels.begin(), labels.end())) out = value;
  });
  return out;
}

// The sample under the one label value `label`, or without labels.
inline double metricSample(Collector& c, std::string_view label = {}) {
  return label.empty() ? metricSample(c, std::vector<std::string>{})
                       : metricSample(c, std::vector<std::string>{std::string(label)});
}

// Runs the Python Prometheus client's text parser over `text` and returns what it read:
// "help <family> <type> <json doc>" per typed family and "<name> <json labels> <value>
// <timestamp ms or None>" per sample.
inline std::string parsedByPrometheusClient(const std::string& text) {
  static const char* kScript = R"(
import json, sys
from prometheus_client.parser import text_string_to_metric_families
for fam in text_string_to_metric_families(sys.stdin.read()):
    if fam.type != "unknown":
        print("help", fam.name, fam.type, json.dumps(fam.documentation))
    for s in fam.samples:
        ts = "None" if s.timestamp is None else str(round(float(s.timestamp) * 1000))
        print(s.name, json.dumps(s.labels, sort_keys=True), repr(s.value), ts)
)";
  char dir[] = "/tmp/ravo_prom_XXXXXX";
  if (mkdtemp(dir) == nullptr) return "mkdtemp failed";
  std::string base = dir;
  std::ofstream(base + "/parse.py") << kScript;
  std::ofstream(base + "/metrics.txt") << text;
  std::string cmd = "/usr/bin/python3 " + base + "/parse.py < " + base + "/metrics.txt 2>&1";
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    if (pclose(p) != 0) out += "[python failed]";
  }
  std::remove((base + "/parse.py").c_str());
  std::remove((base + "/metrics.txt").c_str());
  rmdir(dir);
  return out;
}

}  // namespace ravo::testing
