/*
 * Builds the archive's invalid-query error and turns an archive error into text, adding the cause
 * for the two kinds that carry one.
 */
#include "ravo/ravo_archive/common.h"

#include <utility>

namespace ravo {

ArchiveError invalidQuery(std::string cause) {
  return {ArchiveErrorKind::INVALID_QUERY, std::move(cause)};
}

std::string toString(const ArchiveError& e) {
  switch (e.kind) {
    case ArchiveErrorKind::DRIVER_ERROR:
      return "DRIVER_ERROR: " + e.cause;
    case ArchiveErrorKind::INVALID_QUERY:
      return "INVALID_QUERY: " + e.cause;
    default:
      return "UNKNOWN";
  }
}

}  // namespace ravo
