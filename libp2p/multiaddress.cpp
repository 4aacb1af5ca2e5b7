#include "libp2p/multiaddress.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "foundation/quillspire/log.h"
#include "libp2p/multibase.h"
#include "libp2p/multihash.h"
#include "libp2p/varint.h"

namespace ravo {

namespace {

// ---- transcoders ----

// IP addresses of one family, in network order.
template <AddressFamily F>
std::span<uint8_t> ipBytes(IpAddress& ip) {
  if constexpr (F == AddressFamily::IPv4) return ip.address_v4;
  else return ip.address_v6;
}

template <AddressFamily F>
bool ipStB(std::string_view text, VBuffer& vb) {
  try {
    IpAddress ip = parseIpAddress(text);
    if (ip.family != F) return false;
    vb.writeArray(ipBytes<F>(ip));
    return true;
  } catch (const ValueError&) {
    return false;
  }
}
template <AddressFamily F>
bool ipBtS(VBuffer& vb, std::string& text) {
  IpAddress ip;
  ip.family = F;
  if (vb.readArray(ipBytes<F>(ip)) == -1) return false;
  text = toString(ip);
  return true;
}
template <AddressFamily F>
bool ipVB(VBuffer& vb) {
  IpAddress ip;
  return vb.readArray(ipBytes<F>(ip)) != -1;
}

constexpr auto ip4StB = ipStB<AddressFamily::IPv4>;
constexpr auto ip4BtS = ipBtS<AddressFamily::IPv4>;
constexpr auto ip4VB = ipVB<AddressFamily::IPv4>;
constexpr auto ip6StB = ipStB<AddressFamily::IPv6>;
constexpr auto ip6BtS = ipBtS<AddressFamily::IPv6>;
constexpr auto ip6VB = ipVB<AddressFamily::IPv6>;

// A whole text as an integer: an optional sign, a digit, then digits and "_"
// (skipped). Values outside 0..65535 are refused.
bool parsePort(std::string_view text, uint16_t& port) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i]))) return false;
  uint32_t v = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c == '_') continue;
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    v = v * 10 + static_cast<uint32_t>(c - '0');
    if (v > 65535) return false;
  }
  if (negative && v != 0) return false;
  port = static_cast<uint16_t>(v);
  return true;
}

void writePort(VBuffer& vb, uint16_t port) {
  const uint8_t be[2] = {static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)};
  vb.writeArray(be);
}
uint16_t readPort(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

bool portStB(std::string_view text, VBuffer& vb) {
  uint16_t port = 0;
  if (!parsePort(text, port)) return false;
  writePort(vb, port);
  return true;
}
bool portBtS(VBuffer& vb, std::string& text) {
  uint8_t be[2];
  if (vb.readArray(be) == -1) return false;
  text = std::to_string(readPort(be));
  return true;
}
bool portVB(VBuffer& vb) {
  uint8_t be[2];
  return vb.readArray(be) != -1;
}

// Onion addresses: base32 of the service key, ":", a port of 1..65535.
template <size_t Chars, size_t KeyBytes>
bool onionText(std::string_view text, VBuffer& vb) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos)
    return false;
  std::string key(text.substr(0, colon));
  if (key.size() != Chars) return false;
  for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  Bytes raw;
  try {
    raw = Base32Lower::decode(key);
  } catch (const Base32Error&) {
    return false;
  }
  uint16_t port = 0;
  if (raw.size() != KeyBytes || !parsePort(text.substr(colon + 1), port) || port == 0) return false;
  vb.writeArray(raw);
  writePort(vb, port);
  return true;
}
template <size_t KeyBytes>
bool onionBuffer(VBuffer& vb, std::string& text) {
  std::array<uint8_t, KeyBytes + 2> raw;
  if (vb.readArray(raw) == -1) return false;
  text = Base32Lower::encode(ByteView(raw).first(KeyBytes)) + ":" +
         std::to_string(readPort(raw.data() + KeyBytes));
  return true;
}
template <size_t KeyBytes>
bool onionCheck(VBuffer& vb) {
  std::array<uint8_t, KeyBytes + 2> raw;
  return vb.readArray(raw) != -1;
}

