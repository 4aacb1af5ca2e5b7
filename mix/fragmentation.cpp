/*
 * Builds, frames and unframes the fixed-size chunk. On the way out `padMessage` feeds `serialize`;
 * on the way in `deserialize` feeds `unpadMessage`, which finds the start of the message from the
 * stored padding length.
 */
#include "mix/fragmentation.h"

#include "mix/serialization.h"
#include "mix/seqno_generator.h"
#include "mix/utils.h"

namespace ravo::mix {

// The frame is 2 bytes of padding length, 3962 of data and 4 of sequence number, 3968 in all.
Result<Bytes, std::string> serialize(const MessageChunk& c) {
  if (c.data.size() != paddedDataSize) return err(std::string("Padded data must be exactly 3962 bytes"));
  Bytes out;
  out.reserve(messageSize);
  auto pad = uint16ToBytes(c.paddingLength);
  out.insert(out.end(), pad.begin(), pad.end());
  out.insert(out.end(), c.data.begin(), c.data.end());
  auto seq = uint32ToBytes(c.seqNo);
  out.insert(out.end(), seq.begin(), seq.end());
  return ok(std::move(out));
}

Result<MessageChunk, std::string> MessageChunk::deserialize(ByteView data) {
  if (data.size() != messageSize) return err(std::string("Data must be exactly 3968 bytes"));
  auto pad = bytesToUInt16(data.first(2));
  if (pad.isErr()) return err("Error in byte to padding length conversion: " + pad.error());
  auto seq = bytesToUInt32(data.last(4));
  if (seq.isErr()) return err("Error in bytes to sequence no. conversion: " + seq.error());
  auto body = data.subspan(2, paddedDataSize);
  return ok(MessageChunk{pad.value(), Bytes(body.begin(), body.end()), seq.value()});
}

MessageChunk padMessage(ByteView message, const PeerId& peerId, int64_t unixMs) {
  SeqNo seqNo = SeqNo::init(peerId);
  generateSeqNo(seqNo, message, unixMs);
  // A 100-byte message gets 3862 zeros in front and a stored length of 3862; one of 3962 bytes
  // gets none.
  auto paddingLength = static_cast<uint16_t>(paddedDataSize - message.size());
  Bytes data(paddingLength, 0);
  data.insert(data.end(), message.begin(), message.end());
  return MessageChunk{paddingLength, std::move(data), getSeqNo(seqNo)};
}

MessageChunk padMessage(ByteView message, const PeerId& peerId) {
  return padMessage(message, peerId, wholeSecondsMs());
}

Result<Bytes, std::string> unpadMessage(const MessageChunk& chunk) {
  // A length read from a frame can be as high as 65535, so it is tested before it moves the
  // iterator. One equal to the data size gives an empty message.
  if (chunk.data.size() < chunk.paddingLength) return err(std::string("Invalid padding length"));
  return ok(Bytes(chunk.data.begin() + chunk.paddingLength, chunk.data.end()));
}

}  // namespace ravo::mix
