#include "mix/seqno_generator.h"

#include <chrono>

#include "mix/crypto.h"
#include "mix/utils.h"

namespace ravo::mix {

SeqNo SeqNo::init(const PeerId& peerId) {
  auto h = sha256_hash(peerId.data);
  return {bytesToUInt32(ByteView(h).first(4)).value()};
}

void generateSeqNo(SeqNo& seqNo, ByteView message, int64_t unixMs) {
  Bytes input(message.begin(), message.end());
  auto t = static_cast<uint64_t>(unixMs);
  for (int shift = 56; shift >= 0; shift -= 8) input.push_back(static_cast<uint8_t>(t >> shift));
  auto h = sha256_hash(input);
  uint32_t c = bytesToUInt32(ByteView(h).first(4)).value();
  // The 32-bit sum wraps, then the reduction by 2^32 - 1 only folds its top value.
  uint32_t sum = seqNo.value + c;
  seqNo.value = sum == 0xFFFFFFFFu ? 0 : sum;
}

void generateSeqNo(SeqNo& seqNo, ByteView message) {
  generateSeqNo(seqNo, message, wholeSecondsMs());
}

int64_t wholeSecondsMs() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count() * 1000;
}

}  // namespace ravo::mix