constexpr auto onionStB = onionText<16, 10>;
constexpr auto onionBtS = onionBuffer<10>;
constexpr auto onionVB = onionCheck<10>;
constexpr auto onion3StB = onionText<56, 35>;
constexpr auto onion3BtS = onionBuffer<35>;
constexpr auto onion3VB = onionCheck<35>;

// A length-prefixed value counts only when every announced byte is there.
bool readValue(VBuffer& vb, Bytes& value) {
  return vb.readSeq(value) != -1 && !value.empty();
}

bool p2pStB(std::string_view text, VBuffer& vb) {
  Bytes raw;
  try {
    raw = Base58::decode(text);
  } catch (const Base58Error&) {
    return false;
  }
  if (!MultiHash::validate(raw)) return false;
  vb.writeSeq(raw);
  return true;
}
bool p2pVB(VBuffer& vb) {
  Bytes raw;
  return readValue(vb, raw) && MultiHash::validate(raw);
}
bool p2pBtS(VBuffer& vb, std::string& text) {
  Bytes raw;
  if (!readValue(vb, raw) || !MultiHash::validate(raw)) return false;
  text = Base58::encode(raw);
  return true;
}

bool nameStB(std::string_view text, VBuffer& vb) {
  if (text.empty()) return false;
  vb.writeSeq(text);
  return true;
}
bool nameBtS(VBuffer& vb, std::string& text) {
  Bytes raw;
  if (!readValue(vb, raw) || std::find(raw.begin(), raw.end(), '/') != raw.end()) return false;
  text.assign(raw.begin(), raw.end());
  return true;
}
bool nameVB(VBuffer& vb) {
  std::string text;
  return nameBtS(vb, text);
}

bool pathStB(std::string_view text, VBuffer& vb) {
  return nameStB(text, vb);
}
bool pathBtS(VBuffer& vb, std::string& text) {
  Bytes raw;
  if (!readValue(vb, raw)) return false;
  text.assign(raw.begin(), raw.end());
  return true;
}
bool pathVB(VBuffer& vb) {
  Bytes raw;
  return readValue(vb, raw);
}

constexpr MaTranscoder kIP4{ip4StB, ip4BtS, ip4VB};
constexpr MaTranscoder kIP6{ip6StB, ip6BtS, ip6VB};
constexpr MaTranscoder kPort{portStB, portBtS, portVB};
constexpr MaTranscoder kOnion{onionStB, onionBtS, onionVB};
constexpr MaTranscoder kOnion3{onion3StB, onion3BtS, onion3VB};
constexpr MaTranscoder kP2P{p2pStB, p2pBtS, p2pVB};
constexpr MaTranscoder kName{nameStB, nameBtS, nameVB};
constexpr MaTranscoder kPath{pathStB, pathBtS, pathVB};

using K = MaValueKind;
constexpr MaProtocolEntry row(int64_t code, K kind, int size = 0, MaTranscoder coder = {}) {
  return MaProtocolEntry{MultiCodec(code), size, kind, coder};
}

// In ascending code order.
constexpr MaProtocolEntry CodeAddresses[] = {
    row(4, K::FixedSize, 4, kIP4),
    row(6, K::FixedSize, 2, kPort),
    row(33, K::FixedSize, 2, kPort),
    row(41, K::FixedSize, 16, kIP6),
    row(42, K::LengthPrefixed, 0, kName),
    row(53, K::LengthPrefixed, 0, kName),
    row(54, K::LengthPrefixed, 0, kName),
    row(55, K::LengthPrefixed, 0, kName),
    row(56, K::LengthPrefixed, 0, kName),
    row(132, K::FixedSize, 2, kPort),
    row(273, K::FixedSize, 2, kPort),
    row(275, K::NoValue),
    row(276, K::NoValue),
    row(290, K::NoValue),
    row(301, K::NoValue),
    row(302, K::NoValue),
    row(400, K::TrailingPath, 0, kPath),
    row(421, K::LengthPrefixed, 0, kP2P),
    row(443, K::NoValue),
    row(444, K::FixedSize, 12, kOnion),
    row(445, K::FixedSize, 37, kOnion3),
    row(448, K::NoValue),
    row(460, K::NoValue),
    row(461, K::NoValue),
    row(477, K::NoValue),
    row(478, K::NoValue),
    row(479, K::NoValue),
    row(480, K::NoValue),
    row(777, K::TrailingPath, 0, kPath),
};
static_assert(std::size(CodeAddresses) == 29);
constexpr MaProtocolEntry kUnlisted{};

