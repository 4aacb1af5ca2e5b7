// The frame codec: wire images byte for byte, header checks against hostile
// headers (refused before any payload byte is taken), payload reading in
// pieces, masking, status codes and the UTF-8 check.
#include "websocket/frame.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "dravent/streams/stream_support.h"
#include "foundation/bytes.h"
#include "websocket/utf8.h"

namespace ravo {
namespace {

using testing::scriptedInput;

std::string hexOf(const std::vector<uint8_t>& b) {
  return toHex(ByteView(b));
}

std::string bytesText(std::string_view hex) {
  Bytes b = hexToSeqByte(hex);
  return std::string(b.begin(), b.end());
}

// Leaves length, consumed and offset at their defaults: encode has to take the payload size from
// data, as the expected wire images below show a length of 5 for "Hello" although no length is set
// here.
FrameRef frameOf(bool fin, Opcode op, std::string_view payload, bool masked = false,
                 MaskKey key = {}) {
  auto f = makeRc<Frame>();
  f->fin = fin;
  f->opcode = op;
  f->data.assign(payload.begin(), payload.end());
  f->mask = masked;
  f->maskKey = key;
  return f;
}

// The masked images below follow from this key: 'H' is 0x48 ^ 0x37 = 0x7f, 'e' is 0x65 ^ 0xfa =
// 0x9f, and the fifth byte 'o' starts the key again, 0x6f ^ 0x37 = 0x58.
constexpr MaskKey SampleKey{0x37, 0xfa, 0x21, 0x3d};

TEST(FrameEncodeTest, SampleFramesByteForByte) {
  struct Case {
    const char* what;
    FrameRef frame;
    std::string hex;
  };
  // The first byte is the fin bit 0x80 plus the opcode, so a fragment that is not the last starts
  // with 01 and a final continuation with 80. The second is the mask bit 0x80 plus the length: 85
  // is a masked payload of 5. The key follows the length even when the payload is empty.
  const Case cases[] = {
      {"unmasked text", frameOf(true, Opcode::Text, "Hello"), "810548656c6c6f"},
      {"masked text", frameOf(true, Opcode::Text, "Hello", true, SampleKey),
       "818537fa213d7f9f4d5158"},
      {"first fragment", frameOf(false, Opcode::Text, "Hel"), "010348656c"},
      {"last fragment", frameOf(true, Opcode::Cont, "lo"), "80026c6f"},
      {"ping", frameOf(true, Opcode::Ping, "Hello"), "890548656c6c6f"},
      {"masked pong", frameOf(true, Opcode::Pong, "Hello", true, SampleKey),
       "8a8537fa213d7f9f4d5158"},
      {"empty", frameOf(true, Opcode::Binary, ""), "8200"},
      {"empty masked", frameOf(true, Opcode::Binary, "", true, SampleKey), "828037fa213d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto out = waitFor(encode(c.frame, {}));
    EXPECT_EQ(hexOf(out), c.hex);
  }
  // The caller's payload is never masked in place.
  auto f = frameOf(true, Opcode::Text, "Hello", true, SampleKey);
  (void)waitFor(encode(f, {}));
  EXPECT_EQ(std::string(f->data.begin(), f->data.end()), "Hello");
}

TEST(FrameEncodeTest, LengthTakesItsShortestForm) {
  struct Case {
    size_t n;
    std::string header;
  };
  // The sizes sit on both sides of each change of form. 125 (0x7d) still fits the second byte;
  // from 126 the marker 7e and two big-endian bytes are used; 65536 no longer fits those and takes
  // 7f and eight bytes.
  const Case cases[] = {
      {125, "827d"},
      {126, "827e007e"},
      {256, "827e0100"},
      {65535, "827effff"},
      {65536, "827f0000000000010000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    auto out = waitFor(encode(frameOf(true, Opcode::Binary, std::string(c.n, 'x')), {}));
    // The header is written as hex, two digits a byte, hence the halving. The size must hold
    // before first() cuts the header off the output, so a mismatch ends the test here.
    ASSERT_EQ(out.size(), c.header.size() / 2 + c.n);
    EXPECT_EQ(toHex(ByteView(out).first(c.header.size() / 2)), c.header);
  }
}

class FrameDecodeTest : public testing::StreamTest {
 protected:
  struct Outcome {
    FrameRef frame;
    std::string error;  // "<name>: <message>"; empty on success
    std::string left;   // what the decoder left in the stream
  };

  // Runs decode over input and turns both results into plain values: the error as text, or the
  // frame. What remains in the stream is read afterwards, so left shows exactly how far decode
  // got. The masked argument is the flag of the reading side, which expects the opposite from its
  // peer: true wants unmasked frames, false wants masked ones.
  static Outcome decodeBytes(const std::string& input, bool masked,
                             std::vector<ExtRef> exts = {}) {
    auto reader = scriptedInput(input);
    Outcome out;
    auto fut = decode(reader, masked, std::move(exts));
    // The future is driven to its end and then asked for its state, so an expected failure becomes
    // a value to compare instead of an exception in the test.
    pollFor(fut);
    if (fut.failed())
      out.error = std::string(errorName(fut.error())) + ": " + errorMsg(fut.error());
    else
      out.frame = fut.value();
    auto rest = waitFor(read(Rc<AsyncStreamReader>(reader)));
    out.left.assign(rest.begin(), rest.end());
    waitFor(closeWait(Rc<AsyncStreamReader>(reader)));
    return out;
  }

  // The whole payload through `read`, in pieces of at most `piece` bytes.
  static std::string readPayload(const FrameRef& f, const Rc<AsyncStreamReader>& reader,
                                 int64_t piece) {
    std::string out;
    // remainder() shrinks as read advances the frame, which ends the loop once the declared length
    // has been handed out.
    while (f->remainder() > 0) {
      std::string buf(static_cast<size_t>(std::min(piece, f->remainder())), '\0');
      int64_t n = waitFor(read(f, reader, reinterpret_cast<uint8_t*>(buf.data()),
                               static_cast<int64_t>(buf.size())));
      // A stream that ends early gives 0 while remainder() is still above zero; without this exit
      // the loop would not end.
      if (n == 0) break;
      // A read may give fewer bytes than asked for, so just the first n bytes of buf count.
      out.append(buf, 0, static_cast<size_t>(n));
    }
    return out;
  }
};

TEST_F(FrameDecodeTest, HostileHeadersAreRefusedBeforeThePayload) {
  const std::string payload = "PAYLOAD";
  struct Case {
    std::string header;  // hex, followed by the payload in the stream
    bool masked;         // the reading session's own flag
    std::string error;
  };
  // Each length is refused or taken from the header alone, as the seven payload bytes do not match
  // what most headers declare. 0x1400000 (20,971,520) passes and one more fails, so the limit is
  // inclusive. Lengths with the top bit set must be compared unsigned: as signed values they would
  // be negative and slip under the limit. The c285 header carries its four key bytes, which must
  // be gone from left too, so that refusal comes after the key is read, while 8285 is refused
  // before any key.
  std::vector<Case> cases = {
      {"898001020304", false, ""},  // a masked ping to a server, empty
      {"827e0005", true, ""},       // a longer length form than needed
      {"827f0000000001400000", true, ""},  // 20,971,520
      {"827f0000000001400001", true, "WSPayloadLengthError: Frame too big: 20971521"},
      {"827f8000000000000000", true,
       "WSPayloadLengthError: Frame too big: 9223372036854775808"},
      {"827fffffffffffffffff", true,
       "WSPayloadLengthError: Frame too big: 18446744073709551615"},
      {"8205", false, "WSMaskMismatchError: Socket mask mismatch"},
      {"8285", true, "WSMaskMismatchError: Socket mask mismatch"},
      {"c28501020304", false, "WSRsvMismatchError: WebSocket rsv mismatch"},
      {"a205", true, "WSRsvMismatchError: WebSocket rsv mismatch"},
      {"9205", true, "WSRsvMismatchError: WebSocket rsv mismatch"},
  };
  // Opcodes 3 to 7 pass decode without an error, while 0xB to 0xF in the next loop are refused.
  // Both loops build a final, unmasked frame of length 5, so neither the mask nor the length can
  // be the cause of a refusal.
  for (int op = 0x3; op <= 0x7; ++op) cases.push_back({toHex(Bytes{uint8_t(0x80 | op), 5}), true, ""});
  for (int op = 0xB; op <= 0xF; ++op)
    cases.push_back({toHex(Bytes{uint8_t(0x80 | op), 5}), true, "WSOpcodeMismatchError: Wrong opcode!"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    Outcome out = decodeBytes(bytesText(c.header) + payload, c.masked);
    EXPECT_EQ(out.error, c.error);
    if (c.error.find("Wrong opcode") != std::string::npos) {
      // Refused on the first two bytes: the length is not even looked at.
      continue;
    }
    EXPECT_EQ(out.left, payload) << "a payload byte was taken";
  }
}

TEST_F(FrameDecodeTest, TheStreamEndingInsideAHeaderIsTheReadersError) {
  // Each header stops at a different point: before the first byte, after it, after one of two
  // length bytes, after four of eight, and after one of four key bytes.
  for (std::string header : {"", "81", "817e00", "817f00000000", "818501"}) {
    SCOPED_TRACE(header);
    // The header starting with 8185 has its mask bit set, so it needs a reader whose own flag is
    // false; otherwise the mask mismatch would be reported before the missing key bytes are
    // noticed.
    Outcome out = decodeBytes(bytesText(header), header.rfind("8185", 0) != 0);
    EXPECT_EQ(out.error, "AsyncStreamIncompleteError: Incomplete data sent or received");
  }
}

TEST_F(FrameDecodeTest, DecodedHeaderFields) {
  // 01 is a text frame without fin, and 85 a masked payload of 5 bytes, followed by the key.
  Outcome out = decodeBytes(bytesText("018537fa213d7f9f4d5158"), false);
  ASSERT_EQ(out.error, "");
  const FrameRef& f = out.frame;
  EXPECT_FALSE(f->fin);
  EXPECT_EQ(f->opcode, Opcode::Text);
  EXPECT_TRUE(f->mask);
  EXPECT_EQ(f->maskKey, SampleKey);
  EXPECT_EQ(f->length, 5u);
  EXPECT_EQ(f->consumed, 0u);
  // decode stops at the end of the header: no payload is stored in the frame, and the five bytes
  // stay in the stream, still masked. Unmasking is left to read.
  EXPECT_TRUE(f->data.empty());
  EXPECT_EQ(out.left, "\x7f\x9f\x4d\x51\x58");
}

TEST_F(FrameDecodeTest, EncodeThenDecodeGivesTheFrameBack) {
  // A fixed seed gives the same payloads and keys on each run, so a failure can be repeated.
  std::mt19937 gen(7);
  // Covers the empty frame and all three length forms, with 125 and 126 on either side of the
  // first change. The parity of n also picks fin, so final and unfinished frames both occur.
  for (size_t n : {size_t{0}, size_t{1}, size_t{125}, size_t{126}, size_t{65536}, size_t{70001}}) {
    for (bool masked : {false, true}) {
      SCOPED_TRACE(std::to_string(n) + (masked ? " masked" : ""));
      std::string payload(n, '\0');
      for (auto& ch : payload) ch = static_cast<char>(gen());
      MaskKey key{uint8_t(gen()), uint8_t(gen()), uint8_t(gen()), uint8_t(gen())};
      auto wire = waitFor(encode(frameOf(n % 2 == 0, Opcode::Binary, payload, masked, key), {}));
      auto reader = scriptedInput(std::string(wire.begin(), wire.end()));
      // The reading side holds the opposite flag of the writing side, hence the negation; passing
      // masked itself would end in a mask mismatch.
      FrameRef f = waitFor(decode(reader, !masked, {}));
      EXPECT_EQ(f->fin, n % 2 == 0);
      EXPECT_EQ(f->opcode, Opcode::Binary);
      EXPECT_EQ(f->mask, masked);
      if (masked) {
        EXPECT_EQ(f->maskKey, key);
      }
      EXPECT_EQ(f->length, n);
      EXPECT_EQ(readPayload(f, reader, 1 << 20), payload);
      waitFor(closeWait(Rc<AsyncStreamReader>(reader)));
    }
  }
}

TEST_F(FrameDecodeTest, UnmaskingInPiecesEqualsUnmaskingAtOnce) {
  std::string payload;
  for (int i = 0; i < 1000; ++i) payload += static_cast<char>(i * 7 + 3);
  auto wire = waitFor(encode(frameOf(true, Opcode::Binary, payload, true, SampleKey), {}));
  // Pieces of 1, 3 and 7 do not line up with the four key bytes, so the key position must carry
  // over between reads. With pieces of 3, the second read starts at payload byte 3 and needs
  // key[3]; starting again at key[0] would garble it.
  for (int64_t piece : {1, 3, 7, 1000}) {
    SCOPED_TRACE(piece);
    auto reader = scriptedInput(std::string(wire.begin(), wire.end()));
    FrameRef f = waitFor(decode(reader, false, {}));
    EXPECT_EQ(readPayload(f, reader, piece), payload);
    EXPECT_EQ(f->consumed, payload.size());
    waitFor(closeWait(Rc<AsyncStreamReader>(reader)));
  }
}

TEST_F(FrameDecodeTest, ReadHandsOutAnExtensionsBytesBeforeTheStreams) {
  auto reader = scriptedInput("tail");
  auto f = makeRc<Frame>();
  f->data = {'h', 'e', 'a', 'd'};
  // The length covers both sources: four bytes already in data and four still in the stream.
  // remainder() therefore stays above zero after "head" has been handed out.
  f->length = 8;
  EXPECT_EQ(readPayload(f, reader, 3), "headtail");
  // offset counts just the bytes taken from data, so it stops at 4 although 8 bytes were read in
  // all.
  EXPECT_EQ(f->offset, 4);
  waitFor(closeWait(Rc<AsyncStreamReader>(reader)));
}

TEST_F(FrameDecodeTest, TheStreamEndingInsideAPayloadReadsZero) {
  // The header promises five bytes and two arrive. Unlike a header that is cut short, this is no
  // error: the read gives 0, and a further read gives 0 again.
  auto reader = scriptedInput(bytesText("8205") + "ab");
  FrameRef f = waitFor(decode(reader, true, {}));
  EXPECT_EQ(readPayload(f, reader, 5), "ab");
  uint8_t buf[3];
  EXPECT_EQ(waitFor(read(f, reader, buf, 3)), 0);
  waitFor(closeWait(Rc<AsyncStreamReader>(reader)));
}

// An extension that records the order it runs in and claims rsv1.
class TraceExt : public Ext {
 public:
  // name belongs to the base class, so it is assigned in the body; an initialiser list can set own
  // members alone. The log is borrowed and must outlive the extension.
  TraceExt(std::string n, std::string* log) : log_(log) { name = std::move(n); }
  Future<FrameRef> decode(FrameRef frame) override {
    *log_ += "d" + name;
    frame->rsv1 = false;
    co_return frame;
  }
  Future<FrameRef> encode(FrameRef frame) override {
    *log_ += "e" + name;
    frame->rsv1 = true;
    co_return frame;
  }
  std::string toHttpOptions() override { return name; }

 private:
  std::string* log_;
};

TEST_F(FrameDecodeTest, ExtensionsEncodeInOrderAndDecodeInReverse) {
  std::string log;
  std::vector<ExtRef> exts{makeRc<TraceExt>("1", &log), makeRc<TraceExt>("2", &log)};
  auto wire = waitFor(encode(frameOf(true, Opcode::Text, "x"), exts));
  // c1 is fin 0x80, rsv1 0x40 and opcode 1. The same bit is refused when no extension is passed,
  // as the c285 header above shows, so exts has to reach decode as well.
  EXPECT_EQ(hexOf(wire), "c10178");
  Outcome out = decodeBytes(std::string(wire.begin(), wire.end()), true, exts);
  EXPECT_EQ(out.error, "");
  // The extension that encoded last must decode first, since its output is what travelled on the
  // wire.
  EXPECT_EQ(log, "e1e2d2d1");
}

TEST(MaskTest, EveryOffsetAndLengthMatchesBytewiseXor) {
  std::mt19937 gen(11);
  const MaskKey key{0x01, 0x80, 0xfe, 0x5a};
  for (size_t n = 0; n <= 72; ++n) {
    // Offsets 0 to 8 go through the four key positions twice and begin a third round, so the key
    // may start at any of its bytes.
    for (int64_t offset = 0; offset < 9; ++offset) {
      // The three spare bytes leave room for a shifted start. The whole vector is compared at the
      // end, so a write before or after the masked range fails too.
      std::vector<uint8_t> data(n + 3);
      for (auto& b : data) b = static_cast<uint8_t>(gen());
      std::vector<uint8_t> expected = data;
      // Start one to three bytes in, so the word loop meets unaligned memory.
      const size_t at = n % 3 + 1;
      // The key byte is chosen by the position in the whole payload, not in this piece: with
      // offset 5 the first byte uses key[1], which is 0x80.
      for (size_t i = 0; i + at < data.size() && i < n; ++i)
        expected[at + i] ^= key[static_cast<size_t>(offset + static_cast<int64_t>(i)) % 4];
      mask(data.data() + at, std::min(n, data.size() - at), key, offset);
      ASSERT_EQ(data, expected) << "n " << n << " offset " << offset;
    }
  }
}

// As a signed 16-bit number 65535 would be -1 and sort below 1000, which would turn the first two
// comparisons round. A range includes both of its ends.
TEST(StatusCodeTest, ComparesUnsigned) {
  EXPECT_TRUE(StatusCode(1000) <= StatusCode(65535));
  EXPECT_FALSE(StatusCode(65535) <= StatusCode(1000));
  EXPECT_TRUE(StatusCode(1000) == StatusCode(1000));
  constexpr StatusRange r{1000, 1003};
  EXPECT_TRUE(r.contains(1003));
  EXPECT_TRUE(r.contains(1000));
  EXPECT_FALSE(r.contains(1004));
  EXPECT_FALSE(r.contains(999));
  EXPECT_EQ(toString(StatusCode(65535)), "65535");
}

TEST(Utf8Test, WellFormedOnly) {
  struct Case {
    const char* hex;
    bool valid;
  };
  // Valid and invalid entries meet at the limits: ed9fbf is U+D7FF and eda080 would be the next
  // code point, U+D800. The cut-off cases end inside a sequence, once after other complete
  // characters, so the state at the end of input matters.
  const Case cases[] = {
      {"", true},
      {"48656c6c6f", true},
      {"c2a9", true},          // U+00A9
      {"e282ac", true},        // U+20AC
      {"ed9fbf", true},        // U+D7FF, just below the surrogates
      {"ee8080", true},        // U+E000, just above them
      {"f09f9880", true},      // U+1F600
      {"f48fbfbf", true},      // U+10FFFF
      {"eda080", false},       // a surrogate
      {"edbfbf", false},       // the last surrogate
      {"c080", false},         // an overlong NUL
      {"c1bf", false},         // overlong
      {"e08080", false},       // overlong
      {"f08f8080", false},     // overlong
      {"f4908080", false},     // above U+10FFFF
      {"f5808080", false},
      {"ff", false},
      {"80", false},           // a lone continuation byte
      {"e282", false},         // cut off at the end
      {"48e2", false},
      {"c2a9c2", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    Bytes b = hexToSeqByte(c.hex);
    EXPECT_EQ(validateUTF8(b.data(), b.size()), c.valid);
  }
}

// Every code point, encoded by hand, is valid; every surrogate is not.
TEST(Utf8Test, AgreesWithAnEncoderOverEveryCodePoint) {
  // Picks the shortest form and does not reject surrogates, so those reach the validator as three
  // bytes. U+20AC gives 0xE0 | 2, 0x80 | 0x02 and 0x80 | 0x2C, that is e2 82 ac.
  auto encodeCp = [](uint32_t cp) {
    std::vector<uint8_t> out;
    if (cp < 0x80) {
      out = {uint8_t(cp)};
    } else if (cp < 0x800) {
      out = {uint8_t(0xC0 | (cp >> 6)), uint8_t(0x80 | (cp & 0x3F))};
    } else if (cp < 0x10000) {
      out = {uint8_t(0xE0 | (cp >> 12)), uint8_t(0x80 | ((cp >> 6) & 0x3F)),
             uint8_t(0x80 | (cp & 0x3F))};
    } else {
      out = {uint8_t(0xF0 | (cp >> 18)), uint8_t(0x80 | ((cp >> 12) & 0x3F)),
             uint8_t(0x80 | ((cp >> 6) & 0x3F)), uint8_t(0x80 | (cp & 0x3F))};
    }
    return out;
  };
  for (uint32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    auto b = encodeCp(cp);
    const bool surrogate = cp >= 0xD800 && cp <= 0xDFFF;
    // Asserting stops at the first wrong code point; going on could print over a million failures.
    ASSERT_EQ(validateUTF8(b.data(), b.size()), !surrogate) << std::hex << cp;
  }
}

}  // namespace
}  // namespace ravo
