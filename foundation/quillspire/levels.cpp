/*
 * Holds the sink levels and their gate, and normalises enum texts for `parseEnum` to compare.
 */
#include "foundation/quillspire/levels.h"

namespace ravo {

std::array<SinkSettings, kSinkCount> runtimeConfig;

namespace levels_detail {

std::atomic<LogLevel> gLevelGate{LogLevel::NONE};

std::string normalizeEnumText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (i == 0) {
      out += c;
    } else if (c != '_') {
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
  }
  return out;
}

}  // namespace levels_detail

void setLogLevel(LogLevel level) {
  // Both sinks get the same level, so storing it in the gate keeps the gate at the lowest sink
  // level.
  for (auto& sink : runtimeConfig) sink.logLevel.exchange(level);
  levels_detail::gLevelGate.store(level);
}

}  // namespace ravo
