#include "libp2p/utils/zeroqueue.h"

#include <cstring>

namespace ravo {

void ZeroQueue::push(ByteView data) {
  if (data.empty()) return;
  auto c = makeRc<Chunk>();
  c->data.assign(data.begin(), data.end());
  c->size = static_cast<int64_t>(data.size());
  chunks_.pushBack(std::move(c));
}

void ZeroQueue::push(Bytes&& data) {
  if (data.empty()) return;
  auto c = makeRc<Chunk>();
  c->size = static_cast<int64_t>(data.size());
  c->data = std::move(data);
  chunks_.pushBack(std::move(c));
}

int64_t ZeroQueue::consumeTo(uint8_t* dest, int64_t nbytes) {
  int64_t consumed = 0;
  while (consumed < nbytes && !chunks_.empty()) {
    Chunk& c = *chunks_.front();
    int64_t take = std::min(c.size - c.start, nbytes - consumed);
    std::memcpy(dest + consumed, c.data.data() + c.start, static_cast<size_t>(take));
    consumed += take;
    c.start += take;
    if (c.start == c.size) (void)chunks_.popFront();
  }
  return consumed;
}

int64_t ZeroQueue::len() const {
  int64_t n = 0;
  for (size_t i = 0; i < chunks_.size(); ++i) n += chunks_[i]->size - chunks_[i]->start;
  return n;
}

}  // namespace ravo
