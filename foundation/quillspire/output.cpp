/*
 * Builds each log line for the two sinks and passes it to whichever writer the shared output table
 * holds. A record goes through prepareOutput, initLogRecord, its properties and flushRecord in
 * that order, and its mask must stay the same throughout, because the JSON object opened by the
 * header is closed only by the flush. The output table is shared by all threads through atomics,
 * while the timestamp cache and thread id belong to one thread. The UTF-8 helpers repair text on
 * its way into JSON strings.
 */
#include "foundation/quillspire/output.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <limits>

namespace ravo {

std::array<DynamicOutput, kSinkCount> defaultQuillspireStreamOutputs;

bool hasNoColor() {
  const char* v = std::getenv("NO_COLOR");
  return v != nullptr && *v != '\0';
}

void createDynamicOutput(DynamicOutput& output) {
  output.currentRecordLevel.store(LogLevel::NONE);
  output.writer.store(nullptr);
  output.colors.store(!hasNoColor());
}

namespace {
// Runs during static initialization, after the table defined above in the same file. A writer
// stored before this point is reset to null, so writers have to be installed later.
[[maybe_unused]] const bool outputsCreated = [] {
  for (auto& output : defaultQuillspireStreamOutputs) createDynamicOutput(output);
  return true;
}();
}  // namespace

void discardLogOutput(LogLevel, std::string_view) {}

uint8_t liveSinks() noexcept {
  uint8_t mask = 0;
  for (size_t i = 0; i < kSinkCount; ++i) {
    // Relaxed order is enough: a writer is a plain function, so no other data has to become
    // visible together with the pointer.
    LogWriter w = defaultQuillspireStreamOutputs[i].writer.load(std::memory_order_relaxed);
    // Bit i stands for sink i, so with only the second sink live the result is 2.
    if (w != nullptr && w != &discardLogOutput) mask |= static_cast<uint8_t>(1u << i);
  }
  return mask;
}

// ---- UTF-8 ----

namespace {

// Whether the bytes at `p` start a well-formed UTF-8 sequence; `len` is its
// length, or else the length of the maximal ill-formed prefix to replace.
bool utf8Step(const uint8_t* p, const uint8_t* end, size_t& len) {
  // Reads a byte at once, so callers must make sure that `p` is not `end`.
  uint8_t b = p[0];
  if (b < 0x80) {
    len = 1;
    return true;
  }
  size_t need;
  uint8_t lo = 0x80, hi = 0xBF;  // the range of the second byte
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1;
  } else if (b == 0xE0) {
    need = 2, lo = 0xA0;  // no overlong forms
  } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
    need = 2;
  } else if (b == 0xED) {
    need = 2, hi = 0x9F;  // no surrogates
  } else if (b == 0xF0) {
    need = 3, lo = 0x90;
  } else if (b >= 0xF1 && b <= 0xF3) {
    need = 3;
  } else if (b == 0xF4) {
    need = 3, hi = 0x8F;  // nothing above U+10FFFF
  } else {
    // Bytes 0x80 to 0xC1 and 0xF5 to 0xFF can't start a sequence, so each is rejected on its own.
    len = 1;
    return false;
  }
  for (size_t i = 1; i <= need; ++i) {
    // The end test comes first, so a cut-off sequence is never read past the text. For E2 82 41
    // the loop stops at i = 2 with len 2: E2 82 is one ill-formed unit and 41 is looked at again
    // as a new start.
    if (p + i == end || p[i] < lo || p[i] > hi) {
      len = i;
      return false;
    }
    // Only the second byte can have a narrowed range; later ones take the full 0x80 to 0xBF.
    lo = 0x80, hi = 0xBF;
  }
  len = need + 1;
  return true;
}

}  // namespace

bool isValidUtf8(std::string_view s) noexcept {
  auto p = reinterpret_cast<const uint8_t*>(s.data());
  auto end = p + s.size();
  size_t len;
  while (p != end) {
    if (*p < 0x80) {
      ++p;
      continue;
    }
    if (!utf8Step(p, end, len)) return false;
    p += len;
  }
  return true;
}

std::string replaceInvalidUtf8(std::string_view s) {
  std::string out;
  // A replaced single byte grows from one byte to three, so the extra 8 covers four such repairs
  // before the string has to grow.
  out.reserve(s.size() + 8);
  auto p = reinterpret_cast<const uint8_t*>(s.data());
  auto end = p + s.size();
  size_t len;
  while (p != end) {
    if (utf8Step(p, end, len))
      out.append(reinterpret_cast<const char*>(p), len);
    else
      out.append("\xEF\xBF\xBD");
    // `len` is at least 1 in both cases, so the loop always moves on.
    p += len;
  }
  return out;
}

