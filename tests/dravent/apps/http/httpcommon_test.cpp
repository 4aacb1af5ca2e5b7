// HTTP errors and the encoding and Content-Type header readers.
#include "dravent/apps/http/httpcommon.h"

#include <gtest/gtest.h>

#include <optional>

namespace ravo {
namespace {

using Strings = std::vector<std::string>;

// One row of an encoding header table: the values, and the set they give or,
// when `ok` is false, the reader's error.
template <class F>
struct CodingCase {
  Strings values;
  EnumSet<F> want;
  bool ok = true;
};

template <class F, class Reader>
void checkCodings(const std::vector<CodingCase<F>>& cases, Reader reader, const char* error) {
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.values));
    auto r = reader(c.values);
    ASSERT_EQ(r.isOk(), c.ok);
    if (c.ok)
      EXPECT_EQ(r.value(), c.want);
    else
      EXPECT_EQ(r.error(), error);
  }
}

TEST(HttpCommon, TransferEncoding) {
  using F = TransferEncodingFlags;
  checkCodings<F>(
      {
          {{}, {F::Identity}},
          {{"Chunked"}, {F::Chunked}},
          {{" gzip , chunked"}, {F::Gzip, F::Chunked}},
          {{"chunked,"}, {F::Chunked, F::Identity}},
          {{"gzip", "chunked", "x-gzip"}, {F::Gzip, F::Chunked}},
          {{"\tDEFLATE\r\n", "compress"}, {F::Deflate, F::Compress}},
          {{"identity"}, {F::Identity}},
          {{"br"}, {}, false},
          {{"chunked", "zstd"}, {}, false},
          {{"chunk ed"}, {}, false},
      },
      getTransferEncoding, "Incorrect Transfer-Encoding value");
}

TEST(HttpCommon, ContentEncoding) {
  using F = ContentEncodingFlags;
  checkCodings<F>(
      {
          {{}, {F::Identity}},
          {{"x-gzip"}, {F::Gzip}},
          {{"gzip", "br"}, {F::Gzip, F::Br}},
          {{"BR, identity"}, {F::Br, F::Identity}},
          {{"chunked"}, {}, false},
          {{"gzip;q=1"}, {}, false},
      },
      getContentEncoding, "Incorrect Content-Encoding value");
}

TEST(HttpCommon, ContentTypeValues) {
  struct Case {
    Strings values;
    const char* error;  // nullptr: parses
  } cases[] = {
      {{}, "No Content-Type values found"},
      {{"text/plain", "text/html"}, "Multiple Content-Type values found"},
      {{"text"}, "Invalid Content-Type header format"},
      {{"application/json; charset=utf-8"}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.values));
    auto r = getContentType(c.values);
    if (c.error) {
      ASSERT_TRUE(r.isErr());
      EXPECT_EQ(r.error(), c.error);
    } else {
      ASSERT_TRUE(r.isOk());
      EXPECT_TRUE(r.value() == MediaType::init("application/json"));
    }
  }
}

// The error a call raises, caught as E; empty when it raises nothing or
// something else.
template <class E, class F>
std::optional<E> caught(F f) {
  try {
    f();
  } catch (const E& e) {
    return e;
  } catch (...) {
  }
  return std::nullopt;
}

TEST(HttpCommon, ErrorTree) {
  auto disconnect = caught<HttpReadError>([] { raiseHttpDisconnectError(); });
  ASSERT_TRUE(disconnect);
  EXPECT_EQ(disconnect->msg(), "Remote peer disconnected");
  EXPECT_TRUE(caught<HttpDisconnectError>([] { raiseHttpDisconnectError(); }));
  EXPECT_TRUE(caught<HttpTransportError>([] { raiseHttpDisconnectError(); }));
  EXPECT_TRUE(caught<HttpError>([] { raiseHttpDisconnectError(); }));

  auto tooLarge = caught<HttpProtocolError>([] { raiseHttpRequestBodyTooLargeError(); });
  ASSERT_TRUE(tooLarge);
  EXPECT_EQ(tooLarge->code, HttpCode::Http413);
  EXPECT_EQ(tooLarge->msg(), "Maximum size of request's body reached");
  EXPECT_TRUE(caught<HttpRequestBodyError>([] { raiseHttpRequestBodyTooLargeError(); }));

  struct Case {
    void (*raise)();
    HttpCode code;
    const char* msg;
  } protocol[] = {
      {[] { raiseHttpProtocolError("bad"); }, HttpCode::Http400, "bad"},
      {[] { raiseHttpProtocolError(HttpCode::Http404, "gone"); }, HttpCode::Http404, "gone"},
      {[] {
         raiseHttpProtocolError(HttpMessage{HttpCode::Http503, {}, "busy"});
       },
       HttpCode::Http503, "busy"},
  };
  for (const Case& c : protocol) {
    SCOPED_TRACE(c.msg);
    auto e = caught<HttpProtocolError>(c.raise);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code, c.code);
    EXPECT_EQ(e->msg(), c.msg);
  }
  void (*transport[])() = {[] { raiseHttpConnectionError("x"); }, [] { raiseHttpWriteError("x"); },
                           [] { raiseHttpAddressError("x"); }, [] { raiseHttpReadError("x"); }};
  for (auto raise : transport) EXPECT_TRUE(caught<HttpTransportError>(raise));
  EXPECT_FALSE(caught<HttpTransportError>([] { raiseHttpProtocolError("x"); }));
  EXPECT_TRUE(caught<HttpInvalidUsageError>([] { throw HttpUseClosedError("closed"); }));
}

}  // namespace
}  // namespace ravo
