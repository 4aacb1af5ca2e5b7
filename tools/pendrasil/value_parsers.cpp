/*
 * Turns option texts into typed values, throwing `ValueError` for a text it refuses. The compound
 * forms are split at colons first, then each half goes to a reader for its own type, and errors
 * from those readers are replaced by the fixed messages here. Two hexadecimal paths exist: the
 * node key is checked digit by digit before decoding, while mix keys go straight to the forgiving
 * decoder and are judged by length.
 */
#include "tools/pendrasil/value_parsers.h"

#include <algorithm>

#include "foundation/json_serialization/reader.h"
#include "libp2p/crypto/util.h"
#include "libp2p/multiaddress.h"
#include "ravo/ravo_core/topics/pubsub_topic.h"
#include "tools/pendrasil/url_patterns.h"

namespace ravo {

namespace {

// Shared by the unreadable and the out-of-range case, so both are refused in the same words.
constexpr std::string_view kPortMessage =
    "The supplied port must be an integer value in the range 1-65535";
constexpr std::string_view kNodeKeyMessage =
    "Invalid private key: expected 64 hexadecimal digits, with or without 0x";
constexpr std::string_view kTopicMessage =
    "Invalid pubsub topic. Pubsub topics must be in the format "
    "/ravo/2/rs/<cluster-id>/<shard-id>";

// The parts of a text split at every ":".
std::vector<std::string_view> splitColons(std::string_view text) {
  // The parts are views into `text` and live no longer than it does. Empty parts are kept: "a::b"
  // gives three parts, and an empty text gives one empty part, so callers can rely on the count.
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t c; (c = text.find(':', start)) != std::string_view::npos; start = c + 1)
    parts.push_back(text.substr(start, c - start));
  parts.push_back(text.substr(start));
  return parts;
}

// The shard id of a static-sharding pubsub topic (its cluster id is dropped);
// nothing when the text is no such topic.
std::optional<uint16_t> staticShardOfTopic(std::string_view text) {
  auto shard = RelayShard::parse(text);
  if (shard.isErr()) return std::nullopt;
  return shard.value().shardId;
}

// Gives 0 to 15, or -1 for anything that is no hexadecimal digit; "c" and "C" both give 12.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

uint16_t parsePort(std::string_view text) {
  // The number is read at 64 bits and narrowed only after the range check. Narrowed first, 70000
  // would turn into 4464 and pass as a port.
  int64_t v = 0;
  try {
    v = pendrasil::parseInt64(text);
  } catch (const ValueError&) {
    throw ValueError(std::string(kPortMessage));
  }
  if (v < 1 || v > 65535) throw ValueError(std::string(kPortMessage));
  return static_cast<uint16_t>(v);
}

bool isNumber(std::string_view text) {
  // The exception is the answer here and the value is dropped. Signs and size do not matter, so
  // "-1" and "70000" count as numbers too.
  try {
    (void)pendrasil::parseInt64(text);
    return true;
  } catch (const ValueError&) {
    return false;
  }
}

EthRpcUrl parseEthRpcUrl(std::string_view text) {
  // The WebSocket test comes first so that such a URL gets its own message; the HTTP pattern would
  // refuse it as merely invalid.
  UrlMatch ws = matchWebSocketRpcUrl(text);
  if (ws == UrlMatch::matches)
    throw ValueError("Websocket RPC URL is not supported, Please use an HTTP URL");
  if (ws == UrlMatch::invalidUtf8 || matchHttpRpcUrl(text) != UrlMatch::matches)
    throw ValueError("Invalid HTTP RPC URL");
  return EthRpcUrl{std::string(text)};
}

ProtectedShard parseProtectedShard(std::string_view text) {
  auto parts = splitColons(text);
  if (parts.size() != 2)
    throw ValueError("Invalid format for protected shard expected shard:publickey");
  auto key = SkPublicKey::fromHex(parts[1]);
  if (key.isErr()) throw ValueError("Invalid public key");
  ProtectedShard shard;
  shard.key = key.value();
  // Whatever reads as a number is treated as a shard id and is never tried as a topic. For
  // example, "/ravo/2/rs/1/5" is no number, so it goes to the topic reader and yields shard 5.
  if (isNumber(parts[0])) {
    shard.shard = pendrasil::parseUnsignedOf<uint16_t>(parts[0]);
  } else {
    auto id = staticShardOfTopic(parts[0]);
    if (!id) throw ValueError(std::string(kTopicMessage));
    shard.shard = *id;
  }
  return shard;
}

Bytes decodeHexPrefix(std::string_view text) {
  size_t i = 0;
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
    i = 2;
  else if (!text.empty() && (text[0] == 'x' || text[0] == 'X'))
    i = 1;
  Bytes out;
  // Rounded up for an odd last digit: three digits need two bytes. `parseNodeKey` also gains from
  // this, since its 32 bytes fit without the buffer being moved, and its wipe reaches only the
  // final buffer.
  out.reserve((text.size() - i + 1) / 2);
  for (; i < text.size(); i += 2) {
    int hi = hexValue(text[i]);
    if (hi < 0) break;
    int lo = i + 1 < text.size() ? hexValue(text[i + 1]) : -1;
    // "abc" gives the bytes 0xab and 0xc0. A bad second digit counts as 0 as well, so "1g" gives
    // 0x10 and decoding then ends.
    out.push_back(static_cast<uint8_t>(hi << 4 | (lo < 0 ? 0 : lo)));
    if (lo < 0) break;
  }
  return out;
}

PrivateKey parseNodeKey(std::string_view text) {
  // Exactly the key's digits: the forgiving decoder took 63 digits, or
  // digits followed by anything, for some other key than the one meant.
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
    text.remove_prefix(2);
  if (text.size() != 64 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return hexValue(c) >= 0; }))
    throw ValueError(std::string(kNodeKeyMessage));
  // After the check above the decoder cannot stop early or find a prefix to skip, so this is
  // exactly 32 bytes.
  Bytes raw = decodeHexPrefix(text);
  auto key = SkSecretKey::fromRaw(raw);
  // The raw bytes are wiped before the result is tested, so the refusal path clears them too.
  if (!raw.empty()) burnMem(raw.data(), raw.size());
  if (key.isErr()) throw ValueError("Invalid private key");
  return PrivateKey(key.value());
}

