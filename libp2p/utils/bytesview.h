// `BytesView`: a read cursor over an owned copy of received bytes. A parser
// checks `len` before each `consume`, so running past the end is a bug in the
// parser, not a property of the input.
//
// Plain value; belongs to whoever holds it.
#pragma once

#include <cstdint>

#include "foundation/bytes.h"

namespace ravo {

struct BytesView {
  Bytes data;
  int64_t rpos = 0;

  static BytesView init(ByteView bytes) { return BytesView{Bytes(bytes.begin(), bytes.end()), 0}; }

  // Bytes not yet consumed.
  int64_t len() const { return static_cast<int64_t>(data.size()) - rpos; }
  // The bytes from the read position on.
  ByteView toOpenArray() const { return ByteView(data).subspan(static_cast<size_t>(rpos)); }
  // Advances past n bytes; more than `len` is a defect.
  void consume(int64_t n);
};

}  // namespace ravo
