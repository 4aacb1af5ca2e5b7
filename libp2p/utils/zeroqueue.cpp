/*
 * Keeps a byte stream as a ring of buffers, each with a start offset that marks what was already
 * taken. Small or sparsely filled input is copied by `pushCopy`, other input is kept as its own
 * chunk. The three ways of taking bytes work from the front chunk, remove it once it is used up,
 * and then lower `len_` and let `emptied` shrink a large ring.
 */
#include "libp2p/utils/zeroqueue.h"

#include <algorithm>
#include <cstring>

namespace ravo {

void ZeroQueue::pushCopy(const uint8_t* p, size_t n) {
  if (n == 0) return;
  len_ += static_cast<int64_t>(n);
  if (!chunks_.empty()) {
    Bytes& tail = chunks_[chunks_.size() - 1].data;
    // Appending only within spare capacity means the tail never reallocates, so its earlier bytes
    // are not copied again.
    if (n < SmallPiece && tail.capacity() - tail.size() >= n) {
      tail.insert(tail.end(), p, p + n);
      return;
    }
  }
  Chunk c;
  // Small pieces get room for followers: 10 bytes reserve 256, 100 bytes reserve 400. From
  // `SmallPiece` on, just the size itself is reserved.
  c.data.reserve(n < SmallPiece ? std::max<size_t>(256, 4 * n) : n);
  c.data.assign(p, p + n);
  chunks_.pushBack(std::move(c));
}

void ZeroQueue::push(ByteView data) {
  pushCopy(data.data(), data.size());
}

void ZeroQueue::push(Bytes&& data, size_t start) {
  // With no live bytes there is nothing to queue, and a chunk must have its start below its size.
  if (start >= data.size()) return;
  const size_t live = data.size() - start;
  // A small piece, or a buffer mostly dead (consumed already, or spare room),
  // is cheaper copied than kept.
  if (live < SmallPiece || live * 2 < data.capacity()) {
    // `pushCopy` adds to `len_` itself, so this path returns before the addition below. For
    // example, 3000 live bytes in a capacity of 8000 are copied, as 6000 is less than 8000.
    pushCopy(data.data() + start, live);
    return;
  }
  len_ += static_cast<int64_t>(live);
  chunks_.pushBack(Chunk{std::move(data), start});
}

void ZeroQueue::emptied() {
  if (chunks_.empty() && chunks_.capacity() > kKeptRing) chunks_.shrinkWhenEmpty();
}

int64_t ZeroQueue::consumeTo(uint8_t* dest, int64_t nbytes) {
  int64_t consumed = 0;
  while (consumed < nbytes && !chunks_.empty()) {
    Chunk& c = chunks_.front();
    size_t take = std::min(c.data.size() - c.start, static_cast<size_t>(nbytes - consumed));
    std::memcpy(dest + consumed, c.data.data() + c.start, take);
    consumed += static_cast<int64_t>(take);
    c.start += take;
    // Removing a used-up chunk at once keeps the front chunk non-empty, so each round makes
    // progress.
    if (c.start == c.data.size()) (void)chunks_.popFront();
  }
  len_ -= consumed;
  emptied();
  return consumed;
}

int64_t ZeroQueue::moveTo(ZeroQueue& dest, int64_t nbytes) {
  int64_t moved = 0;
  while (moved < nbytes && !chunks_.empty()) {
    Chunk& c = chunks_.front();
    const size_t live = c.data.size() - c.start;
    const size_t want = static_cast<size_t>(nbytes - moved);
    if (live <= want) {
      Chunk whole = chunks_.popFront();
      // `dest.push` decides again whether to keep the buffer or copy its live part, and counts the
      // bytes in `dest`.
      dest.push(std::move(whole.data), whole.start);
      moved += static_cast<int64_t>(live);
    } else {
      // Only part of this chunk is wanted, so its buffer stays here and the wanted bytes are
      // copied.
      dest.pushCopy(c.data.data() + c.start, want);
      c.start += want;
      moved += static_cast<int64_t>(want);
    }
  }
  len_ -= moved;
  emptied();
  return moved;
}

int64_t ZeroQueue::skip(int64_t nbytes) {
  int64_t dropped = 0;
  while (dropped < nbytes && !chunks_.empty()) {
    Chunk& c = chunks_.front();
    size_t take = std::min(c.data.size() - c.start, static_cast<size_t>(nbytes - dropped));
    dropped += static_cast<int64_t>(take);
    c.start += take;
    if (c.start == c.data.size()) (void)chunks_.popFront();
  }
  len_ -= dropped;
  emptied();
  return dropped;
}

void ZeroQueue::clear() {
  chunks_.clear();
  len_ = 0;
  emptied();
}

}  // namespace ravo
