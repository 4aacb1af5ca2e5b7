// Log record output: the two sinks' line formats and the hand-off of finished
// lines to their writers.
//
// The text-line sink writes one human-readable line per record (level code,
// timestamp, message padded to a column, topics, key=value properties,
// optionally ANSI-coloured); the JSON sink one compact JSON object per line.
// Each sink has one process-wide `DynamicOutput` whose `writer` receives every
// finished line; the node's logging set-up installs the writers, and until then
// lines are dropped.
//
// Threads: the two `DynamicOutput` records are shared by all threads and every
// field is atomic, so any thread may log while another installs writers. A
// record (`LogRecord`) belongs to the statement that fills it, on the logging
// thread, and writes into that thread's own streams; the timestamp cache and
// the thread id are per thread too. Writers are called on the logging thread.
#pragma once

#include <time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "foundation/errors.h"
#include "foundation/json_serialization/writer.h"
#include "foundation/quillspire/levels.h"
#include "foundation/streams.h"

namespace ravo {

// Receives one finished line (with its final line feed) and the level of the
// sink's current record. A plain function: writers carry no data of their own.
using LogWriter = void (*)(LogLevel level, std::string_view line);

struct DynamicOutput {
  std::atomic<LogLevel> currentRecordLevel{LogLevel::NONE};
  // Only the text sink's flag is ever consulted.
  std::atomic<bool> colors{true};
  std::atomic<LogWriter> writer{nullptr};
};

// The text sink's output first, the JSON sink's second.
extern std::array<DynamicOutput, kSinkCount> defaultQuillspireStreamOutputs;

// True when the environment variable "NO_COLOR" is set and not empty.
bool hasNoColor();
// Resets `output`: level `NONE`, no writer, colours unless `hasNoColor`. The
// library's start-up does this for both sinks, text sink first.
void createDynamicOutput(DynamicOutput& output);

// The writer that drops its line. A sink whose writer is this one, or absent,
// takes no record at all: nothing is built that nobody would read.
void discardLogOutput(LogLevel level, std::string_view line);
// The mask of sinks with a writer that delivers somewhere.
uint8_t liveSinks() noexcept;

// ---- JSON of log records ----

// The JSON sink's writers. Texts in them never make invalid JSON: a byte
// sequence that is not UTF-8 is written as U+FFFD, so every line stays
// parseable whatever bytes a property held.
struct LogJsonFlavor {
  static constexpr bool optionSupport = false;
};
using LogJsonWriter = BasicJsonWriter<LogJsonFlavor>;

bool isValidUtf8(std::string_view s) noexcept;
// `s` with each maximal ill-formed subsequence replaced by U+FFFD.
std::string replaceInvalidUtf8(std::string_view s);
// A JSON string of `s`, repaired as UTF-8 first when it needs it.
void writeLogJsonString(OutputStream& out, std::string_view s);

namespace output_detail {
template <class T>
concept TextValue = json_detail::TextLike<T> || std::is_same_v<T, const char*> ||
    std::is_same_v<T, char*> ||
    (std::is_array_v<T>&& std::is_same_v<std::remove_cv_t<std::remove_extent_t<T>>, char>);

// The bytes of a text value; an absent C text has none.
template <class T>
std::string_view textView(const T& v) {
  if constexpr (std::is_pointer_v<T>)
    return v == nullptr ? std::string_view() : std::string_view(v);
  else if constexpr (std::is_array_v<T>)  // up to the terminator, never past the array
    return std::string_view(v, std::find(v, v + std::extent_v<T>, '\0') - v);
  else
    return std::string_view(v);
}
}  // namespace output_detail

template <class T>
requires output_detail::TextValue<T>
void writeJsonValue(LogJsonWriter& w, const T& v) {
  w.beginElement();
  bool absent = false;
  if constexpr (std::is_pointer_v<T>) absent = v == nullptr;
  if (absent)
    w.stream().write("null");
  else
    writeLogJsonString(w.stream(), output_detail::textView(v));
  w.endElement();
}

// ---- records ----

// The text part of a record: where it writes, the statement's level (the
// colour of its keys) and whether colours are on for it.
struct TextLineRecord {
  OutputStream* output = nullptr;
  LogLevel level = LogLevel::NONE;
  bool colors = false;
};

// The JSON part: where it writes and the compact writer over that stream.
struct JsonRecord {
  OutputStream* output = nullptr;
  LogJsonWriter* writer = nullptr;
};

// What one execution of a log statement fills: each part is written only when
// its bit is in `mask`.
struct LogRecord {
  uint8_t mask = 0;
  TextLineRecord text;
  JsonRecord json;
};

// "TRC" .. "FAT", three spaces for `NONE`.
std::string_view levelCode(LogLevel level) noexcept;
// The SGR foreground number of a level (also its keys' colour).
uint8_t levelColor(LogLevel level) noexcept;
// ESC "[" n "m" and the reset ESC "[0m", written only when the part has colours on.
void colorOn(TextLineRecord& text, uint8_t color);
void colorReset(TextLineRecord& text);

// The calling thread's OS thread id, fetched once per thread.
int64_t getLogThreadId();

// "yyyy-MM-dd HH:mm:ss.mmm+hh:mm" in local time, from the coarse real-time
// clock; the date, time and zone are formatted at most once per minute per thread.
using TimestampText = std::array<char, 29>;
TimestampText currentTimestamp();
void writeTimestamp(OutputStream& out);

// The steps of a statement around its properties (the statement itself wires
// the record to its thread's streams and adds the properties).
// Stores the level as the current record level of each selected sink.
void prepareOutput(LogRecord& record, LogLevel level);
// Starts each selected part and writes its header.
void initLogRecord(LogRecord& record, LogLevel level, std::string_view topics,
                   std::string_view message);
// Finishes each selected part and hands it to its sink's writer (text sink first).
void flushRecord(LogRecord& record);

// Reports on standard error a statement that could not be delivered:
// "[Quillspire] Log message not delivered: " and `message`, then the error's
// message on a line of its own when there is one. Never fails.
void logLoggingFailure(std::string_view message, const CatchableError* error) noexcept;

namespace log_testing {
// Replaces the real-time clock of every thread (null restores it) and forgets
// the calling thread's cached minute.
using RealtimeClock = timespec (*)();
void setClock(RealtimeClock clock);
// Replaces the calling thread's cached thread id (0 fetches it anew).
void setThreadId(int64_t tid);
}  // namespace log_testing

}  // namespace ravo
