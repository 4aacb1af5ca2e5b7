/*
 * Moves a protocol's health record from state to state and renders it as text. Each transition
 * sets health and description together, so the reason given to an earlier notReady cannot outlast
 * the state it explained. toString escapes the description byte by byte through appendQuoted,
 * while jsonMemberName borrows the JSON writer's own escaping.
 */
#include "ravo/node/health_monitor/protocol_health.h"

#include "foundation/streams.h"

namespace ravo {

ProtocolHealth ProtocolHealth::init(std::string protocol) {
  ProtocolHealth p;
  p.protocol = std::move(protocol);
  return p;
}

ProtocolHealth ProtocolHealth::notMounted() {
  health = HealthStatus::NOT_MOUNTED;
  desc = none();
  return *this;
}

ProtocolHealth ProtocolHealth::notReady(std::string description) {
  health = HealthStatus::NOT_READY;
  desc = some(std::move(description));
  return *this;
}

ProtocolHealth ProtocolHealth::ready() {
  health = HealthStatus::READY;
  desc = none();
  return *this;
}

ProtocolHealth ProtocolHealth::synchronizing() {
  health = HealthStatus::SYNCHRONIZING;
  desc = none();
  return *this;
}

namespace {

// The quoted literal form of a text: quotes and backslashes escaped, the
// named control characters by their letters, every other byte outside
// 0x20..0x7E as \x and two upper-case hex digits.
void appendQuoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '"';
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\'': out += "\\'"; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\v': out += "\\v"; break;
      case '\f': out += "\\f"; break;
      case '\x1b': out += "\\e"; break;
      default: {
        // A char may be signed, so the byte is made unsigned before it is compared and shifted.
        // 0xC3 as a negative char would shift to a negative index into kHex; as 195 it gives 12
        // and 3, the digits C and 3.
        const auto b = static_cast<uint8_t>(c);
        if (b < 0x20 || b >= 0x7F) {
          out += "\\x";
          out += kHex[b >> 4];
          out += kHex[b & 15];
        } else {
          out += c;
        }
      }
    }
  }
  out += '"';
}

}  // namespace

std::string toString(const ProtocolHealth& p) {
  std::string out = "protocol: " + p.protocol + ", health: " + toString(p.health) +
                    ", description: ";
  if (p.desc.isOk()) {
    out += "some(";
    appendQuoted(out, p.desc.value());
    out += ")";
  } else {
    out += "none(string)";
  }
  return out;
}

std::string jsonMemberName(std::string_view name) {
  auto out = memoryOutput();
  writeJsonString(out, name);
  std::string quoted = out.getOutput();
  // The writer's text starts and ends with a quote, and taking size minus 2 characters from index
  // 1 drops both. An empty name leaves just the two quotes and so an empty result.
  return quoted.substr(1, quoted.size() - 2);
}

}  // namespace ravo
