#include "libp2p/muxers/mplex/coder.h"

#include <gtest/gtest.h>

#include "libp2p/varint.h"

namespace ravo {
namespace {

TEST(MplexCoder, EncodeVectors) {
  struct Case {
    uint64_t id;
    MessageType type;
    const char* payload;
    const char* hex;
  } cases[] = {
      {3, MessageType::MsgOut, "hi", "1a026869"},
      {16, MessageType::MsgIn, "", "810100"},
      {0, MessageType::New, "abc", "0003616263"},
      {5, MessageType::CloseOut, "", "2c00"},
      {5, MessageType::ResetOut, "", "2e00"},
      {5, MessageType::CloseIn, "", "2b00"},
      {(uint64_t{1} << 61) - 1, MessageType::ResetIn, "", "fdffffffffffffffff0100"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    EXPECT_EQ(toHex(encodeMsg(c.id, c.type, byteView(c.payload))), c.hex);
  }
}

// Walks the frames of an encoded message: (header, payload length) per frame.
std::vector<std::pair<uint64_t, size_t>> frames(const Bytes& buf, Bytes& payload) {
  std::vector<std::pair<uint64_t, size_t>> out;
  size_t pos = 0;
  while (pos < buf.size()) {
    auto h = Leb128<uint64_t>::fromBytes(ByteView(buf).subspan(pos));
    pos += h.len;
    auto l = Leb128<uint64_t>::fromBytes(ByteView(buf).subspan(pos));
    pos += l.len;
    payload.insert(payload.end(), buf.begin() + pos, buf.begin() + pos + l.value);
    pos += l.value;
    out.emplace_back(h.value, l.value);
  }
  return out;
}

TEST(MplexCoder, SplitsLargePayloads) {
  struct Case {
    size_t size;
    std::vector<size_t> chunks;
  } cases[] = {
      {0, {0}},
      {1048576, {1048576}},
      {1048577, {1048512, 65}},
      {3145728, {1048512, 1048512, 1048512, 192}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    Bytes data(c.size);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + i / 251);
    Bytes buf = encodeMsg(9, MessageType::MsgOut, data);
    Bytes payload;
    auto fs = frames(buf, payload);
    ASSERT_EQ(fs.size(), c.chunks.size());
    for (size_t i = 0; i < fs.size(); ++i) {
      EXPECT_EQ(fs[i].first, (9u << 3) | 2u);
      EXPECT_EQ(fs[i].second, c.chunks[i]);
    }
    EXPECT_EQ(payload, data);
  }
}

}  // namespace
}  // namespace ravo
