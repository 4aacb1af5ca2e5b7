// Memory streams: where the system assembles the text it writes (log records,
// JSON bodies, metrics text) and how its readers walk the bytes they were given.
//
// `OutputStream` is an append-only byte stream held as a chain of pages; the
// finished bytes are taken out in one piece with `getOutput`, which empties the
// stream and keeps its last page for reuse, so a stream emptied after every
// record allocates nothing once warm. `InputStream` is a cursor over a buffer
// that the caller keeps alive and unchanged while it is read; nothing is copied.
//
// A stream belongs to the thread that made it; nothing here locks. Misuse
// (non-positive page sizes, reading past the end of an input) is a defect.
#pragma once

#include <concepts>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "foundation/bytes.h"

namespace ravo {

// A window of bytes: the free room of an output page, or the unread bytes of an
// input. `startAddr` moves forward as bytes are written or read.
template <class B>
struct BasicPageSpan {
  B* startAddr = nullptr;
  B* endAddr = nullptr;

  bool atEnd() const noexcept { return startAddr == endAddr; }
  int64_t len() const noexcept { return endAddr - startAddr; }
};
using PageSpan = BasicPageSpan<uint8_t>;
using InputSpan = BasicPageSpan<const uint8_t>;

// One allocation of an output stream; 0 <= consumedTo <= writtenTo <= size.
struct Page {
  explicit Page(int64_t size);

  int64_t consumedTo = 0;  // first byte not yet taken out
  int64_t writtenTo = 0;   // one past the last byte written
  Bytes store;             // its length is the page's size

  int64_t size() const noexcept { return static_cast<int64_t>(store.size()); }
  int64_t capacity() const noexcept { return size() - writtenTo; }
  int64_t len() const noexcept { return writtenTo - consumedTo; }
};

// Every stream of the system uses this page size.
inline constexpr int64_t kDefaultPageSize = 4064;

// The smallest multiple of `pageSize` that holds `len` bytes, never below one
// page; `len` itself when `pageSize` is 0.
int64_t nextAlignedSize(int64_t len, int64_t pageSize);

class OutputStream {
 public:
  explicit OutputStream(int64_t pageSize = kDefaultPageSize);
  // A moved-from stream is empty: its span must not point into pages it gave away.
  OutputStream(OutputStream&& o) noexcept
      : pageSize_(o.pageSize_),
        pages_(std::move(o.pages_)),
        span_(std::exchange(o.span_, {})),
        spanEndPos_(std::exchange(o.spanEndPos_, 0)) {
    o.pages_.clear();
  }
  OutputStream& operator=(OutputStream&& o) noexcept {
    if (this != &o) {
      pageSize_ = o.pageSize_;
      pages_ = std::move(o.pages_);
      o.pages_.clear();
      span_ = std::exchange(o.span_, {});
      spanEndPos_ = std::exchange(o.spanEndPos_, 0);
    }
    return *this;
  }

  void write(uint8_t b) {
    if (!span_.atEnd()) [[likely]]
      *span_.startAddr++ = b;
    else
      writeToNewSpan(b);
  }
  void write(char c) { write(static_cast<uint8_t>(c)); }
  void write(const void* data, int64_t len) {
    if (len <= span_.len()) [[likely]] {
      if (len > 0) __builtin_memcpy(span_.startAddr, data, static_cast<size_t>(len));
      span_.startAddr += len;
    } else {
      writeToANewPage(static_cast<const uint8_t*>(data), len);
    }
  }
  void write(std::string_view s) { write(s.data(), static_cast<int64_t>(s.size())); }
  void write(ByteView b) { write(b.data(), static_cast<int64_t>(b.size())); }
  // A null-terminated C text, up to its terminator.
  void write(const char* cText) {
    while (*cText) write(*cText++);
  }

  // Bytes written since the stream was made or last emptied by `getOutput`.
  int64_t pos() const noexcept { return spanEndPos_ - span_.len(); }

