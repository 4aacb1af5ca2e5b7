// Multihashes: self-describing digests, the LP varint of the hash function's
// multicodec, the LP varint of the digest length, then the digest. Peer ids are
// multihashes, and the "p2p" component of a multiaddress carries one.
//
// `CodeHashes` lists the supported functions (SHA-1, SHA-2, SHA-3, SHAKE,
// Keccak, double SHA-256, BLAKE2b/s of every length, and identity). A digest is
// computed straight into the record's own buffer, which is the only
// allocation. Failures are returned as texts, never raised.
//
// Values and constant tables; usable from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "foundation/bytes.h"
#include "foundation/results.h"
#include "libp2p/multicodec.h"
#include "libp2p/vbuffer.h"

namespace ravo {

// Fills `out` with the first bytes of the digest of `in` (at most the digest
// length; nothing for an empty area).
using MHashCoderProc = void (*)(ByteView in, std::span<uint8_t> out);

struct HashDescriptor {
  MultiCodec mcodec;
  int size;  // digest length in bytes; 0 for identity, whose digest is its input
  MHashCoderProc coder;
};

// The row of a code, or null when the function is not supported.
const HashDescriptor* findHash(MultiCodec code);

struct MultiHash;
using MhResult = Result<MultiHash, std::string>;

struct MultiHash {
  VBuffer data;  // the whole encoding, position 0
  MultiCodec mcodec;
  int size = 0;          // digest length
  int digestOffset = 0;  // index of the first digest byte in `data.buffer`

  // The digest of `input` with the named function: "Incorrect hash name",
  // "Hash not supported".
  static MhResult digest(std::string_view hashName, ByteView input);
  // Wraps a digest computed elsewhere: "Hash not supported", "Incorrect digest size".
  static MhResult init(MultiCodec code, ByteView digestBytes);
  // Reads one multihash from the start of `bytes` (trailing bytes are allowed)
  // and returns the bytes used; "Decoding error from bytes". `out` is untouched
  // on failure.
  static Result<int, std::string> decode(ByteView bytes, MultiHash& out);
  // Whether `bytes` start with a well-formed multihash of a supported function.
  static bool validate(ByteView bytes);

  static MultiHash digestImplWithHash(const HashDescriptor& hash, ByteView input);
  static MultiHash digestImplWithoutHash(const HashDescriptor& hash, ByteView digestBytes);

  ByteView digestBytes() const {
    return ByteView(data.buffer)
        .subspan(static_cast<size_t>(digestOffset), static_cast<size_t>(size));
  }
  friend bool operator==(const MultiHash& a, const MultiHash& b) {
    return a.data.buffer == b.data.buffer;
  }
};

}  // namespace ravo
