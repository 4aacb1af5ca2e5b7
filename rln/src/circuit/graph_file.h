// The stored witness graph: the magic "wtns.graph.001", a 64-bit little-endian
// node count N, N length-prefixed `Node` messages, one length-prefixed
// `GraphMetadata` message (the witness signals and the named inputs), and an
// 8-byte trailer with the metadata prefix's offset, which the reader never
// needs. `read_witness_graph` decodes it; `write_witness_graph` writes it,
// for the tools that make graphs.
//
// The messages are decoded strictly: unknown fields are skipped, but a known
// field with another wire type, tag 0 or a truncated field is an error, and a
// one-of member given twice keeps the later one. Nothing announced (N, a
// length prefix, a packed list) sizes a buffer beyond the bytes that remain.
//
// Pure functions: any thread may call them on bytes it keeps alive for the call.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "foundation/results.h"
#include "rln/src/circuit/graph.h"

namespace ravo::rln {

inline constexpr std::string_view kWitnessGraphMagic = "wtns.graph.001";

// Where a named input sits in the input signal buffer.
struct SignalDescription {
  size_t offset = 0;
  size_t len = 0;
  friend bool operator==(const SignalDescription&, const SignalDescription&) = default;
};

struct WitnessGraph {
  std::vector<Node> nodes;
  std::vector<size_t> witness_signals;
  std::map<std::string, SignalDescription> inputs;
  friend bool operator==(const WitnessGraph&, const WitnessGraph&) = default;
};

struct GraphReadError {
  enum class Kind : uint8_t { UnexpectedEof, InvalidData, Decode } kind;
  std::string message;
  friend bool operator==(const GraphReadError&, const GraphReadError&) = default;
};
inline const std::string& toString(const GraphReadError& e) {
  return e.message;
}

// A byte source with a push-back store: bytes pushed back come again, in the
// order they were first taken, before any further byte of the source. The
// store never holds more than the 9 bytes that can follow a one-byte varint
// in a 10-byte look-ahead. Reads `bytes`, which the caller keeps alive.
class GraphByteReader {
 public:
  explicit GraphByteReader(std::span<const uint8_t> bytes) : source_(bytes) {}

  // Up to `max` bytes into `out` (pushed-back bytes first); the count taken.
  size_t take(uint8_t* out, size_t max);
  // Puts bytes taken last back in front, in their order; at most 9.
  void pushBack(std::span<const uint8_t> bytes);
  // Bytes still to come, pushed back ones included.
  size_t remaining() const { return pushed_ + (source_.size() - pos_); }

 private:
  std::span<const uint8_t> source_;
  size_t pos_ = 0;
  std::array<uint8_t, 9> store_{};
  size_t pushed_ = 0;
};

// The next length prefix; "Unexpected EOF" when no byte is left, the varint
// decoder's error when it does not end within the next 10 bytes.
Result<uint64_t, GraphReadError> read_message_length(GraphByteReader& reader);

Result<WitnessGraph, GraphReadError> read_witness_graph(std::span<const uint8_t> bytes);

// The stored form of a graph: shortest varints, constants as their canonical
// integers of minimal length, the trailer last. A plain `Constant` is refused:
// stored graphs hold field elements only.
Result<std::vector<uint8_t>, std::string> write_witness_graph(const WitnessGraph& graph);

}  // namespace ravo::rln