void writeLogJsonString(OutputStream& out, std::string_view s) {
  if (isValidUtf8(s)) [[likely]]
    writeJsonString(out, s);
  else
    writeJsonString(out, replaceInvalidUtf8(s));
}

// ---- colours and codes ----

namespace {
// Both tables are indexed by the numeric value of the level, so their order must follow the enum.
constexpr std::array<std::string_view, 8> kLevelCodes = {"   ", "TRC", "DBG", "INF",
                                                         "NTC", "WRN", "ERR", "FAT"};
constexpr std::array<uint8_t, 8> kLevelColors = {37, 37, 90, 96, 35, 33, 91, 31};
constexpr uint8_t kBold = 1;
constexpr uint8_t kTopicsColor = 93;
constexpr size_t kMessageColumn = 42;
constexpr std::string_view kPadding = "                                          ";
// The header writes a slice of this padding up to the full column width; a shorter text would be
// read past its end.
static_assert(kPadding.size() == kMessageColumn);
}  // namespace

std::string_view levelCode(LogLevel level) noexcept {
  // The mask keeps the index inside the table: a value of 9 would read entry 1.
  return kLevelCodes[static_cast<uint8_t>(level) & 7];
}
uint8_t levelColor(LogLevel level) noexcept {
  return kLevelColors[static_cast<uint8_t>(level) & 7];
}

void colorOn(TextLineRecord& text, uint8_t color) {
  if (!text.colors) return;
  text.output->write("\x1b[", 2);
  writeText(*text.output, color);
  text.output->write('m');
}

void colorReset(TextLineRecord& text) {
  if (text.colors) text.output->write("\x1b[0m", 4);
}

// ---- thread id and timestamp ----

namespace {

// Zero means not fetched yet, which works because real thread ids are positive.
thread_local int64_t tlsThreadId = 0;

struct TimestampCache {
  int64_t minute = std::numeric_limits<int64_t>::min();  // no minute formatted yet
  // Neither array has room for a terminator; they are copied by their fixed lengths.
  char dateTime[17];                                     // "yyyy-MM-dd HH:mm:"
  char zone[6];                                          // "+hh:mm"
};
thread_local TimestampCache tlsTimestamp;

std::atomic<log_testing::RealtimeClock> gClockOverride{nullptr};

timespec readClock() {
  if (auto clock = gClockOverride.load(std::memory_order_relaxed)) [[unlikely]]
    return clock();
  timespec ts;
  // The coarse clock is cheap to read but moves only with the kernel tick, so records close
  // together can carry the same time.
  clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  return ts;
}

template <size_t N>
void assignFormatted(char (&target)[N], const char* source, int sourceLen) {
  // `sourceLen` is the count snprintf returns, without the terminator. A five-digit year gives 18
  // characters instead of 17 and ends here rather than being cut.
  if (sourceLen != static_cast<int>(N))
    raiseAssert("Target and source lengths don't match: " + std::to_string(N) + " vs " +
                std::to_string(sourceLen));
  __builtin_memcpy(target, source, N);
}

void formatMinute(TimestampCache& cache, time_t seconds) {
  tm local;
  localtime_r(&seconds, &local);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:", local.tm_year + 1900,
                        local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min);
  assignFormatted(cache.dateTime, buf, n);
  long offset = local.tm_gmtoff;
  char sign = offset < 0 ? '-' : '+';
  // The sign is taken off first so that hours and minutes divide as positive numbers: -12600
  // seconds gives "-03:30".
  if (offset < 0) offset = -offset;
  n = std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, offset / 3600, offset % 3600 / 60);
  assignFormatted(cache.zone, buf, n);
}

void twoDigits(char* out, int64_t v) {
  out[0] = static_cast<char>('0' + v / 10);
  out[1] = static_cast<char>('0' + v % 10);
}

}  // namespace

int64_t getLogThreadId() {
  if (tlsThreadId == 0) [[unlikely]]
    tlsThreadId = gettid();
  return tlsThreadId;
}

TimestampText currentTimestamp() {
  timespec now = readClock();
  int64_t seconds = now.tv_sec;
  // Rounds down before 1970 too. For -1 this gives minute -1 and second 59, where plain division
  // would give minute 0 and a negative second.
  int64_t minute = seconds >= 0 ? seconds / 60 : (seconds - 59) / 60;
  TimestampCache& cache = tlsTimestamp;
  // Within the same minute the date, hour, minute and zone texts are reused, so only the seconds
  // and milliseconds are computed per call.
  if (minute != cache.minute) {
    cache.minute = minute;
    formatMinute(cache, static_cast<time_t>(seconds));
  }
  TimestampText out;
  __builtin_memcpy(out.data(), cache.dateTime, 17);
  int64_t nanos = now.tv_nsec;
  twoDigits(out.data() + 17, seconds - minute * 60);
  out[19] = '.';
  // Milliseconds are cut, not rounded: 45678901 ns writes '0' here and "45" next, giving ".045".
  out[20] = static_cast<char>('0' + nanos / 100000000);
  twoDigits(out.data() + 21, nanos / 1000000 % 100);
  __builtin_memcpy(out.data() + 23, cache.zone, 6);
  return out;
}

