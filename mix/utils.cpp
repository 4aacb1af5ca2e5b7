/*
 * Converts integers to and from big-endian bytes, and hop addresses between multiaddress text and
 * a fixed-size binary form. The encoder splits the text at slashes, checks each component by
 * position and appends its bytes in order: four of IP, one transport flag, two of port, then one
 * or two peer ids, then zero padding. The decoder reads the same offsets back and takes an
 * all-zero second id to mean that there is no relay, so both functions must change together.
 */
#include "mix/utils.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include "libp2p/multibase.h"
#include "mix/serialization.h"

namespace ravo::mix {

namespace {

constexpr size_t kPeerIdSize = 39;
constexpr size_t kPeerIdTextSize = 53;

// Keeps empty parts, so the leading slash of an address makes `parts[0]` empty and "ip4" lands at
// index 1. The parts are views into `s` and live no longer than its text.
std::vector<std::string_view> splitAt(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

// A whole-text decimal number no larger than `max`.
bool parseDecimal(std::string_view s, uint32_t max, uint32_t& out) {
  // Signs, blanks and empty text fail here, while leading zeros pass: "007" reads as 7.
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  // Digits too large for 32 bits, such as 4294967296, come back as an error code rather than
  // wrapping round to a small value that would pass the `max` test.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size() && out <= max;
}

// `at` is the index of the id text, and the part before it must be "p2p". The caller guarantees
// that `at - 1` is in range; `at` itself is checked here. Nothing is appended to `out` unless the
// id decodes to the full length.
Result<Unit, std::string> extractPeerId(const std::vector<std::string_view>& parts, size_t at, Bytes& out) {
  if (parts[at - 1] != "p2p") return err(std::string("Invalid peerId component"));
  if (at >= parts.size()) return err(std::string("Missing peer id"));
  std::string_view text = parts[at];
  if (text.size() != kPeerIdTextSize) return err(std::string("Peer ID must be exactly 53 characters"));
  std::array<uint8_t, kPeerIdTextSize + 4> area;
  size_t len = 0;
  if (Base58::decode(text, area, len) != CoderStatus::Success) return err(std::string("Invalid Peer ID"));
  if (len != kPeerIdSize) return err(std::string("Peer ID must be exactly 39 bytes"));
  out.insert(out.end(), area.begin(), area.begin() + static_cast<ptrdiff_t>(len));
  return ok();
}

}  // namespace

bool allZero(ByteView data) {
  return std::all_of(data.begin(), data.end(), [](uint8_t b) { return b == 0; });
}

std::array<uint8_t, 2> uint16ToBytes(uint16_t v) {
  return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

std::array<uint8_t, 4> uint32ToBytes(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
          static_cast<uint8_t>(v)};
}

Result<uint16_t, std::string> bytesToUInt16(ByteView data) {
  if (data.size() != 2) return err(std::string("Data must be exactly 2 bytes long to convert to uint16"));
  return ok(static_cast<uint16_t>((data[0] << 8) | data[1]));
}

Result<uint32_t, std::string> bytesToUInt32(ByteView data) {
  if (data.size() != 4) return err(std::string("Data must be exactly 4 bytes long to convert to uint32"));
  // The casts come before the shifts because a byte promotes to int, and a top byte of 0x80 or
  // more shifted by 24 would not fit in a signed int.
  return ok((uint32_t(data[0]) << 24) | (uint32_t(data[1]) << 16) | (uint32_t(data[2]) << 8) | data[3]);
}

Result<Bytes, std::string> multiAddrToBytes(std::string_view addr) {
  auto parts = splitAt(addr, '/');
  // A direct tcp address splits into 7 parts and a relayed quic one into 11. The lower bound also
  // makes the fixed indexes up to `parts[6]` valid below.
  if (parts.size() < 7 || parts.size() > 11) return err(std::string("Invalid multiaddress format"));
  if (parts[1] != "ip4") return err(std::string("Only ip4 addresses are supported"));
  Bytes out;
  out.reserve(hopAddressSize);
  auto octets = splitAt(parts[2], '.');
  if (octets.size() != 4) return err(std::string("Invalid IP address format"));
  for (auto o : octets) {
    uint32_t v = 0;
    if (!parseDecimal(o, 255, v)) return err(std::string("Invalid IP address format"));
    out.push_back(static_cast<uint8_t>(v));
  }
  bool quic = false;
  if (parts[3] == "udp" && parts[5] == "quic-v1") {
    quic = true;
  } else if (parts[3] != "tcp") {
    return err(std::string("Unsupported protocol"));
  }
  out.push_back(quic ? 1 : 0);
  uint32_t port = 0;
  if (!parseDecimal(parts[4], 65535, port)) return err(std::string("Invalid port"));
  auto portBytes = uint16ToBytes(static_cast<uint16_t>(port));
  out.insert(out.end(), portBytes.begin(), portBytes.end());
  // The "quic-v1" part pushes the id one place further: tcp has "p2p" at 5 and the id at 6, quic
  // has them at 6 and 7.
  size_t idAt = quic ? 7 : 6;
  if (auto r = extractPeerId(parts, idAt, out); r.isErr()) return err(r.error());
  if (parts.size() > idAt + 1) {
    // A relayed address adds exactly three parts after the first id: "p2p-circuit", "p2p" and the
    // second id. That makes 10 parts for tcp and 11 for quic; a trailing slash adds an empty part
    // and is refused.
    if (parts.size() != idAt + 4) return err(std::string("invalid p2p circuit relay multiaddress"));
    if (parts[idAt + 1] != "p2p-circuit") return err(std::string("Invalid p2p-circuit component"));
    if (auto r = extractPeerId(parts, idAt + 3, out); r.isErr()) return err(r.error());
  }
  if (out.size() > hopAddressSize) return err(std::string("Address must be <= 94 bytes"));
  // A direct address fills 4 + 1 + 2 + 39 = 46 bytes and a relayed one 85. The zeros after a
  // direct address are what `bytesToMultiAddr` recognises as an absent second id.
  out.resize(hopAddressSize, 0);
  return ok(std::move(out));
}

Result<std::string, std::string> bytesToMultiAddr(ByteView data) {
  if (data.size() != hopAddressSize) return err(std::string("Address must be exactly 94 bytes"));
  std::string s = "/ip4/";
  for (size_t i = 0; i < 4; ++i) {
    if (i) s += '.';
    s += std::to_string(data[i]);
  }
  s += data[4] != 0 ? "/udp/" : "/tcp/";
  s += std::to_string((data[5] << 8) | data[6]);
  if (data[4] == 1) s += "/quic-v1";
  s += "/p2p/";
  s += Base58::encode(data.subspan(7, kPeerIdSize));
  // The second id starts at offset 7 + 39 = 46. The size check at the top keeps both id ranges
  // inside `data`.
  ByteView relayed = data.subspan(7 + kPeerIdSize, kPeerIdSize);
  if (!allZero(relayed)) {
    s += "/p2p-circuit/p2p/";
    s += Base58::encode(relayed);
  }
  return ok(std::move(s));
}

}  // namespace ravo::mix