MixNodePubInfo parseMixNodePubInfo(std::string_view text) {
  auto parts = splitColons(text);
  // The colon is the separator, so a multiaddress that itself contains colons splits into more
  // than two parts and is refused here, before its address type is looked at.
  if (parts.size() != 2)
    throw ValueError("Invalid format for mix node expected multiaddr:mixPublicKey");
  auto addr = MultiAddress::init(parts[0]);
  if (addr.isErr()) throw ValueError("Invalid multiaddress format");
  auto hasIp4 = addr.value().contains(codec("ip4"));
  if (hasIp4.isErr() || !hasIp4.value())
    throw ValueError("Invalid format for ip address, expected a ipv4 multiaddress");
  Bytes key = decodeHexPrefix(parts[1]);
  // The decoder reports no errors, so a text with no usable digits shows up only as a wrong
  // length. The test also keeps the conversion below to full-size keys.
  if (key.size() != Curve25519KeySize)
    throw ValueError("Invalid mix public key: expected 32 bytes");
  return MixNodePubInfo{std::string(parts[0]), intoCurve25519Key(key)};
}

IpAddress defaultListenAddress() {
  IpAddress ip;
  ip.family = AddressFamily::IPv4;
  return ip;
}

int64_t defaultColocationLimit() {
  return 5;
}

std::vector<std::string> jsonArrayElementTexts(std::string_view text) {
  auto refuse = [&]() -> ValueError {
    return ValueError("Could not parse sequence: " + std::string(text));
  };
  std::vector<std::string> out;
  try {
    JsonReader r(unsafeMemoryInput(text));
    if (r.tokKind() != JsonValueKind::Array) throw refuse();
    r.walkArray([&] {
      if (r.tokKind() == JsonValueKind::String) {
        out.push_back(r.parseString());
        return;
      }
      std::string value = r.parseAsString();
      size_t first = value.find_first_not_of('"');
      size_t last = value.find_last_not_of('"');
      // A value made up of quotes alone has no first other character, and `substr` would throw on
      // that position, so it becomes an empty string.
      out.push_back(first == std::string::npos ? std::string()
                                               : value.substr(first, last - first + 1));
    });
    if (r.isErr()) throw refuse();
    // Kept inside the `try`, so a `JsonError` raised while finishing becomes the same refusal as
    // one raised in the walk.
    r.finish();
  } catch (const JsonError&) {
    throw refuse();
  }
  return out;
}

}  // namespace ravo
