// rln-circuit: writes the RLN circuit's R1CS, its witness graph and the
// manifest that describes them into a directory.
//
//   rln-circuit OUTDIR [KEY]
//
// It writes rln.r1cs, graph.bin and manifest.json. The manifest lists the
// counts, the wire order, the graph's offsets and the SHA-256 of every
// artifact, the proving key KEY too when it is given (the setup makes it from
// the R1CS, then runs this again). The same bytes come out on every run.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

#include "foundation/json_serialization/json_node.h"
#include "libp2p/crypto/util.h"
#include "tools/rln-circuit/rln_circuit.h"

using namespace ravo;
using namespace ravo::rlncircuit;

namespace {

// An existing file is replaced. A failed open needs no test of its own: writing to a failed stream
// does nothing and leaves it failed, which the returned state shows.
bool writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

// Nothing is returned only when the file cannot be opened; an empty file gives an empty vector.
std::optional<std::vector<uint8_t>> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Two lower-case digits per byte, high half first and zeros kept, so 0x0a becomes "0a" and a
// SHA-256 digest is always 64 characters.
std::string hex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t x : b) {
    s += d[x >> 4];
    s += d[x & 15];
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: rln-circuit OUTDIR [KEY]\n");
    return 2;
  }
  const std::string dir = argv[1];
  const Circuit c = buildRlnCircuit();
  const auto r1cs = r1csBytes(c);
  // Both artifacts are made in memory before either is written, so a graph that cannot be
  // serialised leaves the directory untouched.
  auto graph = rln::write_witness_graph(c.graph);
  if (graph.isErr()) {
    std::fprintf(stderr, "rln-circuit: %s\n", graph.error().c_str());
    return 1;
  }
  // The R1CS goes first, and if it fails the graph is not tried. If only the graph fails, the new
  // rln.r1cs stays behind.
  if (!writeFile(dir + "/rln.r1cs", r1cs) || !writeFile(dir + "/graph.bin", graph.value())) {
    std::fprintf(stderr, "rln-circuit: cannot write into %s\n", dir.c_str());
    return 1;
  }
  const auto& g = graph.value();
  uint64_t metadataOffset = 0;
  // The last eight bytes of the graph hold the offset in little-endian order, so the loop runs
  // from the highest byte down. Ending bytes of 10 27 followed by six zeros give 0x2710, which is
  // 10000. The graph must have at least eight bytes, or the index would wrap.
  for (int i = 7; i >= 0; --i) metadataOffset = (metadataOffset << 8) | g[g.size() - 8 + static_cast<size_t>(i)];

  JsonNode m = JsonNode::object();
  m.add("parameters", JsonNode::string("development: the proving key comes from a single-party setup (one powers-"
                                       "of-tau contribution, one key contribution), so whoever ran it could forge "
                                       "proofs; replace it with a key from a proper ceremony before relying on it"));
  m.add("wires", JsonNode::unsignedInteger(c.wires));
  m.add("constraints", JsonNode::unsignedInteger(c.constraints.size()));
  m.add("public_outputs", JsonNode::unsignedInteger(c.publicOutputs));
  m.add("public_inputs", JsonNode::unsignedInteger(c.publicInputs));
  m.add("private_inputs", JsonNode::unsignedInteger(c.privateInputs));
  JsonNode order = JsonNode::array();
  // This list is written by hand and not derived from `c`, so a change to the wires in
  // `buildRlnCircuit` has to be repeated here. A number in brackets is the count of wires under
  // that name.
  for (const char* w : {"one", "y", "root", "nullifier", "x", "externalNullifier", "identitySecret",
                        "userMessageLimit", "messageId", "pathElements[20]", "identityPathIndex[20]",
                        "intermediates"})
    order.push(JsonNode::string(w));
  m.add("wire_order", std::move(order));
  JsonNode gm = JsonNode::object();
  gm.add("nodes", JsonNode::unsignedInteger(c.graph.nodes.size()));
  gm.add("witness_signals", JsonNode::unsignedInteger(c.graph.witness_signals.size()));
  gm.add("metadata_offset", JsonNode::unsignedInteger(metadataOffset));
  // The full file size, with the eight offset bytes at the end included.
  gm.add("bytes", JsonNode::unsignedInteger(g.size()));
  JsonNode inputs = JsonNode::object();
  for (const auto& [name, at] : c.graph.inputs) {
    JsonNode d = JsonNode::object();
    d.add("offset", JsonNode::unsignedInteger(at.offset));
    d.add("len", JsonNode::unsignedInteger(at.len));
    inputs.add(name, std::move(d));
  }
  // Nodes are moved into their parent, so each has to be complete by then; anything added to
  // `inputs` after this would not reach the manifest.
  gm.add("inputs", std::move(inputs));
  m.add("graph", std::move(gm));
  JsonNode sums = JsonNode::object();
  // The digests are taken from the same buffers that were written, not from files read back.
  sums.add("rln.r1cs", JsonNode::string(hex(sha256(r1cs))));
  sums.add("graph.bin", JsonNode::string(hex(sha256(g))));
  // The key is only read and hashed, not copied into the directory, and is listed as "rln_key.bin"
  // whatever its path. If it cannot be read, the run ends with the two artifacts written but no
  // new manifest.
  if (argc == 3) {
    auto key = readFile(argv[2]);
    if (!key) {
      std::fprintf(stderr, "rln-circuit: cannot read %s\n", argv[2]);
      return 1;
    }
    sums.add("rln_key.bin", JsonNode::string(hex(sha256(*key))));
  }
  m.add("sha256", std::move(sums));
  std::string text = m.toJson() + "\n";
  // The manifest is written last, once both artifacts are in place and all the digests are known.
  if (!writeFile(dir + "/manifest.json", std::vector<uint8_t>(text.begin(), text.end()))) return 1;
  std::printf("%u wires, %zu constraints, %zu graph nodes\n", c.wires, c.constraints.size(), c.graph.nodes.size());
  return 0;
}
