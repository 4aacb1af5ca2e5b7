// The two URL patterns of the Ethereum JSON-RPC endpoint option: a WebSocket
// URL (refused: the node reaches the chain over HTTP only) and an HTTP(S) URL.
// Both must match the whole text. They run on PCRE2 in UTF mode, so word
// characters ([\p{L}\p{N}\p{Pc}]) and white space are Unicode's; a text that
// is not valid UTF-8 matches neither.
//
// The patterns are compiled once, on first use, and shared read-only by all
// threads; each match uses match data of its own.
#pragma once

#include <cstdint>
#include <string_view>

namespace ravo {

enum class UrlMatch : uint8_t { matches, noMatch, invalidUtf8 };

// "ws://" or "wss://", a host of two or more dot-separated labels of word
// characters and "-", an optional port of 1 to 5 digits, an optional path.
UrlMatch matchWebSocketRpcUrl(std::string_view text);

// "http://" or "https://", optional "user:password@", a host (a domain name of
// 1-63 character ASCII labels, a dotted IPv4 address, or a bracketed IPv6
// literal), an optional port of 1 to 5 digits (no range check), then optional
// path, query and fragment without white space.
UrlMatch matchHttpRpcUrl(std::string_view text);

}  // namespace ravo
