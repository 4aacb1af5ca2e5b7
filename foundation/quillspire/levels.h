// Log levels and the two process-wide sink levels: the filtering half of the
// logging library. Every log statement asks these levels, before it builds
// anything, whether any sink wants it.
//
// There are exactly two sinks, addressed by index: 0 is the text-line sink, 1 the
// JSON sink; a sink mask has bit i set when sink i takes a record.
//
// Shared by all threads: the sink levels are one-byte atomic cells, written by
// `setLogLevel` from any thread and read without a lock by every statement. A
// statement that runs while the level changes may see the old level for one
// sink and the new one for the other.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/enums.h"
#include "foundation/errors.h"

namespace ravo {

// `NONE` is both "no level of its own" (on a topic) and "no limit" (on a sink):
// every statement level is at least `NONE`, so until a level is set everything
// passes.
enum class LogLevel : uint8_t { NONE = 0, TRACE, DEBUG, INFO, NOTICE, WARN, ERROR, FATAL };
RAVO_ENUM_NAMES(LogLevel, NONE, TRACE, DEBUG, INFO, NOTICE, WARN, ERROR, FATAL)

inline constexpr size_t kSinkCount = 2;
inline constexpr uint8_t kTextSinkBit = 1;  // sink 0
inline constexpr uint8_t kJsonSinkBit = 2;  // sink 1

// The texts of an enumeration's values compare with the first character as it
// is and the rest case- and underscore-insensitive: for `LogLevel`, "INFO",
// "Info" and "I_N_F_O" name `INFO`, "info" names nothing. Callers that want
// lower-case input accepted raise its first character themselves. `ValueError`
// "Invalid enum value: " followed by the text as given when nothing matches.
template <NamedEnum E>
E parseEnum(std::string_view text);

// Per-sink run-time settings. The topic counts stay 0: nothing in the system
// enables or requires a topic.
struct SinkSettings {
  std::atomic<LogLevel> logLevel{LogLevel::NONE};
  int64_t enabledTopicCount = 0;
  int64_t requiredTopicCount = 0;
};

extern std::array<SinkSettings, kSinkCount> runtimeConfig;

// Sets both sinks' level (text sink first) and the statements' gate; callable
// from any thread, effective for every thread's next statements.
void setLogLevel(LogLevel level);

namespace levels_detail {
// The lowest of the sink levels: a statement below it is wanted by no sink.
extern std::atomic<LogLevel> gLevelGate;
std::string normalizeEnumText(std::string_view text);
}  // namespace levels_detail

// The first test of every log statement: one relaxed load, no call.
inline bool logLevelEnabled(LogLevel level) noexcept {
  return level >= levels_detail::gLevelGate.load(std::memory_order_relaxed);
}

template <NamedEnum E>
E parseEnum(std::string_view text) {
  std::string wanted = levels_detail::normalizeEnumText(text);
  for (const auto& e : enumEntries<E>())
    if (levels_detail::normalizeEnumText(e.name) == wanted) return e.value;
  throw ValueError("Invalid enum value: " + std::string(text));
}

}  // namespace ravo