constexpr int64_t kUnix = 400;

// ---- reading components ----

enum class ReadFailure : uint8_t { None, Malformed, Unsupported, Decoding };

struct Component {
  MultiCodec code;
  const MaProtocolEntry* entry = nullptr;
  size_t start = 0, end = 0;            // the component's bytes in the buffer
  size_t valueStart = 0, valueEnd = 0;  // its value, without a length prefix
};

// A read position over an address's bytes, which stay where they are: the
// queries below walk components without copying the address first.
struct ByteCursor {
  ByteView data;
  int64_t offset = 0;

  int64_t len() const { return static_cast<int64_t>(data.size()) - offset; }
  bool isEmpty() const { return len() == 0; }
  bool isEnough(int64_t n) const { return len() >= n; }
  ByteView rest() const { return data.subspan(static_cast<size_t>(offset)); }
  // An LP varint, as `VBuffer::readVarint` reads it: its size, or -1.
  int readVarint(uint64_t& value) {
    if (isEmpty()) return -1;
    int n = 0;
    uint64_t v = 0;
    if (getUVarint(VarintKind::LP, rest(), n, v).isErr()) return -1;
    value = v;
    offset += n;
    return n;
  }
};

// Reads the component at the cursor's position and moves past it.
ReadFailure readComponent(ByteCursor& vb, Component& c) {
  c.start = static_cast<size_t>(vb.offset);
  uint64_t code = 0;
  if (vb.readVarint(code) == -1) return ReadFailure::Malformed;
  c.code = MultiCodec(static_cast<int64_t>(code));
  c.entry = &getProtocol(c.code);
  size_t after = static_cast<size_t>(vb.offset);
  switch (c.entry->kind) {
    case K::FixedSize:
      if (!vb.isEnough(c.entry->size)) return ReadFailure::Decoding;
      c.valueStart = after;
      vb.offset += c.entry->size;
      break;
    case K::LengthPrefixed:
    case K::TrailingPath: {
      uint64_t n = 0;
      int p = 0;
      if (vb.isEmpty() || getUVarint(VarintKind::LP, vb.rest(), p, n).isErr())
        return ReadFailure::Decoding;
      if (static_cast<uint64_t>(vb.len() - p) < n) return ReadFailure::Decoding;
      c.valueStart = after + p;
      vb.offset += p + static_cast<int64_t>(n);
      break;
    }
    case K::NoValue:
      c.valueStart = after;
      break;
    default:
      return ReadFailure::Unsupported;
  }
  c.end = c.valueEnd = static_cast<size_t>(vb.offset);
  return ReadFailure::None;
}

std::string failureText(ReadFailure f, const Component& c, bool prefixed) {
  std::string text = prefixed ? "multiaddress: " : "";
  switch (f) {
    case ReadFailure::Malformed:
      return text + "Malformed binary address!";
    case ReadFailure::Unsupported:
      return text + "Unsupported protocol '" + std::to_string(c.code.value) + "'";
    default:
      return text + "Decoding protocol error";
  }
}

MultiAddress wrapBytes(ByteView bytes) {
  MultiAddress ma;
  ma.data = initVBuffer(bytes);
  return ma;
}

MultiAddress componentOf(const MultiAddress& ma, const Component& c) {
  return wrapBytes(ByteView(ma.data.buffer).subspan(c.start, c.end - c.start));
}

// Calls `each` with every component until it returns true; the unprefixed
// iteration text on a failure.
template <class Each>
MaResult<void> iterate(const MultiAddress& ma, Each each) {
  ByteCursor vb{ma.data.buffer};
  while (!vb.isEmpty()) {
    Component c;
    if (ReadFailure f = readComponent(vb, c); f != ReadFailure::None)
      return err(failureText(f, c, false));
    if (each(c)) break;
  }
  return ok();
}

MaResult<Component> firstComponent(const MultiAddress& ma) {
  ByteCursor vb{ma.data.buffer};
  Component c;
  if (ReadFailure f = readComponent(vb, c); f != ReadFailure::None)
    return err(failureText(f, c, true));
  return ok(c);
}

// ---- hashing for hash tables ----

