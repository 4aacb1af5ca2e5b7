/*
 * Shortens texts and byte strings for log records by keeping both ends; 12 or fewer come back
 * whole, so the halves never overlap.
 */
#include "libp2p/utility.h"

namespace ravo {

std::string shortLog(std::string_view text) {
  if (text.size() <= 12) return std::string(text);
  std::string out(text.substr(0, 6));
  out += "...";
  out += text.substr(text.size() - 6);
  return out;
}

std::string shortLog(ByteView data) {
  if (data.size() <= 12) return toHex(data);
  return toHex(data.first(6)) + "..." + toHex(data.last(6));
}

}  // namespace ravo
