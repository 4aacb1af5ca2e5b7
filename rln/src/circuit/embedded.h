// The circuit's parameters carried in the library's read-only data: our RLN
// circuit's proving key (the prover's uncompressed layout) and its witness
// graph, assembled in from rln/resources at build time. Nothing is read from
// disk at run time.
//
// These are development parameters: the key comes from a setup that one party
// ran alone, so whoever ran it could forge proofs. A key from a proper
// ceremony goes in through `new_with_params`.
//
// Constant data of the process; any thread may read it.
#pragma once

#include <cstdint>
#include <span>

namespace ravo::rln {

std::span<const uint8_t> embeddedProvingKey();
std::span<const uint8_t> embeddedWitnessGraph();

}  // namespace ravo::rln
