/*
 * Puts the key file and the graph file into read-only data through the assembler and hands each
 * out as a span between its begin and end labels. Nothing is copied, so the spans stay valid as
 * long as the library is loaded.
 */
#include "rln/src/circuit/embedded.h"

#ifndef RAVO_RLN_RESOURCES
#error "RAVO_RLN_RESOURCES names the directory of the embedded key and graph"
#endif

// Hidden symbols: the bytes are the library's own, and no other object may
// bind to them.
#define RAVO_EMBED(name, file)                                        \
  asm(".section .rodata\n"                                            \
      ".balign 64\n"                                                  \
      ".global " #name "_begin\n.hidden " #name "_begin\n"           \
      ".global " #name "_end\n.hidden " #name "_end\n" #name "_begin:\n" \
      ".incbin \"" RAVO_RLN_RESOURCES "/" file "\"\n" #name "_end:\n"   \
      ".previous\n")

RAVO_EMBED(ravo_rln_proving_key, "rln_key.bin");
RAVO_EMBED(ravo_rln_witness_graph, "graph.bin");

// C linkage keeps these names equal to the assembler labels, and the array type makes each name
// stand for its address.
extern "C" const uint8_t ravo_rln_proving_key_begin[], ravo_rln_proving_key_end[];
extern "C" const uint8_t ravo_rln_witness_graph_begin[], ravo_rln_witness_graph_end[];

namespace ravo::rln {

std::span<const uint8_t> embeddedProvingKey() {
  return {ravo_rln_proving_key_begin, ravo_rln_proving_key_end};
}

std::span<const uint8_t> embeddedWitnessGraph() {
  return {ravo_rln_witness_graph_begin, ravo_rln_witness_graph_end};
}

}  // namespace ravo::rln
