/*
 * Raises the HTTP errors for its callers and turns header values into checked sets and numbers.
 * The raise functions leave by exception, while the parsers hand back an error result or an empty
 * option, so the caller picks the status to answer with. The two coding readers are thin wrappers
 * round one template, which gets the name of the one coding that differs and the error text.
 * Values come in as the list a header table gives for one name.
 */
#include "dravent/apps/http/httpcommon.h"

#include <string_view>

namespace ravo {

void raiseHttpConnectionError(std::string msg) {
  throw HttpConnectionError(std::move(msg));
}

void raiseHttpReadError(std::string msg) {
  throw HttpReadError(std::move(msg));
}

void raiseHttpWriteError(std::string msg) {
  throw HttpWriteError(std::move(msg));
}

void raiseHttpAddressError(std::string msg) {
  throw HttpAddressError(std::move(msg));
}

void raiseHttpDisconnectError() {
  throw HttpDisconnectError("Remote peer disconnected");
}

void raiseHttpProtocolError(std::string msg) {
  throw HttpProtocolError(HttpCode::Http400, std::move(msg));
}

void raiseHttpProtocolError(HttpCode code, std::string msg) {
  throw HttpProtocolError(code, std::move(msg));
}

void raiseHttpProtocolError(const HttpMessage& msg) {
  throw HttpProtocolError(msg.code, msg.message);
}

void raiseHttpRequestBodyTooLargeError() {
  throw HttpRequestBodyTooLargeError(HttpCode::Http413, "Maximum size of request's body reached");
}

namespace {

std::string_view trimmed(std::string_view s) {
  constexpr std::string_view kBlank = " \t\n\v\f\r";
  size_t first = s.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kBlank) - first + 1);
}

// Both headers share the grammar and all members but the second, which only
// `second` names.
template <class Flag>
Result<EnumSet<Flag>, std::string> readCodings(const std::vector<std::string>& values,
                                               std::string_view second, const char* error) {
  EnumSet<Flag> set;
  if (values.empty()) {
    set.incl(Flag::Identity);
    return ok(set);
  }
  for (const std::string& value : values) {
    size_t start = 0;
    for (;;) {
      size_t comma = value.find(',', start);
      // `piece` has to be a named string because `p` is a view into it. For "gzip, br" the pieces
      // are "gzip" and " br"; a trailing comma leaves one last empty piece.
      std::string piece = toLowerAscii(std::string_view(value).substr(
          start, comma == std::string::npos ? comma : comma - start));
      std::string_view p = trimmed(piece);
      // An empty piece counts as identity. The cast of 1 further down relies on `Br` and `Chunked`
      // both standing second in their enums; reordering either enum would set the wrong flag.
      if (p.empty() || p == "identity")
        set.incl(Flag::Identity);
      else if (p == second)
        set.incl(static_cast<Flag>(1));
      else if (p == "compress")
        set.incl(Flag::Compress);
      else if (p == "deflate")
        set.incl(Flag::Deflate);
      else if (p == "gzip" || p == "x-gzip")
        set.incl(Flag::Gzip);
      else
        return err(std::string(error));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  return ok(set);
}

}  // namespace

Result<EnumSet<ContentEncodingFlags>, std::string> getContentEncoding(
    const std::vector<std::string>& values) {
  return readCodings<ContentEncodingFlags>(values, "br", "Incorrect Content-Encoding value");
}

Result<EnumSet<TransferEncodingFlags>, std::string> getTransferEncoding(
    const std::vector<std::string>& values) {
  return readCodings<TransferEncodingFlags>(values, "chunked", "Incorrect Transfer-Encoding value");
}

Opt<uint64_t> getContentLength(std::string_view value) {
  size_t first = value.find_first_not_of(" \t");
  if (first == std::string_view::npos) return none();
  std::string_view digits = value.substr(first, value.find_last_not_of(" \t") - first + 1);
  uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return none();
    // Both steps are checked, since either can pass 64 bits: 18446744073709551615 still fits,
    // while with a last digit of 6 the multiplication gives 18446744073709551610 and the addition
    // overflows.
    if (__builtin_mul_overflow(v, uint64_t{10}, &v) ||
        __builtin_add_overflow(v, static_cast<uint64_t>(c - '0'), &v))
      return none();
  }
  return some(v);
}

Result<ContentTypeData, std::string> getContentType(const std::vector<std::string>& values) {
  if (values.empty()) return err(std::string("No Content-Type values found"));
  if (values.size() > 1) return err(std::string("Multiple Content-Type values found"));
  return getContentType(std::string_view(values.front()));
}

}  // namespace ravo
