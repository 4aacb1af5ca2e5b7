// Permessage-deflate (RFC 7692), the library's one extension: the factory
// the negotiation calls with an offer's parameters, and `DeflateExt`, which
// compresses the messages a session sends and inflates those it receives.
//
// Each `DeflateExt` owns one zlib compressor and one decompressor, set up on
// first use and ended with the object. The decompressor always works with a
// 15-bit window, which decodes whatever a smaller window made; the negotiated
// window bits only limit our compressor. Whether the message in progress is
// compressed is kept per direction, so a message sent while a fragmented one
// arrives does not change how the rest of that one is read. An inflate's
// output never holds more than one byte past the decompression limit, and a
// compressed payload is never collected past the session's frame size.
//
// Belongs to the loop of the session that owns it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <zlib.h>

#include "websocket/extensions.h"

namespace ravo {

struct DeflateOpts {
  bool isServer = false;
  int64_t decompressLimit = 10485760;
  int64_t threshold = 1024;
  int level = 6;
  int strategy = 0;
  int memLevel = 8;
  bool serverNoContextTakeOver = false;
  bool clientNoContextTakeOver = false;
  int64_t serverMaxWindowBits = 0;  // 0: not given
  int64_t clientMaxWindowBits = 0;
};

enum class ContextState : uint8_t { Invalid = 0, Initialized = 1, Reset = 2 };

// The compressor's output is taken in chunks of this size.
inline constexpr size_t DeflateChunk = 65535;

class DeflateExt : public Ext {
 public:
  DeflateExt();
  ~DeflateExt() override;

  std::string paramStr;
  DeflateOpts opts;
  bool compressedOut = false;  // the message being sent
  bool compressedIn = false;   // the message being received

  Future<FrameRef> decode(FrameRef frame) override;
  Future<FrameRef> encode(FrameRef frame) override;
  std::string toHttpOptions() override;

  // Bytes held by the last inflate at its largest, for the tests of the bound.
  size_t peakInflateBytes = 0;

 private:
  std::vector<uint8_t> compress(const std::vector<uint8_t>& data);
  // Inflates `payload`, then the flush tail when `tail` is set, into `out`
  // (replacing what it held); raises once more than `limit` bytes come out.
  void decompress(int64_t limit, std::span<const uint8_t> payload, bool tail,
                  std::vector<uint8_t>& out);
  int compressorWindow() const;

  z_stream comp_{};
  ContextState compState_ = ContextState::Invalid;
  z_stream decomp_{};
  ContextState decompState_ = ContextState::Invalid;
};

std::string makeOffer(bool noContextTakeOver, int64_t windowBits);
// "=<value>" or empty; the error text otherwise.
Result<std::string, std::string> validateWindowBits(std::string_view name, std::string_view value,
                                                    int64_t& field);
Result<std::string, std::string> createParams(const std::vector<ExtParam>& params,
                                              DeflateOpts& opts);
ExtFactory deflateFactory(int64_t threshold = 1024, int64_t decompressLimit = 10485760,
                          int level = 6, int strategy = 0, int memLevel = 8,
                          bool clientNoContextTakeOver = false, int64_t clientWindowBits = 15);

}  // namespace ravo
