// The HTTP/1.x request head parser: the request line, the header lines and
// the empty line become an `HttpRequestHeader` whose method and version are
// decoded and whose target and header names and values are byte ranges into
// the parsed bytes. Only the list of header fields is allocated; the HTTP
// server parses every head in place, in its connection's reused buffer, and
// the WebSocket server reads its upgrade requests with it too.
//
// One pass, two table lookups per byte (the byte's class, then the move), so
// nothing a peer sends can make it look past the buffer. It is strict: exactly
// one blank between the three parts of the request line, CR LF after every
// line, tokens for methods and names. Any malformation, and a head that is not
// complete, is `status` Failure; nothing says which rule was broken.
//
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "httputils/httputils.h"

namespace ravo {

// Parses the head at the start of `data`; on success `length` counts its
// bytes, the final CR LF included, and bytes after it are not looked at. A
// failed parse keeps what it had set before the failure. With `makeCopy` the
// head keeps its own copy of `data`, so that the accessors without a buffer
// argument can read it.
HttpRequestHeader parseRequest(std::span<const uint8_t> data, bool makeCopy = false);

// The value of the first header field named `key` (ASCII letters compared
// without case), read from `buffer`, the bytes the head was parsed from;
// empty for a failed parse, a missing field or a field without a value.
std::string headerValue(const HttpRequestHeader& head, std::span<const uint8_t> buffer,
                        std::string_view key);

// The body length the first Content-Length field announces, from `buffer`:
// 0 without the field or with a blank value, -1 for a failed parse or a value
// that is not a plain decimal number (blanks around it aside) that fits in a
// signed 64-bit integer.
int64_t contentLength(const HttpRequestHeader& head, std::span<const uint8_t> buffer);
// The same on the head's own copy of its bytes.
int64_t contentLength(const HttpRequestHeader& head);

}  // namespace ravo
