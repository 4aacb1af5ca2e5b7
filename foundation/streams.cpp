/*
 * Buffers written bytes in a chain of pages, hands them back in order, and formats numbers as text
 * on top of that. Writers fill a span of free room directly, so a page's `writtenTo` lags until
 * `closeSpan` commits the span. A full span is therefore closed before `openSpan` asks `prepare`
 * for more room, and the output getters close it before they drain pages through `consume`.
 */
#include "foundation/streams.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>

#include "foundation/errors.h"

namespace ravo {

Page::Page(int64_t size) : store(static_cast<size_t>(size)) {
  RAVO_ASSERT(0 < size, "0 < pageSize");
}

// Rounds up by quotient and remainder, so only the multiplication can overflow. With 4064-byte
// pages, 5000 gives 2 pages, or 8128, while 0 is raised to 4064.
int64_t nextAlignedSize(int64_t len, int64_t pageSize) {
  if (pageSize == 0) return len;
  int64_t pages = len / pageSize + (len % pageSize != 0 ? 1 : 0);
  int64_t size;
  if (__builtin_mul_overflow(pages, pageSize, &size)) raiseAssert("page size overflow");
  return std::max(pageSize, size);
}

OutputStream::OutputStream(int64_t pageSize) : pageSize_(pageSize) {
  RAVO_ASSERT(pageSize > 0, "pageSize > 0");
}

// Offsets may only go back to 0 while no span is open, since `commit` measures the bytes written
// from `writtenTo`.
int64_t OutputStream::recycle(Page& page, bool isOnlyPage) {
  if (isOnlyPage && page.consumedTo == page.writtenTo) {
    page.consumedTo = page.writtenTo = 0;
    return page.size();
  }
  return page.capacity();
}

PageSpan OutputStream::prepare(int64_t minLen) {
  if (pages_.empty() || recycle(pages_.back(), pages_.size() == 1) < minLen)
    pages_.emplace_back(nextAlignedSize(minLen, pageSize_));
  Page& p = pages_.back();
  return {p.store.data() + p.writtenTo, p.store.data() + p.size()};
}

void OutputStream::commit(PageSpan span) {
  RAVO_ASSERT(span.endAddr >= span.startAddr, "Buffer overrun when writing span");
  // A new or just emptied stream has no span, so there is nothing to commit.
  if (span.startAddr == nullptr) return;
  for (auto it = pages_.rbegin(); it != pages_.rend(); ++it) {
    uint8_t* readableEnd = it->store.data() + it->writtenTo;
    uint8_t* allocationEnd = it->store.data() + it->size();
    // The upper bound is inclusive because a completely filled span starts at the allocation's
    // end.
    if (readableEnd <= span.startAddr && span.startAddr <= allocationEnd) {
      it->writtenTo += span.startAddr - readableEnd;
      return;
    }
  }
  raiseAssert("Could not find page to commit");
}

void OutputStream::closeSpan() {
  // Taking off the unused room leaves the exact count of bytes written, which the getters use as
  // the output length. Clearing the span afterwards makes a second close harmless.
  spanEndPos_ -= span_.len();
  commit(span_);
  span_ = {};
}

void OutputStream::openSpan(int64_t len) {
  span_ = prepare(len);
  if (__builtin_add_overflow(spanEndPos_, span_.len(), &spanEndPos_))
    raiseAssert("stream position overflow");
}

void OutputStream::writeToNewSpan(uint8_t b) {
  closeSpan();
  openSpan(nextAlignedSize(pageSize_, pageSize_));
  *span_.startAddr++ = b;
}

// Needs `len` greater than the room left. With 64 bytes free and 5000 to write, 64 fill the old
// page and the other 4936 go into one page of 8128, so the tail is never split again.
void OutputStream::writeToANewPage(const uint8_t* data, int64_t len) {
  int64_t runway = span_.len();
  if (runway > 0) std::memcpy(span_.startAddr, data, static_cast<size_t>(runway));
  span_.startAddr += runway;
  closeSpan();
  openSpan(nextAlignedSize(len - runway, pageSize_));
  std::memcpy(span_.startAddr, data + runway, static_cast<size_t>(len - runway));
  span_.startAddr += len - runway;
}

PageSpan OutputStream::consume(int64_t maxLen) {
  while (!pages_.empty()) {
    Page& p = pages_.front();
    if (p.len() > 0) {
      int64_t n = std::min(maxLen, p.len());
      uint8_t* start = p.store.data() + p.consumedTo;
      p.consumedTo += n;
      // The span points into the page, which is dropped by a later call at the earliest, so
      // callers copy it before consuming again.
      return {start, start + n};
    }
    if (pages_.size() == 1) break;
    pages_.pop_front();
  }
  return {};
}

std::string OutputStream::getOutputText() {
  closeSpan();
  std::string out;
  out.reserve(static_cast<size_t>(spanEndPos_));
  spanEndPos_ = 0;
  for (PageSpan s = consume(std::numeric_limits<int64_t>::max()); !s.atEnd();
       s = consume(std::numeric_limits<int64_t>::max()))
    out.append(reinterpret_cast<const char*>(s.startAddr), static_cast<size_t>(s.len()));
  return out;
}

Bytes OutputStream::getOutputBytes() {
  closeSpan();
  if (pages_.size() == 1 && pages_.front().consumedTo == 0) {
    // All output sits in one untouched page: hand its storage over.
    Bytes out = std::move(pages_.front().store);
    out.resize(static_cast<size_t>(pages_.front().writtenTo));
    // The page went with its storage, so the next write allocates a new one.
    pages_.clear();
    spanEndPos_ = 0;
    return out;
  }
  Bytes out;
  out.resize(static_cast<size_t>(spanEndPos_));
  spanEndPos_ = 0;
  size_t at = 0;
  for (PageSpan s = consume(std::numeric_limits<int64_t>::max()); !s.atEnd();
       s = consume(std::numeric_limits<int64_t>::max())) {
    std::memcpy(out.data() + at, s.startAddr, static_cast<size_t>(s.len()));
    at += static_cast<size_t>(s.len());
  }
  return out;
}

namespace {
// The two digits of n start at offset 2n: 42 is at 84.
constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";
}  // namespace

// Fills the buffer from its end, two digits per division: 12345 stores 45, then 23, then 1. Zero
// skips the loop and still gets its single digit.
void writeText(OutputStream& s, uint64_t v) {
  char buf[23];
  char* p = buf + sizeof buf;
  while (v >= 100) {
    p -= 2;
    std::memcpy(p, kDigitPairs + 2 * (v % 100), 2);
    v /= 100;
  }
  if (v > 9) {
    p -= 2;
    std::memcpy(p, kDigitPairs + 2 * v, 2);
  } else {
    *--p = static_cast<char>('0' + v);
  }
  s.write(p, buf + sizeof buf - p);
}

void writeText(OutputStream& s, int64_t v) {
  if (v < 0) {
    s.write('-');
    // Negating in unsigned arithmetic keeps the smallest value whole.
    writeText(s, uint64_t{0} - static_cast<uint64_t>(v));
  } else {
    writeText(s, static_cast<uint64_t>(v));
  }
}

namespace {
template <class F>
void writeFloatText(OutputStream& s, F v) {
  // Conversion may use 65 characters, which leaves room for the two appended below: 3 becomes
  // "3.0", while "1e+30", "inf" and "nan" stay as they are.
  char buf[68];
  auto res = std::to_chars(buf, buf + 65, v);
  char* end = res.ptr;
  // Integral values keep a fraction so that they read back as floats.
  if (std::find_if(buf, end, [](char c) { return c == '.' || c == 'e' || c == 'n' || c == 'i'; }) ==
      end) {
    *end++ = '.';
    *end++ = '0';
  }
  s.write(buf, end - buf);
}
}  // namespace

void writeText(OutputStream& s, double v) {
  writeFloatText(s, v);
}
void writeText(OutputStream& s, float v) {
  writeFloatText(s, v);
}

void writeHex(OutputStream& s, ByteView bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (uint8_t b : bytes) {
    s.write(kHex[b >> 4]);
    s.write(kHex[b & 15]);
  }
}

void InputStream::pastTheEnd() {
  // A memory input has no pages to refill from: its end is the end of the input.
  raiseAssert("s.buffers != nil");
}

}  // namespace ravo
