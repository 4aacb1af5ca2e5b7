/*
 * Turns content-topic text into a record of parts and prints it back, and builds the errors shared
 * with the pubsub topic parser. `parse` splits the text after its first slash, lets the number of
 * parts decide whether a generation leads, and refuses empty parts before copying them into the
 * record. The split parts are views into the caller's text, so the copies are what lets the result
 * outlive it.
 */
#include "ravo/ravo_core/topics/content_topic.h"

#include <limits>

namespace ravo {

ParsingError invalidFormat(std::string_view cause) {
  return {ParsingErrorKind::InvalidFormat, std::string(cause)};
}

ParsingError missingPart(std::string_view part) {
  return {ParsingErrorKind::MissingPart, std::string(part)};
}

std::string toString(const ParsingError& e) {
  return (e.kind == ParsingErrorKind::InvalidFormat ? "invalid format: " : "missing part: ") +
         e.text;
}

void logJson(LogJsonWriter& w, const ParsingError& e) {
  w.beginObject();
  w.writeMember("kind", e.kind);
  w.writeMember(e.kind == ParsingErrorKind::InvalidFormat ? "cause" : "part", e.text);
  w.endObject();
}

NsContentTopic NsContentTopic::init(std::optional<int64_t> generation, std::string application,
                                    std::string version, std::string name, std::string encoding) {
  return {generation, std::move(application), std::move(version), std::move(name),
          std::move(encoding)};
}

namespace {

// n slashes give n + 1 parts, with empty ones kept: "a//b" yields "a", "", "b". `parse` depends on
// this both to count parts and to name a missing one.
std::vector<std::string_view> splitAtSlash(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t slash = s.find('/', start);
    if (slash == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, slash - start));
    start = slash + 1;
  }
}

// A signed decimal: optional sign, then a digit, then digits and "_" separators.
std::optional<int64_t> parseGeneration(std::string_view s) {
  size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  if (i >= s.size() || s[i] < '0' || s[i] > '9') return std::nullopt;
  // The magnitude is gathered unsigned, with one more allowed on the negative side so that
  // -9223372036854775808 parses.
  const uint64_t limit =
      negative ? uint64_t{1} << 63 : static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  uint64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] == '_') continue;
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    auto d = static_cast<uint64_t>(s[i] - '0');
    // Tested before multiplying, so `v` can't wrap. With 922337203685477580 read so far, a
    // positive number may still take a 7 (limit 9223372036854775807) but not an 8.
    if (v > (limit - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  // Negated while still unsigned: a magnitude of 2^63 has no positive int64 to negate.
  return negative ? static_cast<int64_t>(~v + 1) : static_cast<int64_t>(v);
}

}  // namespace

ParsingResult<NsContentTopic> NsContentTopic::parse(std::string_view text) {
  if (text.empty() || text[0] != '/')
    return err(invalidFormat("content-topic '" + std::string(text) + "' must start with slash"));
  auto parts = splitAtSlash(text.substr(1));
  size_t first = 0;
  std::optional<int64_t> generation;
  // A trailing slash also makes five parts: "/app/1/name/proto/" fails on "app" as a generation,
  // not on an empty encoding.
  if (parts.size() == 5) {
    if (parts[0].empty()) return err(missingPart("generation"));
    generation = parseGeneration(parts[0]);
    if (!generation) return err(invalidFormat("generation should be a numeric value"));
    first = 1;
  } else if (parts.size() != 4) {
    return err(
        invalidFormat("Invalid content topic structure. Expected either "
                      "/<application>/<version>/<topic-name>/<encoding> or "
                      "/<gen>/<application>/<version>/<topic-name>/<encoding>"));
  }
  static constexpr const char* kNames[] = {"application", "version", "topic-name", "encoding"};
  for (size_t i = 0; i < 4; ++i)
    if (parts[first + i].empty()) return err(missingPart(kNames[i]));
  return ok(init(generation, std::string(parts[first]), std::string(parts[first + 1]),
                 std::string(parts[first + 2]), std::string(parts[first + 3])));
}

// An empty input gives an empty list, not an error.
ParsingResult<std::vector<NsContentTopic>> NsContentTopic::parse(
    std::span<const std::string> texts) {
  std::vector<NsContentTopic> out;
  out.reserve(texts.size());
  for (const auto& t : texts) {
    auto r = parse(std::string_view(t));
    if (r.isErr()) return err(std::move(r.error()));
    out.push_back(std::move(r.value()));
  }
  return ok(std::move(out));
}

std::string toString(const NsContentTopic& t) {
  std::string out;
  // Printed from the number, so a generation written "+007" comes back as "7".
  if (t.generation) out = "/" + std::to_string(*t.generation);
  out += "/" + t.application + "/" + t.version + "/" + t.name + "/" + t.encoding;
  return out;
}

void logJson(LogJsonWriter& w, const NsContentTopic& t) {
  w.beginObject();
  if (t.generation) w.writeMember("generation", *t.generation);
  w.writeMember("application", t.application);
  w.writeMember("version", t.version);
  w.writeMember("name", t.name);
  w.writeMember("encoding", t.encoding);
  w.endObject();
}

std::string toContentTopic(const NsContentTopic& topic) {
  return toString(topic);
}

}  // namespace ravo
