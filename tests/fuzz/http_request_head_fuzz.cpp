// Hostile request heads through the request head parser and its accessors:
// every piece of an accepted head lies inside the bytes it reported, the
// accessors agree with the pieces, and a parse in place reads what a parse of
// a copy reads.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/http_fuzz_support.h"
#include "httputils/request_parser.h"

using namespace ravo;
using ravo::fuzz::check;
using ravo::fuzz::checkPart;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  HttpRequestHeader h = parseRequest(in);
  HttpRequestHeader copy = parseRequest(in, true);
  check(h.status == copy.status && h.length == copy.length && h.hdrs.size() == copy.hdrs.size());
  const int64_t length = contentLength(h, in);
  check(length == contentLength(copy));
  if (h.status != HttpStatus::Success) {
    check(length == -1 && copy["content-length"].empty());
    return 0;
  }
  check(h.length >= 1 && static_cast<size_t>(h.length) <= size);
  check(h.meth != HttpMethod::MethodError && h.version != HttpVersion::HttpVersionError);
  checkPart(h.url, h.length);
  check(!h.url.absent());
  check(length >= -1);
  for (const HttpHeader& hdr : h.hdrs) {
    checkPart(hdr.name, h.length);
    checkPart(hdr.value, h.length);
    check(!hdr.name.absent());
    std::string name = toString(in, hdr.name);
    std::string value = toString(in, hdr.value);
    check(value.find('\r') == std::string::npos && value.find('\n') == std::string::npos);
    // The first field of a name answers for it.
    std::string first = headerValue(h, in, name);
    check(first == copy[name]);
    for (const HttpHeader& other : h.hdrs) {
      if (compare(in, other.name, name) == 0) {
        check(first == toString(in, other.value));
        break;
      }
    }
  }
  return 0;
}
