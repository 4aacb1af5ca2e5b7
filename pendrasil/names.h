// How the option library compares names: option and command names, the words
// "help" and "version", and the enumeration values given as option text are
// matched style-insensitively, so MAX-CONNECTIONS and max-conn_ections both
// name "max-connections". ASCII case is ignored and underscores are dropped;
// hyphens count, so max_connections names nothing.
//
// Stateless functions over texts; any thread.
#pragma once

#include <string>
#include <string_view>

namespace ravo::pendrasil {

// ASCII letters lower-cased and every underscore removed; every other byte
// (hyphens, spaces, non-ASCII bytes) kept.
std::string normalizeWord(std::string_view text);

// The two texts agree after `normalizeWord`.
bool eqIgnoreStyle(std::string_view a, std::string_view b);

// `prefix` begins `text` when underscores are skipped in both and letters are
// compared without ASCII case.
bool startsWithIgnoreStyle(std::string_view text, std::string_view prefix);

// The environment variable of an option: prefix, "_" and the option name,
// upper-cased, with every "-" and blank made "_". An executable named chat-app
// and "max-connections" give CHAT_APP_MAX_CONNECTIONS.
std::string constructEnvKey(std::string_view prefix, std::string_view optionName);
// The same into `out`, whose storage is reused.
void constructEnvKey(std::string& out, std::string_view prefix, std::string_view optionName);

}  // namespace ravo::pendrasil
