// proof-convert: moves proofs between the prover's 128-byte compressed form
// (with its public values as 32-byte little-endian field elements, one after
// the other, written to JSON as they are, r or more included) and snarkjs's
// proof and public-signal JSON.
//
//   proof-convert to-snarkjs PROOF.bin PUBLIC.bin PROOF.json PUBLIC.json
//   proof-convert from-snarkjs PROOF.json PUBLIC.json PROOF.bin PUBLIC.bin
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "rln/src/protocol/formats.h"
#include "tools/snarkjs_json.h"

using namespace ravo;

namespace {

std::vector<uint8_t> readFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ValueError(std::string("cannot read ") + path);
  return {std::istreambuf_iterator<char>(in), {}};
}
void writeFile(const char* path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6 || (std::strcmp(argv[1], "to-snarkjs") != 0 && std::strcmp(argv[1], "from-snarkjs") != 0)) {
    std::fprintf(stderr,
                 "usage: proof-convert to-snarkjs PROOF.bin PUBLIC.bin PROOF.json PUBLIC.json\n"
                 "       proof-convert from-snarkjs PROOF.json PUBLIC.json PROOF.bin PUBLIC.bin\n");
    return 2;
  }
  try {
    if (std::strcmp(argv[1], "to-snarkjs") == 0) {
      auto proof = rln::deserialize_proof(readFile(argv[2]));
      if (proof.isErr()) throw ValueError("proof bytes: " + proof.error().message);
      auto values = readFile(argv[3]);
      JsonNode pub = JsonNode::array();
      // Each value as its bytes say, not reduced: a value of r or more must
      // reach snarkjs as such, for it to judge.
      for (size_t at = 0; at + 32 <= values.size(); at += 32)
        pub.push(JsonNode::string(toString(UInt256::fromBytesLE(std::span<const uint8_t>(values).subspan(at, 32)))));
      writeFile(argv[4], snarkjs::proofJson(proof.value()).toJson() + "\n");
      writeFile(argv[5], pub.toJson() + "\n");
    } else {
      auto read = [](const char* path) {
        auto b = readFile(path);
        return JsonNode::parse(std::string(b.begin(), b.end()));
      };
      auto bytes = rln::serialize_proof(snarkjs::proofFromJson(read(argv[2])));
      std::string values;
      const JsonNode publics = read(argv[3]);
      for (const auto& v : publics.items()) {
        auto b = snarkjs::fr(v).toBytesLE();
        values.append(b.begin(), b.end());
      }
      writeFile(argv[4], std::string(bytes.begin(), bytes.end()));
      writeFile(argv[5], values);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "proof-convert: %s\n", e.what());
    return 1;
  }
  return 0;
}
