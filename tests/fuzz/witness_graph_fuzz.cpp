// Witness-graph bytes come from whoever calls new_with_params: whatever they
// hold, the reader ends with a graph or an error, sizes nothing by announced
// counts, reads back what it wrote, and the witness calculation over what it
// read ends with a witness or an error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "rln/src/circuit/graph_file.h"
#include "rln/src/circuit/witness_calculator.h"

using namespace ravo;
using namespace ravo::rln;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto g = read_witness_graph(std::span(data, size));
  if (g.isErr()) return 0;
  // Every node and signal took at least one byte.
  if (g.value().nodes.size() > size || g.value().witness_signals.size() > size) std::abort();
  auto written = write_witness_graph(g.value());
  if (written.isErr()) std::abort();  // a read graph holds no plain constant
  auto again = read_witness_graph(written.value());
  if (again.isErr() || !(again.value() == g.value())) std::abort();
  auto witness = calc_witness(NamedInputs{}, g.value());
  if (witness.isOk() && witness.value().size() != g.value().witness_signals.size()) std::abort();
  return 0;
}
