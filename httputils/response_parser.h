// The HTTP/1.x response head parser: status line, header lines and the empty
// line become an `HttpResponseHeader` whose reason phrase and header names and
// values are byte ranges into the caller's buffer (nothing is copied unless the
// caller asks for a copy in `data`).
//
// A table-driven state machine over single bytes, so it never looks past the
// buffer and never trusts anything a peer sends: every malformation, and a head
// that is not complete, is `status` Failure. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <span>

#include "httputils/httputils.h"

namespace ravo {

// Parses the head at the start of `data`; on success `length` counts its bytes,
// the final CR LF included, and bytes after it are not looked at.
HttpResponseHeader parseResponse(std::span<const uint8_t> data, bool makeCopy = false);

// The version of the eight-byte token data[s..e]: "HTTP/1.0", "HTTP/1.1",
// "HTTP/0.9" or "HTTP/2.0"; `HttpVersionError` for anything else.
HttpVersion processVersion(std::span<const uint8_t> data, int64_t s, int64_t e);
// The number of a three-digit token data[s..e]; -1 for any other length.
int64_t processCode(std::span<const uint8_t> data, int64_t s, int64_t e);

}  // namespace ravo
