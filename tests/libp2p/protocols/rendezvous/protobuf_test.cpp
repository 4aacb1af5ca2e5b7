// The rendezvous codec: the worked byte strings both ways, one table of the
// bodies a decoder must refuse or read in a particular way, and a round trip
// over seeded random messages.
#include "libp2p/protocols/rendezvous/protobuf.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>

#include "foundation/bytes.h"

namespace ravo::rendezvous {
namespace {

Message typed(MessageType t) {
  Message m;
  m.msgType = t;
  return m;
}

Bytes hex(const std::string& text) {
  std::string digits;
  for (char c : text)
    if (c != ' ') digits += c;
  return hexToSeqByte(digits);
}

// toHex writes lower-case letters, so expected strings are lower case here, while hex() also reads
// the upper case of the tables.
std::string hexOf(const ProtoBuffer& pb) {
  return toHex(pb.buffer);
}

// The encoding of Cookie{5, "abc"}, as the first test checks; the page test uses it as an opaque
// cookie.
Bytes abcCookie() {
  return Bytes{0x08, 0x05, 0x12, 0x03, 'a', 'b', 'c'};
}

TEST(RendezvousCodec, WorkedEncodingsBothWays) {
  Message unregister = typed(MessageType::Unregister);
  unregister.unregister = some(Unregister{"abc"});
  Message discover = typed(MessageType::Discover);
  discover.discover = some(Discover{some(std::string("abc")), some(uint64_t{10}), none()});
  Message accepted = typed(MessageType::RegisterResponse);
  accepted.registerResponse = some(RegisterResponse{ResponseStatus::Ok, none(), some(uint64_t{60})});
  Message refused = typed(MessageType::RegisterResponse);
  refused.registerResponse = some(RegisterResponse{ResponseStatus::InvalidTTL, none(), none()});
  Message emptyPage = typed(MessageType::DiscoverResponse);
  emptyPage.discoverResponse =
      some(DiscoverResponse{{}, some(Bytes{0x08, 0x00}), ResponseStatus::Ok, none()});
  Message neverRegistered = typed(MessageType::DiscoverResponse);
  // An empty text that is present still writes its tag and a zero length, "22 00" at the end of
  // this case; the absent cookie writes nothing.
  neverRegistered.discoverResponse =
      some(DiscoverResponse{{}, none(), ResponseStatus::InvalidNamespace, some(std::string())});

  struct Case {
    const char* name;
    Message message;
    const char* bytes;
  };
  // In "unregister", 08 02 is the message type, 22 05 opens a nested record of five bytes, and 0A
  // 03 61 62 63 is its namespace "abc". A changed length inside must also change the length
  // outside.
  const Case cases[] = {
      {"unregister", unregister, "08 02 22 05 0A 03 61 62 63"},
      {"discover", discover, "08 03 2A 07 0A 03 61 62 63 10 0A"},
      {"accepted", accepted, "08 01 1A 04 08 00 18 3C"},
      {"refused", refused, "08 01 1A 02 08 66"},
      {"empty page", emptyPage, "08 04 32 06 12 02 08 00 18 00"},
      {"never registered", neverRegistered, "08 04 32 04 18 64 22 00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encodeMessage(c.message), hex(c.bytes));
    auto back = decodeMessage(hex(c.bytes));
    ASSERT_TRUE(back.isOk());
    EXPECT_EQ(back.value(), c.message);
  }
  EXPECT_EQ(hexOf(encode(Unregister{"abc"})), "0a03616263");
  EXPECT_EQ(decodeUnregister(hex("0A 03 61 62 63")).value().ns, "abc");
  Cookie cookie{5, some(std::string("abc"))};
  EXPECT_EQ(encode(cookie).buffer, abcCookie());
  EXPECT_EQ(decodeCookie(abcCookie()).value(), cookie);
  // Optional fields absent write nothing; required ones write their zero.
  EXPECT_EQ(hexOf(encode(Register{"", {}, none()})), "0a001200");
  EXPECT_EQ(hexOf(encode(DiscoverResponse{})), "1800");
  EXPECT_TRUE(encode(Discover{}).buffer.empty());
}

TEST(RendezvousCodec, DecodeTable) {
  using Check = std::function<bool(ByteView)>;
  // Wraps a decoder in a check that passes when it gives an error; the table does not tell the
  // kinds of error apart.
  auto absentAs = [](auto decode) -> Check {
    return [decode](ByteView b) { return decode(b).isErr(); };
  };
  const Check noMessage = absentAs(decodeMessage);
  struct Case {
    const char* name;
    const char* bytes;
    Check check;
  };
  // The two huge types catch a value narrowed before it is checked: 2^63 cut to 32 bits would be
  // 0, which is a listed type. A bad record inside a list or a nested field refuses the whole
  // message rather than being dropped.
  const Case cases[] = {
      {"type 5", "08 05", noMessage},
      {"type 2^63", "08 80 80 80 80 80 80 80 80 80 01", noMessage},
      {"type 2^64 - 1", "08 FF FF FF FF FF FF FF FF FF 01", noMessage},
      {"status 104", "08 68", absentAs(decodeRegisterResponse)},
      {"status 400",
       "08 90 03",
       [](ByteView b) {
         // 90 03 is 0x10 + 3 * 128 = 400. The listed statuses have gaps, 104 among them, so a
         // range check would not do.
         auto r = decodeRegisterResponse(b);
         return r.isOk() && r.value().status == ResponseStatus::Unavailable;
       }},
      {"message without its type", "22 05 0A 03 61 62 63", noMessage},
      {"register response without status", "12 00 18 3C", absentAs(decodeRegisterResponse)},
      {"discover response without status, with a registration", "0A 04 0A 00 12 00",
       absentAs(decodeDiscoverResponse)},
      {"register without its record", "0A 01 61", absentAs(decodeRegister)},
      {"register without its namespace", "12 00", absentAs(decodeRegister)},
      {"cookie without offset", "12 01 61", absentAs(decodeCookie)},
      {"discover response of status alone",
       "18 00",
       [](ByteView b) {
         return decodeDiscoverResponse(b) == some(DiscoverResponse{});
       }},
      {"empty signed peer record",
       "0A 01 61 12 00",
       [](ByteView b) {
         return decodeRegister(b) == some(Register{"a", {}, none()});
       }},
      {"a field twice: the last wins",
       "0A 01 61 0A 01 62",
       [](ByteView b) {
         return decodeUnregister(b) == some(Unregister{"b"});
       }},
      {"an unknown field is skipped",
       "08 02 3A 01 00 22 03 0A 01 61",
       [](ByteView b) {
         auto m = decodeMessage(b);
         // The value after the skipped field must still be read, which shows that the skip covered
         // the right number of bytes.
         return m.isOk() && m.value().unregister == some(Unregister{"a"});
       }},
      {"wire type 0 on a nested field: absent",
       "08 00 10 01",
       [](ByteView b) {
         auto m = decodeMessage(b);
         // The field number is that of `register_` but the wire type is not a nested record's, so
         // the value is passed over as if the field were unknown. isErr() on an optional means
         // that it is empty.
         return m.isOk() && m.value().register_.isErr();
       }},
      {"wire type 3 on a known field", "08 00 13", noMessage},
      {"wire type 3 on an unknown field", "08 00 3B", noMessage},
      {"overlong zero", "08 80 00", noMessage},
      {"a length past the end", "08 02 22 09 0A 03", noMessage},
      {"a nested record that does not decode", "08 00 12 02 0A 00", noMessage},
      {"one bad registration among three",
       "0A 05 0A 01 61 12 00 0A 03 0A 01 62 0A 05 0A 01 63 12 00 18 00",
       absentAs(decodeDiscoverResponse)},
      {"message of an empty buffer", "", noMessage},
      {"register of an empty buffer", "", absentAs(decodeRegister)},
      {"register response of an empty buffer", "", absentAs(decodeRegisterResponse)},
      {"unregister of an empty buffer", "", absentAs(decodeUnregister)},
      {"discover response of an empty buffer", "", absentAs(decodeDiscoverResponse)},
      {"cookie of an empty buffer", "", absentAs(decodeCookie)},
      {"discover of an empty buffer",
       "",
       [](ByteView b) {
         // Discover has no required field, so an empty buffer is a whole record; the other
         // decoders in this table refuse it.
         return decodeDiscover(b) == some(Discover{});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(c.check(hex(c.bytes)));
  }
}

// Messages whose every part is drawn from the generator, enumerations among
// their listed values, optional parts present or not.
class RandomMessages {
 public:
  // The same seed gives the same sequence on one standard library, so a failing index can be run
  // again.
  explicit RandomMessages(uint32_t seed) : gen_(seed) {}

  Message next() {
    Message m;
    // Types 0 to 4, drawn without regard to which nested records follow; a message may hold none
    // of them or all.
    m.msgType = static_cast<MessageType>(pick(5));
    if (coin()) m.register_ = some(reg());
    if (coin()) m.registerResponse = some(RegisterResponse{status(), text(), number()});
    if (coin()) m.unregister = some(Unregister{str()});
    if (coin()) m.discover = some(Discover{text(), number(), bytes()});
    if (coin()) {
      DiscoverResponse d{{}, bytes(), status(), text()};
      for (size_t n = pick(4); n > 0; --n) d.registrations.push_back(reg());
      m.discoverResponse = some(std::move(d));
    }
    return m;
  }

  Register reg() {
    auto s = str();
    return Register{str(), Bytes(s.begin(), s.end()), number()};
  }

 private:
  // The bounds are inclusive, hence n - 1; n must be at least 1, or the subtraction wraps around.
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(gen_); }
  bool coin() { return pick(2) == 1; }
  std::string str() {
    std::string s(pick(6), 'x');
    // Any byte value may occur, zero and invalid UTF-8 included, so the codec must carry strings
    // as plain bytes.
    for (auto& c : s) c = static_cast<char>(pick(256));
    return s;
  }
  Opt<std::string> text() { return coin() ? some(str()) : Opt<std::string>(none()); }
  Opt<uint64_t> number() {
    if (!coin()) return none();
    // About half of the numbers lie below 300, for one- and two-byte varints, the rest anywhere in
    // 64 bits, where ten-byte ones occur.
    return some(coin() ? uint64_t{pick(300)} : std::uniform_int_distribution<uint64_t>()(gen_));
  }
  Opt<Bytes> bytes() {
    if (!coin()) return none();
    auto s = str();
    return some(Bytes(s.begin(), s.end()));
  }
  ResponseStatus status() {
    // Drawn from the listed entries, since the decoder refuses the numbers between them.
    const auto& entries = enumEntries<ResponseStatus>();
    return entries[pick(std::size(entries))].value;
  }
  std::mt19937 gen_;
};

TEST(RendezvousCodec, RandomMessagesRoundTrip) {
  RandomMessages messages(20260501);
  for (int i = 0; i < 2000; ++i) {
    Message m = messages.next();
    auto back = decodeMessage(encodeMessage(m));
    ASSERT_TRUE(back.isOk()) << i;
    ASSERT_EQ(back.value(), m) << i;
  }
}

// The point writes its discover pages straight from the records it holds; a
// peer must read the same bytes as the message encoder gives.
TEST(RendezvousCodec, DiscoverPagesAreTheMessagesOfTheSameAnswer) {
  RandomMessages messages(20261228);
  for (size_t count : {0, 1, 2, 7, 300}) {
    std::vector<Register> held;
    std::vector<HeldRegistration> page;
    DiscoverResponse answer{{}, some(abcCookie()), ResponseStatus::Ok, none()};
    // `page` holds pointers into `held`, so the vector must not reallocate while it is filled.
    held.reserve(count);
    for (size_t i = 0; i < count; ++i) {
      held.push_back(messages.reg());
      // What the point stores keeps its own time to live; the page gives each
      // record what is left of it.
      const uint64_t ttl = i % 3 == 0 ? i * 977 : (uint64_t{1} << 40) + i;
      // Record 0 gets 0, record 3 gets 2931 and record 1 gets 2^40 + 1, so the page is checked
      // with a zero and with short and long varints.
      page.push_back({&held.back(), ttl});
      Register sent = held.back();
      // The copy's own random ttl is replaced, so the bytes agree only if the page writer ignores
      // the stored one.
      sent.ttl = some(ttl);
      answer.registrations.push_back(sent);
    }
    Message m = typed(MessageType::DiscoverResponse);
    m.discoverResponse = some(answer);
    EXPECT_EQ(toHex(encodeDiscoverPage(page, abcCookie())), toHex(encodeMessage(m))) << count;
  }
}

}  // namespace
}  // namespace ravo::rendezvous
