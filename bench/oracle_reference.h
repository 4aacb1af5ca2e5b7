// `oracleReference`: a benchmark's JavaScript reference, timed by the
// oracle's script tests/oracle/groth16_bench.mjs in a warm node child; each
// iteration takes the script's median time of one operation as its manual
// time. With `expect`, the script's result must have that JSON text, so the
// reference is seen to have worked on the same data as ours.
// Belongs to the benchmark's thread.
#pragma once

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bench/node_script.h"
#include "foundation/json_serialization/json_node.h"

namespace bench {

inline void oracleReference(benchmark::State& state, std::vector<std::string> args,
                            const std::string& expect = "") {
  if (!std::filesystem::exists(oracleDir() / "node_modules")) {
    state.SkipWithError("tests/oracle/node_modules is not installed");
    return;
  }
  for (auto _ : state) {
    std::string line = NodeScript(oracleDir() / "groth16_bench.mjs", args).readLine();
    ravo::JsonNode out;
    try {
      out = ravo::JsonNode::parse(line);
    } catch (const std::exception&) {
      state.SkipWithError(("the reference did not run: " + line).c_str());
      return;
    }
    if (!expect.empty() && (!out.find("result") || out.find("result")->toJson() != expect)) {
      state.SkipWithError("the reference's result differs from ours");
      return;
    }
    state.SetIterationTime(std::stod(out.find("seconds")->text()));
  }
}

}  // namespace bench
