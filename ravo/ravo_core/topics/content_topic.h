// Content topics: what an application's messages are about, carried in every
// message as "/application/version/topic-name/encoding", optionally with a
// leading decimal generation ("/0/ravo/2/default-content/proto"). Automatic
// sharding, the lightpush and filter services and the relay API work with the
// parsed form, `NsContentTopic`.
//
// `ParsingError` is the error of both topic grammars (this one and the
// static-sharding pubsub topics of `pubsub_topic`).
//
// Plain values and pure functions; usable from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/enums.h"
#include "foundation/quillspire/properties.h"
#include "foundation/results.h"

namespace ravo {

enum class ParsingErrorKind : uint8_t { InvalidFormat, MissingPart };
RAVO_ENUM_NAMES(ParsingErrorKind, InvalidFormat, MissingPart)

// `text` is the cause of an `InvalidFormat`, the name of the part of a `MissingPart`.
struct ParsingError {
  ParsingErrorKind kind = ParsingErrorKind::InvalidFormat;
  std::string text;
  friend bool operator==(const ParsingError&, const ParsingError&) = default;
};

ParsingError invalidFormat(std::string_view cause);
ParsingError missingPart(std::string_view part);
// "invalid format: <cause>" or "missing part: <part>".
std::string toString(const ParsingError& e);
// JSON log form: {"kind": …, "cause" | "part": …}; the text sink uses `toString`.
void logJson(LogJsonWriter& w, const ParsingError& e);

template <class T>
using ParsingResult = Result<T, ParsingError>;

struct NsContentTopic {
  std::optional<int64_t> generation;  // absent for a four-part topic
  std::string application;
  std::string version;
  std::string name;
  std::string encoding;

  // The record as given; nothing is validated.
  static NsContentTopic init(std::optional<int64_t> generation, std::string application,
                             std::string version, std::string name, std::string encoding);

  // The parts as written: nothing is trimmed or case-folded, a part may hold any
  // byte but "/".
  static ParsingResult<NsContentTopic> parse(std::string_view text);
  // In input order; the first text that fails stops the parse.
  static ParsingResult<std::vector<NsContentTopic>> parse(std::span<const std::string> texts);

  friend bool operator==(const NsContentTopic&, const NsContentTopic&) = default;
};

// "/<gen>" when set, then "/application/version/name/encoding", as stored.
std::string toString(const NsContentTopic& topic);
std::string toContentTopic(const NsContentTopic& topic);
// JSON log form: {"generation" (when set), "application", "version", "name",
// "encoding"}; the text sink uses `toString`.
void logJson(LogJsonWriter& w, const NsContentTopic& topic);

}  // namespace ravo
