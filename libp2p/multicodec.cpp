/*
 * Translates between codec names and numbers through two sorted tables computed at compile time.
 * The hand-written rows and the generated hash-family rows are merged once, then sorted by name
 * for `codec` and by number for `codecName`; both use binary search. An unknown name yields
 * `InvalidMultiCodec` and an unknown number an empty view, so callers have to test for these
 * before using the result.
 */
#include "libp2p/multicodec.h"

#include <algorithm>
#include <array>

#include "foundation/errors.h"

namespace ravo {

namespace {

struct Row {
  std::string_view name;
  int64_t code;
};

// Order is free here, as both lookup tables are sorted later. Names must be unique. A number may
// repeat only if `makeByCode` drops the extra name, as it does for "ipfs"; otherwise which name a
// search by number finds would depend on the sort.
constexpr Row kNamed[] = {
    {"identity", 0x00},
    {"ip4", 0x04},
    {"tcp", 0x06},
    {"sha1", 0x11},
    {"sha2-256", 0x12},
    {"sha2-512", 0x13},
    {"sha3-512", 0x14},
    {"sha3-384", 0x15},
    {"sha3-256", 0x16},
    {"sha3-224", 0x17},
    {"shake-128", 0x18},
    {"shake-256", 0x19},
    {"keccak-224", 0x1A},
    {"keccak-256", 0x1B},
    {"keccak-384", 0x1C},
    {"keccak-512", 0x1D},
    {"dccp", 0x21},
    {"murmur3", 0x22},
    {"ip6", 0x29},
    {"ip6zone", 0x2A},
    {"multicodec", 0x30},
    {"multihash", 0x31},
    {"multiaddr", 0x32},
    {"multibase", 0x33},
    {"dns", 0x35},
    {"dns4", 0x36},
    {"dns6", 0x37},
    {"dnsaddr", 0x38},
    {"protobuf", 0x50},
    {"cbor", 0x51},
    {"raw", 0x55},
    {"dbl-sha2-256", 0x56},
    {"rlp", 0x60},
    {"bencode", 0x63},
    {"dag-pb", 0x70},
    {"dag-cbor", 0x71},
    {"libp2p-key", 0x72},
    {"git-raw", 0x78},
    {"torrent-info", 0x7B},
    {"torrent-file", 0x7C},
    {"sctp", 0x84},
    {"eth-block", 0x90},
    {"eth-block-list", 0x91},
    {"eth-tx-trie", 0x92},
    {"eth-tx", 0x93},
    {"eth-tx-receipt-trie", 0x94},
    {"eth-tx-receipt", 0x95},
    {"eth-state-trie", 0x96},
    {"eth-account-snapshot", 0x97},
    {"eth-storage-trie", 0x98},
    {"bitcoin-block", 0xB0},
    {"bitcoin-tx", 0xB1},
    {"zcash-block", 0xC0},
    {"zcash-tx", 0xC1},
    {"stellar-block", 0xD0},
    {"stellar-tx", 0xD1},
    {"md4", 0xD4},
    {"md5", 0xD5},
    {"decred-block", 0xE0},
    {"decred-tx", 0xE1},
    {"ed25519-pub", 0xED},
    {"dash-block", 0xF0},
    {"dash-tx", 0xF1},
    {"udp", 0x111},
    {"p2p-webrtc-star", 0x113},
    {"p2p-webrtc-direct", 0x114},
    {"p2p-circuit", 0x122},
    {"dag-json", 0x129},
    {"udt", 0x12D},
    {"utp", 0x12E},
    {"unix", 0x190},
    {"ipfs", 0x1A5},
    {"p2p", 0x1A5},
    {"https", 0x1BB},
    {"onion", 0x1BC},
    {"onion3", 0x1BD},
    {"tls", 0x1C0},
    {"quic", 0x1CC},
    {"quic-v1", 0x1CD},
    {"ws", 0x1DD},
    {"wss", 0x1DE},
    {"p2p-websocket-star", 0x1DF},
    {"http", 0x1E0},
    {"libp2p-peer-record", 0x301},
    {"memory", 0x309},
};

// The hash families: name prefix, code base, largest bit length (steps of 8);
// the code of prefix-N is base + N / 8.
struct Family {
  std::string_view prefix;
  int64_t base;
  int maxBits;
};
constexpr Family kFamilies[] = {{"blake2b-", 0xB200, 512},
                                {"blake2s-", 0xB240, 256},
                                {"skein256-", 0xB300, 256},
                                {"skein512-", 0xB320, 512},
                                {"skein1024-", 0xB360, 1024}};

// One row per 8 bits: 64 + 32 + 32 + 64 + 128 = 320.
constexpr size_t familyRows() {
  size_t n = 0;
  for (const auto& f : kFamilies) n += f.maxBits / 8;
  return n;
}
constexpr size_t kFamilyRows = familyRows();
constexpr size_t kRows = std::size(kNamed) + kFamilyRows;

using NameText = std::array<char, 16>;

// Spells out the names, as the rows hold only views and need characters to point at. The longest,
// "skein1024-1024", has 14 characters, so a NUL remains in the 16-byte slot; `makeRows` finds the
// length by it. A longer prefix needs a larger `NameText`.
constexpr std::array<NameText, kFamilyRows> makeFamilyNames() {
  std::array<NameText, kFamilyRows> out{};
  size_t i = 0;
  for (const auto& f : kFamilies) {
    for (int bits = 8; bits <= f.maxBits; bits += 8, ++i) {
      size_t p = 0;
      for (char c : f.prefix) out[i][p++] = c;
      char digits[5];
      int d = 0;
      // Digits come out lowest first, 1024 as 4 2 0 1, and are copied back in reverse.
      for (int v = bits; v > 0; v /= 10) digits[d++] = static_cast<char>('0' + v % 10);
      while (d > 0) out[i][p++] = digits[--d];
    }
  }
  return out;
}
// Must stay a namespace-scope constant: the views in both tables point into it for the whole run.
constexpr auto kFamilyNames = makeFamilyNames();

constexpr std::array<Row, kRows> makeRows() {
  std::array<Row, kRows> rows{};
  size_t i = 0;
  for (const auto& r : kNamed) rows[i++] = r;
  size_t k = 0;
  // Walks families and bit lengths in the same order as `makeFamilyNames`, so that `k` picks the
  // matching name. For blake2b-256 the code is 0xB200 + 256 / 8 = 0xB220.
  for (const auto& f : kFamilies) {
    for (int bits = 8; bits <= f.maxBits; bits += 8, ++k) {
      const NameText& t = kFamilyNames[k];
      size_t len = 0;
      while (t[len] != '\0') ++len;
      rows[i++] = {std::string_view(t.data(), len), f.base + bits / 8};
    }
  }
  return rows;
}

constexpr std::array<Row, kRows> makeByName() {
  auto rows = makeRows();
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.name < b.name; });
  return rows;
}