  // Everything written since creation or the last `getOutput`, in order, as a
  // `std::string` or as `Bytes`; the stream is emptied and stays usable.
  template <class T = std::string>
  requires std::same_as<T, std::string> || std::same_as<T, Bytes> T getOutput() {
    if constexpr (std::same_as<T, std::string>)
      return getOutputText();
    else
      return getOutputBytes();
  }

  int64_t pageSize() const noexcept { return pageSize_; }
  // The page chain, oldest first (for tests and diagnostics).
  const std::deque<Page>& pages() const noexcept { return pages_; }

 private:
  void writeToNewSpan(uint8_t b);
  void writeToANewPage(const uint8_t* data, int64_t len);
  // The free room of the newest page, appending a page when it holds less than
  // `minLen` bytes.
  PageSpan prepare(int64_t minLen);
  // What the newest page can still take; an only page that was taken out in
  // full starts over from offset 0.
  int64_t recycle(Page& page, bool isOnlyPage);
  void commit(PageSpan span);
  void closeSpan();
  void openSpan(int64_t len);
  // Takes up to `maxLen` bytes from the oldest page holding any; the last page
  // always stays, ready to be recycled.
  PageSpan consume(int64_t maxLen);
  std::string getOutputText();
  Bytes getOutputBytes();

  int64_t pageSize_;
  std::deque<Page> pages_;
  PageSpan span_;           // where the next bytes go, inside the newest page
  int64_t spanEndPos_ = 0;  // stream position of span_.endAddr
};

inline OutputStream memoryOutput(int64_t pageSize = kDefaultPageSize) {
  return OutputStream(pageSize);
}

// Decimal digits, no leading zeros; a negative value starts with "-".
void writeText(OutputStream& s, uint64_t v);
void writeText(OutputStream& s, int64_t v);
// The shortest decimal text that reads back to the same value, with ".0" kept
// on values that would otherwise look like integers; inf, -inf and nan as such.
void writeText(OutputStream& s, double v);
void writeText(OutputStream& s, float v);
template <std::integral T>
requires(!std::same_as<T, bool> && !std::same_as<T, char>) void writeText(OutputStream& s, T v) {
  if constexpr (std::is_signed_v<T>)
    writeText(s, static_cast<int64_t>(v));
  else
    writeText(s, static_cast<uint64_t>(v));
}
// Two lowercase hexadecimal digits per byte.
void writeHex(OutputStream& s, ByteView bytes);

// A forward cursor over memory that it does not own.
class InputStream {
 public:
  InputStream() = default;
  InputStream(const uint8_t* data, int64_t len) noexcept
      : span_{data, data + len}, spanEndPos_(len) {}

  // True while bytes remain; the end of the buffer is the end of the input.
  bool readable() const noexcept { return !span_.atEnd(); }
  uint8_t peek() const {
    if (span_.atEnd()) [[unlikely]]
      pastTheEnd();
    return *span_.startAddr;
  }
  uint8_t read() {
    if (span_.atEnd()) [[unlikely]]
      pastTheEnd();
    return *span_.startAddr++;
  }
  void advance() {
    if (span_.atEnd()) [[unlikely]]
      pastTheEnd();
    ++span_.startAddr;
  }
  // Bytes consumed so far.
  int64_t pos() const noexcept { return spanEndPos_ - span_.len(); }
  // The unread bytes, for scanners that take whole runs at once; moving
  // `startAddr` forward (never past `endAddr`) consumes them.
  InputSpan& span() noexcept { return span_; }
  const InputSpan& span() const noexcept { return span_; }

 private:
  [[noreturn]] static void pastTheEnd();

  InputSpan span_;
  int64_t spanEndPos_ = 0;  // position of span_.endAddr
};

inline InputStream unsafeMemoryInput(const void* data, int64_t len) {
  return InputStream(static_cast<const uint8_t*>(data), len);
}
inline InputStream unsafeMemoryInput(std::string_view s) {
  return unsafeMemoryInput(s.data(), static_cast<int64_t>(s.size()));
}
inline InputStream unsafeMemoryInput(ByteView b) {
  return unsafeMemoryInput(b.data(), static_cast<int64_t>(b.size()));
}

}  // namespace ravo
