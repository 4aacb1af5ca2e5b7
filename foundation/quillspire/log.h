// Log statements: what the rest of the system writes to log.
//
//   RAVO_LOG_TOPICS("ravo node");          // once per .cpp, or inside a function
//   RAVO_INFO("Peer connected", (peerCount, n), (reason, why));
//
// A statement is a macro so that it can test the level before anything else:
// one relaxed atomic load and a compare, and a filtered statement evaluates
// none of its property expressions. The message is a string literal, fixed
// where the statement is written; whatever comes from outside goes into
// properties, whose values are escaped. Each property is (name, value) with an
// identifier as the name; values render as foundation/quillspire/properties.h
// describes. The statement's source file base name and line ("file") and its
// thread id ("tid") come first.
//
// The topics of a statement are the `ravoLogTopics` in scope where it is
// written: `RAVO_LOG_TOPICS` declares them for a file (at namespace scope) or a
// function; without one a statement has no topics. Declare them in .cpp files
// or function bodies, not at namespace scope in headers, where they would leak
// into every includer.
//
// Any thread may log. A recoverable error raised while a statement builds or
// hands off its record (by a value's rendering, a property expression or a
// writer) ends the statement with a report on standard error; it never reaches
// the caller. A statement made while another is being built on the same thread
// (a value's rendering that logs) gets records of its own.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "foundation/preprocessor.h"
#include "foundation/quillspire/levels.h"
#include "foundation/quillspire/output.h"
#include "foundation/quillspire/properties.h"
#include "foundation/quillspire/topics.h"

namespace ravo {

// The constant part of a statement.
struct LogSite {
  LogLevel level;
  std::string_view message;
  std::string_view location;  // "file.cpp:57"
};

// A statement's location text, made at compile time from __FILE__ and __LINE__.
template <size_t N>
struct LocationText {
  char data[N] = {};
  size_t size = 0;
  constexpr std::string_view view() const { return {data, size}; }
};

template <size_t N>
consteval LocationText<N + 11> logLocation(const char (&file)[N], unsigned line) {
  LocationText<N + 11> loc;
  size_t base = 0;
  for (size_t i = 0; i + 1 < N; ++i)
    if (file[i] == '/') base = i + 1;
  for (size_t i = base; i + 1 < N; ++i) loc.data[loc.size++] = file[i];
  loc.data[loc.size++] = ':';
  char digits[10];
  size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + line % 10);
    line /= 10;
  } while (line != 0);
  while (n > 0) loc.data[loc.size++] = digits[--n];
  return loc;
}

// One execution of a statement that some sink takes: wires a record to the
// thread's streams and writes its header, "tid" and "file"; `finish` adds the
// dynamic properties and hands the record off. A record left unfinished (an
// error on the way) is discarded, so the thread's next record starts clean.
class LogStatement {
 public:
  LogStatement(const LogSite& site, const TopicList& topics, uint8_t mask);
  ~LogStatement();
  LogStatement(const LogStatement&) = delete;
  LogStatement& operator=(const LogStatement&) = delete;

  LogRecord& record() noexcept { return record_; }
  void finish();

  struct Buffers;

 private:
  void release() noexcept;

  Buffers* buffers_;
  std::unique_ptr<Buffers> own_;  // when the thread's buffers are in use
  LogRecord record_;
  bool finished_ = false;
};

// Everything of a statement after the level gate.
template <class Properties>
void emitLogRecord(const LogSite& site, const TopicList& topics, Properties&& properties) {
  uint8_t mask = topicsMatch(site.level, topics.records.data(), topics.count) & liveSinks();
  if (mask == 0) return;
  try {
    LogStatement statement(site, topics, mask);
    properties(statement.record());
    statement.finish();
  } catch (const CatchableError& e) {
    logLoggingFailure(site.message, &e);
  }
}

}  // namespace ravo

// The statements' topics where no `RAVO_LOG_TOPICS` is in scope. It lives in the
// global namespace so that a declaration in any namespace or function hides it.
inline constexpr ::ravo::TopicList ravoLogTopics{};

#define RAVO_LOG_TOPICS(text) \
  [[maybe_unused]] static constexpr ::ravo::TopicList ravoLogTopics = ::ravo::topicList(text)

#define RAVO_LOG_PROPERTY_(record, pair) RAVO_LOG_PROPERTY_PAIR_ pair
#define RAVO_LOG_PROPERTY_PAIR_(name, ...) ::ravo::setProperty(ravoLogRecord_, #name, __VA_ARGS__);

#define RAVO_LOG(level, message, ...)                                                           \
  do {                                                                                          \
    if (::ravo::logLevelEnabled(::ravo::LogLevel::level)) [[unlikely]] {                        \
      static constexpr auto ravoLogLocation_ = ::ravo::logLocation(__FILE__, __LINE__);         \
      static constexpr ::ravo::LogSite ravoLogSite_{::ravo::LogLevel::level, "" message,        \
                                                    ravoLogLocation_.view()};                   \
      ::ravo::emitLogRecord(ravoLogSite_, ravoLogTopics,                                        \
                            [&]([[maybe_unused]] ::ravo::LogRecord& ravoLogRecord_) {           \
                              RAVO_PP_FOR_EACH(RAVO_LOG_PROPERTY_, ~__VA_OPT__(, ) __VA_ARGS__) \
                            });                                                                 \
    }                                                                                           \
  } while (0)

#define RAVO_TRACE(message, ...) RAVO_LOG(TRACE, message __VA_OPT__(, ) __VA_ARGS__)
#define RAVO_DEBUG(message, ...) RAVO_LOG(DEBUG, message __VA_OPT__(, ) __VA_ARGS__)
#define RAVO_INFO(message, ...) RAVO_LOG(INFO, message __VA_OPT__(, ) __VA_ARGS__)
#define RAVO_NOTICE(message, ...) RAVO_LOG(NOTICE, message __VA_OPT__(, ) __VA_ARGS__)
#define RAVO_WARN(message, ...) RAVO_LOG(WARN, message __VA_OPT__(, ) __VA_ARGS__)
#define RAVO_ERROR(message, ...) RAVO_LOG(ERROR, message __VA_OPT__(, ) __VA_ARGS__)
#define RAVO_FATAL(message, ...) RAVO_LOG(FATAL, message __VA_OPT__(, ) __VA_ARGS__)