uint64_t mix(uint64_t h, uint64_t v) {
  uint64_t r = h + v;
  r += r << 10;
  return r ^ (r >> 6);
}
uint64_t mixFinish(uint64_t h) {
  uint64_t r = h + (h << 3);
  r ^= r >> 11;
  return r + (r << 15);
}
uint64_t hashInt(uint64_t x) {
  auto hiXorLo = [](uint64_t a, uint64_t b) {
    unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
    return static_cast<uint64_t>(p >> 64) ^ static_cast<uint64_t>(p);
  };
  return hiXorLo(hiXorLo(0xa0761d6478bd642f, x ^ 0xe7037ed1a0b428db), 0xeb44accab455d16d);
}

const std::string kPrefix = "multiaddress: ";

}  // namespace

const MaProtocolEntry& getProtocol(MultiCodec code) {
  auto it = std::lower_bound(std::begin(CodeAddresses), std::end(CodeAddresses), code,
                             [](const MaProtocolEntry& e, MultiCodec c) { return e.code < c; });
  return (it != std::end(CodeAddresses) && it->code == code) ? *it : kUnlisted;
}

const MaProtocolEntry& getProtocol(std::string_view name) {
  MultiCodec code = codec(name);
  return code == InvalidMultiCodec ? kUnlisted : getProtocol(code);
}

// ---- constructors ----

