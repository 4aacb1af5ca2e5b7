#include "websocket/deflate.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <span>

#include "foundation/quillspire/log.h"
#include "websocket/frame.h"
#include "websocket/session.h"

namespace ravo {

RAVO_LOG_TOPICS("websock deflate");

namespace {

constexpr uint8_t TrailingBytes[4] = {0x00, 0x00, 0xFF, 0xFF};
// Inflating with the widest window reads what any narrower one wrote.
constexpr int InflateWindowBits = 15;
// The least room an inflate starts with; a message of a few bytes needs no
// more, and a larger one doubles it.
constexpr size_t InflateFirstRoom = 4096;

std::string zlibName(int r) {
  switch (r) {
    case Z_OK: return "Z_OK";
    case Z_STREAM_END: return "Z_STREAM_END";
    case Z_NEED_DICT: return "Z_NEED_DICT";
    case Z_ERRNO: return "Z_ERRNO";
    case Z_STREAM_ERROR: return "Z_STREAM_ERROR";
    case Z_DATA_ERROR: return "Z_DATA_ERROR";
    case Z_MEM_ERROR: return "Z_MEM_ERROR";
    case Z_BUF_ERROR: return "Z_BUF_ERROR";
    case Z_VERSION_ERROR: return "Z_VERSION_ERROR";
  }
  return std::to_string(r);
}

[[noreturn]] void compressionError(int r) {
  throw WSExtError("compression error " + zlibName(r));
}
[[noreturn]] void decompressionError(int r) {
  throw WSExtError("decompression error " + zlibName(r));
}

bool isDataOpcode(Opcode op) {
  return op == Opcode::Text || op == Opcode::Binary;
}

}  // namespace

DeflateExt::DeflateExt() {
  name = "permessage-deflate";
}

DeflateExt::~DeflateExt() {
  if (compState_ != ContextState::Invalid) (void)deflateEnd(&comp_);
  if (decompState_ != ContextState::Invalid) (void)inflateEnd(&decomp_);
}

std::string DeflateExt::toHttpOptions() {
  return "permessage-deflate" + paramStr;
}

int DeflateExt::compressorWindow() const {
  int64_t bits = opts.isServer ? opts.serverMaxWindowBits : opts.clientMaxWindowBits;
  if (bits == 0) bits = 15;
  // zlib's raw deflate takes 9 to 15; "8" was answered as 9.
  return -static_cast<int>(std::max<int64_t>(bits, 9));
}

std::vector<uint8_t> DeflateExt::compress(const std::vector<uint8_t>& data) {
  std::vector<uint8_t> out;
  comp_.next_in = const_cast<Bytef*>(data.data());
  comp_.avail_in = static_cast<uInt>(data.size());
  for (;;) {
    const size_t at = out.size();
    out.resize(at + DeflateChunk);
    comp_.next_out = out.data() + at;
    comp_.avail_out = static_cast<uInt>(DeflateChunk);
    const int r = deflate(&comp_, Z_SYNC_FLUSH);
    out.resize(at + DeflateChunk - comp_.avail_out);
    if (r == Z_STREAM_END) break;
    // No progress with no input left: everything is out already.
    if (r == Z_BUF_ERROR && comp_.avail_in == 0) break;
    if (r != Z_OK) compressionError(r);
    if (comp_.avail_in == 0 && comp_.avail_out != 0) break;
  }
  return out;
}

void DeflateExt::decompress(int64_t limit, std::span<const uint8_t> payload, bool tail,
                            std::vector<uint8_t>& out) {
  // The output is inflated in place, in as few calls as its room allows: each
  // call also copies the last 32 KiB it made into zlib's window, so small
  // pieces would pay that again and again. The room starts at a guess from the
  // input and doubles, but never past one byte over the limit, which is all it
  // takes to see that the limit is exceeded.
  const size_t cap = limit < 0 ? 0 : static_cast<uint64_t>(limit) >= SIZE_MAX - 1
                                         ? SIZE_MAX - 1
                                         : static_cast<size_t>(limit) + 1;
  size_t room = std::min(cap, std::max(InflateFirstRoom, payload.size() * 2));
  size_t made = 0;
  out = std::vector<uint8_t>();
  auto grow = [&] {
    out.reserve(room);
    out.resize(room);
    peakInflateBytes = std::max(peakInflateBytes, out.capacity());
  };
  grow();
  const std::span<const uint8_t> pieces[2] = {
      payload, tail ? std::span<const uint8_t>(TrailingBytes) : std::span<const uint8_t>()};
  for (const auto& piece : pieces) {
    if (piece.empty()) continue;
    decomp_.next_in = const_cast<Bytef*>(piece.data());
    decomp_.avail_in = static_cast<uInt>(piece.size());
    for (;;) {
      if (made == out.size()) {
        if (room == cap) throw WSExtError("decompression exceeds allowed limit");
        room = room > cap / 2 ? cap : room * 2;
        grow();
      }
      const auto avail =
          static_cast<uInt>(std::min<size_t>(out.size() - made, std::numeric_limits<uInt>::max()));
      decomp_.next_out = out.data() + made;
      decomp_.avail_out = avail;
      const int r = inflate(&decomp_, Z_NO_FLUSH);
      made += avail - decomp_.avail_out;
      if (static_cast<int64_t>(made) > limit)
        throw WSExtError("decompression exceeds allowed limit");
      if (r == Z_STREAM_END) break;
      if (r == Z_BUF_ERROR && decomp_.avail_in == 0) break;
      if (r != Z_OK) decompressionError(r);
      if (decomp_.avail_in == 0 && decomp_.avail_out != 0) break;
    }
  }
  out.resize(made);
}

Future<FrameRef> DeflateExt::encode(FrameRef frame) {
  if (isControl(frame->opcode)) co_return frame;
  if (isDataOpcode(frame->opcode)) {
    compressedOut = static_cast<int64_t>(frame->data.size()) >= opts.threshold;
    frame->rsv1 = compressedOut;
  }
  if (!compressedOut) co_return frame;
  if (compState_ == ContextState::Invalid) {
    const int r = deflateInit2(&comp_, opts.level, Z_DEFLATED, compressorWindow(), opts.memLevel,
                               opts.strategy);
    if (r != Z_OK) compressionError(r);
    compState_ = ContextState::Initialized;
  }
  const size_t input = frame->data.size();
  frame->data = compress(frame->data);
  RAVO_TRACE("DeflateExt compress", (input, input), (output, frame->data.size()));
  if (frame->fin) {
    auto& d = frame->data;
    if (d.empty()) {
      // zlib repeats no flush that has nothing to add, but the message must
      // still end in an empty stored block: its 00 00 FF FF are the tail the
      // receiver puts back, and without the 00 before them the receiver's
      // inflater is left inside a block and misreads what follows.
      d.push_back(0x00);
    } else {
      if (d.size() < 4 || std::memcmp(d.data() + d.size() - 4, TrailingBytes, 4) != 0)
        raiseAssert("The compressor's flush did not end in 00 00 FF FF");
      d.resize(d.size() - 4);
    }
  }
  frame->length = frame->data.size();
  frame->consumed = 0;
  frame->offset = 0;
  const bool reset = opts.isServer ? opts.serverNoContextTakeOver : opts.clientNoContextTakeOver;
  if (frame->fin && reset) {
    const int r = deflateReset(&comp_);
    if (r != Z_OK) compressionError(r);
    compState_ = ContextState::Reset;
  }
  co_return frame;
}

Future<FrameRef> DeflateExt::decode(FrameRef frame) {
  if (isControl(frame->opcode)) co_return frame;
  if (isDataOpcode(frame->opcode)) {
    compressedIn = frame->rsv1;
    frame->rsv1 = false;
  }
  if (!compressedIn) co_return frame;
  if (static_cast<int64_t>(frame->length) > session->frameSize)
    throw WSPayloadTooLarge("payload exceeds allowed max frame size");
  if (decompState_ == ContextState::Invalid) {
    const int r = inflateInit2(&decomp_, -InflateWindowBits);
    if (r != Z_OK) decompressionError(r);
    decompState_ = ContextState::Initialized;
  }
  // The payload is inflated where it is: from what an earlier extension left
  // in the frame when that is all of it, otherwise read whole (and unmasked)
  // into a buffer of its size. The 00 00 FF FF tail is fed after it rather
  // than appended, so the payload is never copied for it.
  std::vector<uint8_t> buffer;
  const auto length = static_cast<size_t>(frame->length);
  if (frame->offset == 0 && frame->consumed == 0 && frame->data.size() == length) {
    buffer = std::move(frame->data);
    if (frame->mask) mask(buffer.data(), buffer.size(), frame->maskKey, 0);
    frame->consumed = length;
  } else if (frame->remainder() > 0) {
    co_await readAppend(frame, session->stream->reader, buffer, frame->remainder());
  }
  const uint64_t received = frame->length;
  decompress(opts.decompressLimit, buffer, frame->fin, frame->data);
  RAVO_TRACE("DeflateExt decompress", (input, received), (output, frame->data.size()));
  frame->length = frame->data.size();
  frame->consumed = 0;
  frame->offset = 0;
  frame->mask = false;
  const bool reset = opts.isServer ? opts.clientNoContextTakeOver : opts.serverNoContextTakeOver;
  if (frame->fin && reset) {
    const int r = inflateReset(&decomp_);
    if (r != Z_OK) decompressionError(r);
    decompState_ = ContextState::Reset;
  }
  co_return frame;
}

std::string makeOffer(bool noContextTakeOver, int64_t windowBits) {
  std::string offer = "permessage-deflate";
  if (windowBits >= 9 && windowBits <= 15)
    offer += "; client_max_window_bits=" + std::to_string(windowBits);
  else
    offer += "; client_max_window_bits";
  if (noContextTakeOver) offer += "; client_no_context_takeover";
  return offer;
}

Result<std::string, std::string> validateWindowBits(std::string_view, std::string_view value,
                                                    int64_t& field) {
  if (value.empty()) return ok(std::string());
  if (value.size() >= 3)
    return err("window bits expect 2 bytes, got " + std::to_string(value.size()));
  for (char c : value)
    if (c < '0' || c > '9')
      return err(std::string("window bits value contains illegal char: ") + c);
  const int64_t bits = std::stoll(std::string(value));
  if (bits < 8 || bits > 15)
    return err("window bits should between 8-15, got " + std::to_string(bits));
  field = bits;
  return ok("=" + std::string(value));
}

Result<std::string, std::string> createParams(const std::vector<ExtParam>& params,
                                              DeflateOpts& opts) {
  std::string text;
  for (const auto& p : params) {
    if (p.name == "server_no_context_takeover" || p.name == "client_no_context_takeover") {
      if (!p.value.empty()) return err("'" + p.name + "' should have no param");
      (p.name[0] == 's' ? opts.serverNoContextTakeOver : opts.clientNoContextTakeOver) = true;
      if (opts.isServer) text += "; " + p.name;
    } else if (p.name == "server_max_window_bits" || p.name == "client_max_window_bits") {
      const bool server = p.name[0] == 's';
      int64_t& field = server ? opts.serverMaxWindowBits : opts.clientMaxWindowBits;
      auto v = validateWindowBits(p.name, p.value, field);
      if (v.isErr()) return err(v.error());
      // zlib's raw deflate has no 256-byte window, and a client fails the
      // connection when the answer is above its offer: decline it.
      if (server && opts.isServer && field == 8)
        return err(p.name + "=8 asks for a window smaller than 9 bits");
      if (server == opts.isServer) text += "; " + p.name + (field == 8 ? "=9" : v.value());
    } else {
      return err("unrecognized param: " + p.name);
    }
  }
  return ok(text);
}

ExtFactory deflateFactory(int64_t threshold, int64_t decompressLimit, int level, int strategy,
                          int memLevel, bool clientNoContextTakeOver, int64_t clientWindowBits) {
  auto factory = [=](bool isServer,
                     const std::vector<ExtParam>& params) -> Result<ExtRef, std::string> {
    DeflateOpts opts;
    opts.isServer = isServer;
    opts.threshold = threshold;
    opts.decompressLimit = decompressLimit;
    opts.level = level;
    opts.strategy = strategy;
    opts.memLevel = memLevel;
    auto text = createParams(params, opts);
    if (text.isErr()) return err(text.error());
    auto ext = makeRc<DeflateExt>();
    ext->paramStr = text.value();
    ext->opts = opts;
    return ok(ExtRef(ext));
  };
  return ExtFactory{"permessage-deflate", factory,
                    makeOffer(clientNoContextTakeOver, clientWindowBits)};
}

}  // namespace ravo