void writeTimestamp(OutputStream& out) {
  TimestampText ts = currentTimestamp();
  out.write(ts.data(), static_cast<int64_t>(ts.size()));
}

namespace log_testing {
void setClock(RealtimeClock clock) {
  gClockOverride.store(clock);
  // Without this the next stamp could reuse text formatted before the call for the same minute
  // number.
  tlsTimestamp.minute = std::numeric_limits<int64_t>::min();
}
void setThreadId(int64_t tid) {
  tlsThreadId = tid;
}
}  // namespace log_testing

// ---- the record ----

void prepareOutput(LogRecord& record, LogLevel level) {
  for (size_t i = 0; i < kSinkCount; ++i)
    if (record.mask & (1u << i))
      defaultQuillspireStreamOutputs[i].currentRecordLevel.store(level, std::memory_order_relaxed);
}

void initLogRecord(LogRecord& record, LogLevel level, std::string_view topics,
                   std::string_view message) {
  // Read once, so both sinks show the same time for a record.
  TimestampText ts = currentTimestamp();
  std::string_view tsText(ts.data(), ts.size());
  if (record.mask & kTextSinkBit) {
    TextLineRecord& t = record.text;
    OutputStream& out = *t.output;
    t.level = level;
    // Copied into the record, so its colour codes and resets agree even if the shared flag changes
    // while it is being built.
    t.colors = defaultQuillspireStreamOutputs[0].colors.load(std::memory_order_relaxed);
    colorOn(t, levelColor(level));
    out.write(levelCode(level));
    colorReset(t);
    out.write(' ');
    out.write(tsText);
    out.write(' ');
    colorOn(t, kBold);
    out.write(message);
    // A 14-byte message gets 28 spaces. The test also keeps the unsigned subtraction from wrapping
    // for messages longer than the column.
    if (message.size() < kMessageColumn)
      out.write(kPadding.data(), static_cast<int64_t>(kMessageColumn - message.size()));
    colorReset(t);
    if (!topics.empty()) {
      out.write(' ');
      colorOn(t, levelColor(level));
      out.write("topics");
      colorReset(t);
      out.write('=');
      colorOn(t, kTopicsColor);
      out.write('"');
      out.write(topics);
      out.write('"');
      colorReset(t);
    }
  }
  if (record.mask & kJsonSinkBit) {
    LogJsonWriter& w = *record.json.writer;
    w.init(*record.json.output);
    // The object stays open so that properties become further members.
    w.beginObject();
    if (level != LogLevel::NONE) w.writeMember("lvl", levelCode(level));
    w.writeMember("ts", tsText);
    w.writeMember("msg", message);
    if (!topics.empty()) w.writeMember("topics", topics);
  }
}

namespace {
void handOff(size_t sink, OutputStream& out) {
  // The string lives only until this function returns, so a writer that keeps the line must copy
  // it.
  std::string line = out.getOutput();
  DynamicOutput& output = defaultQuillspireStreamOutputs[sink];
  // Loaded again here, since the writer may have been removed after the mask was computed; the
  // line is then dropped.
  if (LogWriter w = output.writer.load(std::memory_order_relaxed))
    w(output.currentRecordLevel.load(std::memory_order_relaxed), line);
}
}  // namespace

void flushRecord(LogRecord& record) {
  if (record.mask & kTextSinkBit) {
    record.text.output->write('\n');
    handOff(0, *record.text.output);
  }
  if (record.mask & kJsonSinkBit) {
    record.json.writer->endObject();
    record.json.output->write('\n');
    handOff(1, *record.json.output);
  }
}

void logLoggingFailure(std::string_view message, const CatchableError* error) noexcept {
  static constexpr std::string_view kPrefix = "[Quillspire] Log message not delivered: ";
  // Errors while reporting are ignored: there is nowhere left to report them.
  // The lock keeps the two lines of one report together.
  flockfile(stderr);
  // Written by length, because a string_view need not end in a terminator.
  std::fwrite(kPrefix.data(), 1, kPrefix.size(), stderr);
  std::fwrite(message.data(), 1, message.size(), stderr);
  std::fputc('\n', stderr);
  if (error != nullptr) {
    std::fputs(error->what(), stderr);
    std::fputc('\n', stderr);
  }
  std::fflush(stderr);
  funlockfile(stderr);
}

}  // namespace ravo
