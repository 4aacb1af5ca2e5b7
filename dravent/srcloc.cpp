#include "dravent/srcloc.h"

#include <cstring>

#include "dravent/timer.h"

namespace ravo {

const char* SrcLoc::fileName() const {
  const char* slash = std::strrchr(file, '/');
  return slash ? slash + 1 : file;
}

std::string toString(const SrcLoc& loc) {
  char digits[20];
  size_t n = encodeDecimal(static_cast<uint64_t>(loc.line), digits, sizeof digits);
  std::string out = loc.fileName();
  out += '(';
  out.append(digits, n);
  out += ")    ";
  out += *loc.procedure ? loc.procedure : "[unspecified]";
  return out;
}

}  // namespace ravo