// Every code once: "ipfs" stays out, so 421 maps back to "p2p".
constexpr std::array<Row, kRows - 1> makeByCode() {
  auto all = makeRows();
  std::array<Row, kRows - 1> rows{};
  size_t i = 0;
  for (const auto& r : all)
    if (r.name != "ipfs") rows[i++] = r;
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.code < b.code; });
  return rows;
}

constexpr auto kByName = makeByName();
constexpr auto kByCode = makeByCode();
// 85 named rows plus 320 generated make 405, and one fewer by code without "ipfs". Adding a codec
// means raising both numbers.
static_assert(kByName.size() == 405 && kByCode.size() == 404);

}  // namespace

MultiCodec codec(std::string_view name) {
  auto it = std::lower_bound(kByName.begin(), kByName.end(), name,
                             [](const Row& r, std::string_view n) { return r.name < n; });
  // The search stops at the first name not below the one sought, so equality has to be checked:
  // "ip5" lands on "ip6" and is unknown.
  return (it != kByName.end() && it->name == name) ? MultiCodec(it->code) : InvalidMultiCodec;
}

std::string_view codecName(MultiCodec code) {
  auto it = std::lower_bound(kByCode.begin(), kByCode.end(), code.value,
                             [](const Row& r, int64_t c) { return r.code < c; });
  // A number in a gap lands on the next row, as 0x05 does on "tcp", and gives an empty view. A
  // found name points at constant data and does not expire.
  return (it != kByCode.end() && it->code == code.value) ? it->name : std::string_view();
}

std::string toString(MultiCodec code) {
  std::string_view name = codecName(code);
  RAVO_ASSERT(!name.empty(), "multicodec name must not be empty");
  return std::string(name);
}

void write(VBuffer& vb, MultiCodec code) {
  // The cast would make `InvalidMultiCodec` (-1) a huge unsigned number, so callers must rule it
  // out first.
  vb.writeVarint(static_cast<uint64_t>(code.value));
}

}  // namespace ravo
