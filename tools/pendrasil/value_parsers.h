// The node's own option value types and their parsers: ports, IP addresses,
// Ethereum JSON-RPC URLs, protected shards, the node key, mix node entries,
// the log enumerations, and the JSON-array form in which the host's JSON
// configuration gives a list option. Each type gets its `OptionType`
// (pendrasil/parsers.h), so the option table, the loader and shell completion
// treat it like the generic ones.
//
// A refusal is a `ValueError` with a fixed message; the messages of the key,
// topic and multiaddress readers underneath are never shown, and no parser
// echoes a key. Pure functions of their text; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dravent/transports/common.h"
#include "foundation/bytes.h"
#include "foundation/quillspire/levels.h"
#include "libp2p/crypto/crypto.h"
#include "pendrasil/parsers.h"
#include "ravo/common/logging.h"
#include "ravo/factory/option_values.h"

namespace ravo {

// 1 to 65535, read as a whole by the signed integer reader: "The supplied port
// must be an integer value in the range 1-65535".
uint16_t parsePort(std::string_view text);

// The whole text is a signed 64-bit decimal integer (the reader of `parsePort`).
bool isNumber(std::string_view text);

// Refuses a WebSocket URL ("Websocket RPC URL is not supported, Please use an
// HTTP URL") and anything else that is no HTTP(S) URL, invalid UTF-8 included
// ("Invalid HTTP RPC URL").
EthRpcUrl parseEthRpcUrl(std::string_view text);

// "shard:publickey": the shard a number or a static-sharding pubsub topic (its
// shard id kept), the key secp256k1 in hexadecimal, checked first.
ProtectedShard parseProtectedShard(std::string_view text);

// A secp256k1 secret key as exactly 64 hexadecimal digits, with or without
// "0x": "Invalid private key: expected 64 hexadecimal digits, with or
// without 0x" for any other text, "Invalid private key" for a key secp256k1
// refuses.
PrivateKey parseNodeKey(std::string_view text);

// "multiaddr:mixPublicKey": a multiaddress with an ip4 part and a 32-byte key
// in hexadecimal.
MixNodePubInfo parseMixNodePubInfo(std::string_view text);

// The forgiving hexadecimal decoder of key texts: a leading "0x", "0X", "x" or
// "X" is skipped, decoding stops at the first non-digit keeping what it has,
// and an odd last digit is the high half of one more byte.
Bytes decodeHexPrefix(std::string_view text);

// IPv4 0.0.0.0 and 5: the computed defaults of "listen-address" and
// "ip-colocation-limit".
IpAddress defaultListenAddress();
int64_t defaultColocationLimit();

// The texts of a JSON array's elements, in order: a string element as its
// decoded string, any other element as its compact JSON text with every
// double quote at either end removed. "Could not parse sequence: <text>" when
// the text is no JSON, or JSON but no array.
std::vector<std::string> jsonArrayElementTexts(std::string_view text);

}  // namespace ravo

namespace ravo::pendrasil {

struct Port {};

template <>
struct OptionType<Port> : SingleValueType<uint16_t> {
  static std::string name() { return "Port"; }
  static uint16_t parse(std::string_view text) { return parsePort(text); }
};

template <>
struct OptionType<IpAddress> : SingleValueType<IpAddress> {
  static std::string name() { return "IpAddress"; }
  static IpAddress parse(std::string_view text) { return parseIpAddress(text); }
};

template <>
struct OptionType<EthRpcUrl> : SingleValueType<EthRpcUrl> {
  static std::string name() { return "EthRpcUrl"; }
  static EthRpcUrl parse(std::string_view text) { return parseEthRpcUrl(text); }
};

template <>
struct OptionType<ProtectedShard> : SingleValueType<ProtectedShard> {
  static std::string name() { return "ProtectedShard"; }
  static ProtectedShard parse(std::string_view text) { return parseProtectedShard(text); }
};

template <>
struct OptionType<PrivateKey> : SingleValueType<PrivateKey> {
  static std::string name() { return "PrivateKey"; }
  static PrivateKey parse(std::string_view text) { return parseNodeKey(text); }
};

template <>
struct OptionType<MixNodePubInfo> : SingleValueType<MixNodePubInfo> {
  static std::string name() { return "MixNodePubInfo"; }
  static MixNodePubInfo parse(std::string_view text) { return parseMixNodePubInfo(text); }
};

template <>
struct OptionType<LogLevel> : EnumOptionType<LogLevel> {
  static std::string name() { return "logging.LogLevel"; }
};

template <>
struct OptionType<LogFormat> : EnumOptionType<LogFormat> {
  static std::string name() { return "logging.LogFormat"; }
};

// The list of a JSON-array text, each element read by T's parser; an element
// that fails refuses the whole list with its own message.
template <class T>
std::vector<OptionValue<T>> parseJsonList(std::string_view text) {
  std::vector<OptionValue<T>> out;
  for (const auto& element : jsonArrayElementTexts(text)) out.push_back(parseCmdArgAux<T>(element));
  return out;
}

}  // namespace ravo::pendrasil
