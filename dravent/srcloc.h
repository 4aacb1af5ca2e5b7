// `SrcLoc`: where a future was created or finished. Every future carries two of
// them; defect texts and task names print them.
//
// The texts point at string literals (compiler-provided file and function names,
// or the fixed labels of the runtime's own futures), so a record is a plain value
// that costs nothing to keep.
#pragma once

#include <cstdint>
#include <string>

namespace ravo {

struct SrcLoc {
  const char* procedure = "";  // empty for finishing sites
  const char* file = "";       // as the compiler gives it; printed as its base name
  int64_t line = 0;

  // The call site of the function whose default argument this is.
  static constexpr SrcLoc here(const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
    return SrcLoc{"", file, line};
  }
  // The base name of `file`.
  const char* fileName() const;
};

// "file(line)    procedure", with "[unspecified]" for an empty procedure.
std::string toString(const SrcLoc& loc);

enum class LocationKind : uint8_t { Create = 0, Finish = 1 };

}  // namespace ravo