// Text grammar: "/" name ["/" value] ..., trailing slashes ignored; a path
// protocol (unix, memory) takes the whole rest of the text as its value.
MaResult<MultiAddress> MultiAddress::init(std::string_view text) {
  if (text.empty() || text == "/") return err(kPrefix + "Address must not be empty!");
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    size_t slash = text.find('/', start);
    parts.push_back(text.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (!parts[0].empty()) return err(kPrefix + "Invalid MultiAddress, must start with `/`");
  MultiAddress ma;
  ma.data = initVBuffer();
  for (size_t i = 1; i < parts.size();) {
    std::string name(parts[i]);
    const MaProtocolEntry& e = getProtocol(name);
    if (e.kind == K::Unlisted) return err(kPrefix + "Unsupported protocol '" + name + "'");
    if (e.kind == K::NoValue) {
      write(ma.data, e.code);
      ++i;
      continue;
    }
    if (e.coder.textToBuffer == nullptr)
      return err(kPrefix + "Missing protocol '" + name + "' transcoder");
    if (i + 1 >= parts.size()) return err(kPrefix + "Missing protocol '" + name + "' argument");
    std::string value;
    if (e.kind == K::TrailingPath) {
      for (size_t k = i + 1; k < parts.size(); ++k) (value += '/') += parts[k];
    } else {
      value = parts[i + 1];
    }
    write(ma.data, e.code);
    if (!e.coder.textToBuffer(value, ma.data))
      return err(kPrefix + "Error encoding `" + name + "/" + value + "`");
    if (e.kind == K::TrailingPath) break;
    i += 2;
  }
  ma.data.finish();
  return ok(std::move(ma));
}

MaResult<MultiAddress> MultiAddress::init(ByteView bytes) {
  if (bytes.empty()) return err(kPrefix + "Address must not be empty!");
  MultiAddress ma = wrapBytes(bytes);
  if (!ma.validate()) return err(kPrefix + "Incorrect MultiAddress!");
  return ok(std::move(ma));
}

MaResult<MultiAddress> MultiAddress::init(MultiCodec code, ByteView value) {
  const MaProtocolEntry& e = getProtocol(code);
  if (e.kind == K::Unlisted) return err(kPrefix + "Protocol not found");
  MultiAddress ma;
  ma.data = initVBuffer();
  if (e.kind == K::NoValue) {
    if (!value.empty()) return err(kPrefix + "Value must be empty for markers");
    write(ma.data, code);
  } else {
    if (value.empty()) return err(kPrefix + "Value must not be empty array");
    write(ma.data, code);
    if (e.kind == K::FixedSize)
      ma.data.writeArray(value);
    else
      ma.data.writeSeq(value);
  }
  ma.data.finish();
  return ok(std::move(ma));
}

MaResult<MultiAddress> MultiAddress::init(const TransportAddress& address, int protocol) {
  if (protocol != IPPROTO_TCP && protocol != IPPROTO_UDP)
    return err(kPrefix + "protocol should be either TCP or UDP");
  MultiCodec transport = codec(protocol == IPPROTO_TCP ? "tcp" : "udp");
  MultiAddress ma;
  ma.data = initVBuffer();
  switch (address.family) {
    case AddressFamily::IPv4:
    case AddressFamily::IPv6:
      if (address.family == AddressFamily::IPv4) {
        write(ma.data, codec("ip4"));
        ma.data.writeArray(address.address_v4());
      } else {
        write(ma.data, codec("ip6"));
        ma.data.writeArray(address.address_v6());
      }
      write(ma.data, transport);
      writePort(ma.data, address.port);
      break;
    case AddressFamily::Unix: {
      // Only the path: the zero padding of the socket field is not part of the
      // address, so equal paths give equal addresses.
      const auto& p = address.address_un();
      size_t n = std::find(p.begin(), p.end(), 0) - p.begin();
      write(ma.data, MultiCodec(kUnix));
      ma.data.writeSeq(ByteView(p).first(n));
      break;
    }
    default:
      break;
  }
  ma.data.finish();
  return ok(std::move(ma));
}

// ---- printing ----

MaResult<std::string> MultiAddress::toString() const {
  VBuffer vb = initVBuffer(data.buffer);
  std::string out;
  while (!vb.isEmpty()) {
    uint64_t code = 0;
    if (vb.readVarint(code) == -1) return err(kPrefix + "Malformed binary address!");
    const MaProtocolEntry& e = getProtocol(MultiCodec(static_cast<int64_t>(code)));
    if (e.kind == K::Unlisted)
      return err(kPrefix + "Unsupported protocol '" + std::to_string(code) + "'");
    std::string name = ravo::toString(e.code);
    out += '/';
    out += name;
    if (e.kind == K::NoValue) continue;
    if (e.coder.bufferToText == nullptr)
      return err(kPrefix + "Missing protocol '" + name + "' coder");
    std::string value;
    if (!e.coder.bufferToText(vb, value)) return err(kPrefix + "Decoding protocol error");
    if (e.kind == K::TrailingPath && !value.empty() && value[0] == '/') value.erase(0, 1);
    out += '/';
    out += value;
  }
  return ok(std::move(out));
}

std::string toString(const MultiAddress& ma) {
  auto r = ma.toString();
  return r.isOk() ? r.value() : r.error();
}

// ---- the first component ----

MaResult<MultiCodec> MultiAddress::protoCode() const {
  auto c = firstComponent(*this);
  if (c.isErr()) return err(c.error());
  return ok(c.value().code);
}

MaResult<std::string> MultiAddress::protoName() const {
  auto c = firstComponent(*this);
  if (c.isErr()) return err(c.error());
  return ok(ravo::toString(c.value().code));
}

MaResult<int> MultiAddress::protoArgument(std::span<uint8_t> buffer) const {
  VBuffer vb = initVBuffer(data.buffer);
  uint64_t code = 0;
  if (vb.readVarint(code) == -1) return err(kPrefix + "Malformed binary address!");
  const MaProtocolEntry& e = getProtocol(MultiCodec(static_cast<int64_t>(code)));
  switch (e.kind) {
    case K::FixedSize:
      // A value that is not all there has no length to report, whatever the
      // size of the caller's buffer.
      if (!vb.isEnough(e.size)) return err(kPrefix + "Decoding protocol error");
      if (buffer.size() >= static_cast<size_t>(e.size))
        (void)vb.readArray(buffer.first(static_cast<size_t>(e.size)));
      return ok(e.size);
    case K::LengthPrefixed:
    case K::TrailingPath: {
      Component c;
      ByteCursor whole{data.buffer};
      if (readComponent(whole, c) != ReadFailure::None)
        return err(kPrefix + "Decoding protocol error");
      size_t n = c.valueEnd - c.valueStart;
      if (buffer.size() >= n && n > 0)
        std::copy_n(data.buffer.begin() + c.valueStart, n, buffer.begin());
      return ok(static_cast<int>(n));
    }
    case K::NoValue:
      return ok(0);
    default:
      return err(kPrefix + "Unsupported protocol '" + std::to_string(code) + "'");
  }
}

MaResult<Bytes> MultiAddress::protoAddress() const {
  Bytes buffer(data.buffer.size());
  auto r = protoArgument(buffer);
  if (r.isErr()) return err(r.error());
  buffer.resize(static_cast<size_t>(r.value()));
  return ok(std::move(buffer));
}

// ---- components ----

MaResult<MultiAddress> MultiAddress::getPart(int64_t index) const {
  if (index < 0) return err(kPrefix + "negative index gived to getPart");
  ByteCursor vb{data.buffer};
  Component c;
  for (int64_t i = 0; i <= index; ++i)
    if (ReadFailure f = readComponent(vb, c); f != ReadFailure::None)
      return err(failureText(f, c, true));
  return ok(componentOf(*this, c));
}

MaResult<MultiAddress> MultiAddress::operator[](BackwardsIndex index) const {
  auto n = len();
  if (n.isErr()) return err(n.error());
  return getPart(n.value() - index.n);
}

namespace {

MaResult<MultiAddress> findCode(const MultiAddress& ma, MultiCodec code, const char* missing) {
  MultiAddress found;
  bool any = false;
  auto r = iterate(ma, [&](const Component& c) {
    if (c.code != code) return false;
    found = componentOf(ma, c);
    return any = true;
  });
  if (r.isErr()) return err(r.error());
  if (!any) return err(std::string(missing));
  return ok(std::move(found));
}

}  // namespace

MaResult<MultiAddress> MultiAddress::getPart(MultiCodec code) const {
  return findCode(*this, code, "no such codec in multiaddress");
}

MaResult<MultiAddress> MultiAddress::operator[](MultiCodec code) const {
  return findCode(*this, code, "multiaddress: Codec is not present in address");
}

MaResult<MultiAddress> MultiAddress::getParts(int64_t first, int64_t last) const {
  MultiAddress out;
  out.data = initVBuffer();
  for (int64_t i = first; i <= last; ++i) {
    auto part = getPart(i);
    if (part.isErr()) return err(part.error());
    if (auto r = out.append(part.value()); r.isErr()) return err(r.error());
  }
  return ok(std::move(out));
}

MaResult<MultiAddress> MultiAddress::getParts(int64_t first, BackwardsIndex last) const {
  auto n = len();
  if (n.isErr()) return err(n.error());
  return getParts(first, n.value() - last.n);
}

MaResult<int> MultiAddress::len() const {
  int n = 0;
  auto r = iterate(*this, [&](const Component&) { return ++n, false; });
  if (r.isErr()) return err(r.error());
  return ok(n);
}

MaResult<std::vector<MultiCodec>> MultiAddress::protocols() const {
  std::vector<MultiCodec> codes;
  auto r = iterate(*this, [&](const Component& c) { return codes.push_back(c.code), false; });
  if (r.isErr()) return err(r.error());
  return ok(std::move(codes));
}

MaResult<bool> MultiAddress::contains(MultiCodec code) const {
  bool found = false;
  auto r = iterate(*this, [&](const Component& c) { return found = c.code == code; });
  if (r.isErr()) return err(r.error());
  return ok(found);
}

// ---- joining ----

MaResult<void> MultiAddress::append(const MultiAddress& b) {
  data.buffer.insert(data.buffer.end(), b.data.buffer.begin(), b.data.buffer.end());
  if (!validate()) return err(kPrefix + "Incorrect MultiAddress!");
  return ok();
}

MultiAddress& MultiAddress::operator&=(const MultiAddress& b) {
  if (auto r = append(b); r.isErr()) throw maErr(r.error());
  return *this;
}

MaResult<MultiAddress> concat(const MultiAddress& a, const MultiAddress& b) {
  MultiAddress out;
  out.data = initVBuffer();
  out.data.buffer = a.data.buffer;
  out.data.buffer.insert(out.data.buffer.end(), b.data.buffer.begin(), b.data.buffer.end());
  if (!out.validate()) return err(kPrefix + "Incorrect MultiAddress!");
  return ok(std::move(out));
}

MultiAddress operator&(const MultiAddress& a, const MultiAddress& b) {
  auto r = concat(a, b);
  if (r.isErr()) throw maErr(r.error());
  return std::move(r).value();
}

MaError maErr(std::string_view text) {
  return MaError(std::string(text));
}

// ---- checks ----

bool MultiAddress::validate() const {
  VBuffer vb = initVBuffer(data.buffer);
  while (!vb.isEmpty()) {
    uint64_t code = 0;
    if (vb.readVarint(code) == -1) return false;
    const MaProtocolEntry& e = getProtocol(MultiCodec(static_cast<int64_t>(code)));
    if (e.kind == K::Unlisted) return false;
    if (e.kind == K::NoValue) continue;
    if (e.coder.checkBuffer == nullptr || !e.coder.checkBuffer(vb)) return false;
  }
  return true;
}

size_t MultiAddress::hash() const {
  std::string_view bytes(reinterpret_cast<const char*>(data.buffer.data()), data.buffer.size());
  uint64_t h = mix(0, std::hash<std::string_view>{}(bytes));
  h = mix(h, hashInt(static_cast<uint64_t>(data.offset)));
  return mixFinish(h);
}

bool areAddrsConsistent(const MultiAddress& a, const MultiAddress& b) {
  auto pa = a.protocols(), pb = b.protocols();
  if (pa.isErr() || pb.isErr() || pa.value().size() != pb.value().size()) return false;
  const auto& ca = pa.value();
  const auto& cb = pb.value();
  for (size_t i = 0; i < ca.size(); ++i) {
    if (ca[i] == cb[i]) continue;
    if (i != 0) return false;
    std::string_view an = codecName(ca[0]), bn = codecName(cb[0]);
    bool ok = ((bn == "dns" || bn == "dnsaddr") && (an == "ip4" || an == "ip6")) ||
              (bn == "dns4" && an == "ip4") || (bn == "dns6" && an == "ip6");
    if (!ok) return false;
  }
  return true;
}

// ---- protobuf fields ----

ProtoResult<bool> getField(const ProtoBuffer& pb, uint64_t field, MultiAddress& out) {
  Bytes raw;
  auto r = getField(pb, field, raw);
  if (r.isErr() || !r.value()) return r;
  auto ma = MultiAddress::init(ByteView(raw));
  if (ma.isErr()) return err(ProtoError::IncorrectBlob);
  out = std::move(ma.value());
  return ok(true);
}

ProtoResult<bool> getRepeatedField(const ProtoBuffer& pb, uint64_t field,
                                   std::vector<MultiAddress>& out) {
  RAVO_LOG_TOPICS("libp2p multiaddress");
  out.clear();
  std::vector<Bytes> blobs;
  auto r = getRepeatedField(pb, field, blobs);
  if (r.isErr() || !r.value()) return r;
  for (const Bytes& blob : blobs) {
    auto ma = MultiAddress::init(ByteView(blob));
    if (ma.isOk()) {
      out.push_back(std::move(ma.value()));
    } else {
      RAVO_DEBUG("Unsupported MultiAddress in blob", (ma, blob));
    }
  }
  if (out.empty()) return err(ProtoError::IncorrectBlob);
  return ok(true);
}

// ---- patterns ----

MaMatchResult matchPart(const MaPattern& pattern, std::span<const MultiCodec> codes) {
  switch (pattern.op) {
    case MaPatternOp::Eq:
      if (!codes.empty() && codes[0] == pattern.value)
        return {true, std::vector<MultiCodec>(codes.begin() + 1, codes.end())};
      return {};
    case MaPatternOp::Or: {
      MaMatchResult best;
      for (const MaPattern& alt : pattern.args) {
        MaMatchResult r = matchPart(alt, codes);
        if (r.matched && (!best.matched || r.rest.size() < best.rest.size())) best = std::move(r);
      }
      return best;
    }
    case MaPatternOp::And: {
      if (codes.size() < pattern.args.size()) return {};
      MaMatchResult r{true, std::vector<MultiCodec>(codes.begin(), codes.end())};
      for (const MaPattern& part : pattern.args) {
        MaMatchResult next = matchPart(part, r.rest);
        if (!next.matched) return {false, std::move(next.rest)};
        r = std::move(next);
      }
      return r;
    }
  }
  return {};
}

bool match(const MaPattern& pattern, const MultiAddress& address) {
  auto codes = address.protocols();
  if (codes.isErr()) return false;
  MaMatchResult r = matchPart(pattern, codes.value());
  return r.matched && r.rest.empty();
}

bool matchPartial(const MaPattern& pattern, const MultiAddress& address) {
  auto codes = address.protocols();
  return codes.isOk() && matchPart(pattern, codes.value()).matched;
}

}  // namespace ravo
