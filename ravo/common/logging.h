// The node's logging set-up: decides where the log records go. The configured
// format's sink writes each line to standard output and flushes it; the other
// sink gets the writer that drops its lines.
//
// Called on a node's worker thread when it starts (`DEBUG`, `TEXT`) and when
// the node is created from its configuration (the configured level and
// format). The writers it installs are process-wide and serve every thread;
// standard I/O keeps each line whole.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/enums.h"
#include "foundation/quillspire/levels.h"
#include "foundation/quillspire/output.h"

namespace ravo {

enum class LogFormat : uint8_t { TEXT = 0, JSON = 1 };
RAVO_ENUM_NAMES(LogFormat, TEXT, JSON)

// The boolean words the node reads in its environment and in REST queries:
// y, yes, true, 1, on and n, no, false, 0, off, after lower-casing and
// dropping every "_"; nothing for any other text.
std::optional<bool> parseBoolText(std::string_view text);

// Colours stay on unless "NO_COLOR" reads as a true boolean (y, yes, true, 1,
// on; case and underscores ignored); then the level and the writers are set.
void setupLog(LogLevel level, LogFormat format);
void setupLogLevel(LogLevel level);
// Installs the writers of both sinks for `format`; with colours off, text lines
// lose their colour sequences on the way out.
void setupLogFormat(LogFormat format, bool colors);

// Writers: standard output, the same without colour sequences, and nothing.
void stdoutOutputWriter(LogLevel level, std::string_view line);
void stdoutNoColorOutputWriter(LogLevel level, std::string_view line);
inline constexpr LogWriter noOutputWriter = &discardLogOutput;

// Writes `text` in one write and flushes `file`; a failure of either is
// reported through `logLoggingFailure` with the text itself, and the caller
// goes on.
void writeAndFlush(FILE* file, std::string_view text);

// `text` without its complete colour sequences (ESC "[" digits and ";" "m");
// any other ESC stays.
std::string stripAnsi(std::string_view text);

}  // namespace ravo
