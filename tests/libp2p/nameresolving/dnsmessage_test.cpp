/*
 * Checks the DNS message codec in both directions: queries built by dnsQuery and encodeDnsMessage
 * are compared byte for byte, and replies written as hex go through decodeDnsMessage. Some replies
 * were captured from a real server, others are put together by record, which writes one resource
 * record, and answers, which puts a header in front of it. Failures are told apart by exception
 * type as well as by message: ValueError for names or contents that break a rule, IOError for a
 * message that stops too soon. The tests share no state.
 */
#include "libp2p/nameresolving/dnsmessage.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libp2p/key_test_support.h"

namespace ravo {
namespace {

using testing::hex;

TEST(DnsMessageTest, QueriesInWireForm) {
  const std::string header = "beef01000001000000000000";  // id, RD, one question
  // Labels carry a length byte and the name ends with a zero byte: example.com is 07 "example" 03
  // "com" 00, then type 0001 and class 0001. A trailing dot adds nothing to the encoding, and the
  // empty name is the lone zero byte of the root.
  struct Case {
    const char* name;
    DnsType type;
    const char* question;  // name, type, class
  } cases[] = {
      {"example.com", DnsType::A, "076578616d706c6503636f6d0000010001"},
      {"example.com.", DnsType::AAAA, "076578616d706c6503636f6d00001c0001"},
      {"_dnsaddr.h", DnsType::TXT, "085f646e736164647201680000100001"},
      {"", DnsType::A, "0000010001"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(toHex(encodeDnsMessage(dnsQuery(0xBEEF, c.name, c.type))), header + c.question);
  }
}

TEST(DnsMessageTest, NamesThatCannotBeEncoded) {
  // 63 is the largest length a label can have, because the two top bits of the length byte mark
  // other kinds such as pointers. Four such labels take 4 * 64 + 1 = 257 bytes, so that row breaks
  // the limit on the whole name while each label is still legal.
  std::string label63(63, 'a');
  struct Case {
    std::string name;
    const char* error;
  } cases[] = {
      {"a..b", "DNS name has an empty label"},
      {".a", "DNS name has an empty label"},
      {"a.b..", "DNS name has an empty label"},
      {std::string(64, 'a') + ".com", "DNS label longer than 63 bytes"},
      {label63 + "." + label63 + "." + label63 + "." + label63, "DNS name longer than 255 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      encodeDnsMessage(dnsQuery(1, c.name, DnsType::A));
      ADD_FAILURE() << "encoded";
    } catch (const ValueError& e) {
      EXPECT_EQ(e.msg(), c.error);
    }
  }
  // The longest name that fits: 253 characters, 255 bytes encoded.
  std::string longest = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'a');
  // Three labels of 64 bytes with their length byte, one of 62 and the closing zero make 192 + 62
  // + 1 = 255. The message adds 12 bytes of header and 4 of type and class.
  EXPECT_EQ(encodeDnsMessage(dnsQuery(1, longest, DnsType::A)).size(), 12u + 255 + 4);
}

// Replies of dnsmasq 2.90 to queries of id 0x1234 (captured once from the
// server, run with --host-record=h.test,192.0.2.7,2001:db8::7, --cname=alias.test,h.test
// and two --txt-record lines for _dnsaddr.x.test).
TEST(DnsMessageTest, DecodesRepliesOfAnIndependentServer) {
  struct Rr {
    const char* name;
    DnsType type;
    const char* text;
  };
  // In the first row c00c points to offset 12, the question name right behind the header. The
  // CNAME data starts at offset 40, so the owner of the A record is written c028. The two strings
  // of the last TXT record, 22 and 6 bytes long, are expected as one text with nothing between
  // them.
  struct Case {
    const char* what;
    const char* wire;
    const char* question;
    std::vector<Rr> answers;
  } cases[] = {
      {"CNAME then A, the A owner compressed into the CNAME data",
       "12348580000100020000000005616c69617304746573740000010001c00c0005000100000000000801680474"
       "65737400c02800010001000000000004c0000207",
       "alias.test",
       {{"alias.test", DnsType::CNAME, "h.test"}, {"h.test", DnsType::A, "192.0.2.7"}}},
      {"AAAA",
       "1234858000010001000000000168047465737400001c0001c00c001c000100000000001020010db800000000"
       "0000000000000007",
       "h.test",
       {{"h.test", DnsType::AAAA, "2001:db8::7"}}},
      {"two TXT records, the second of two strings",
       "123485800001000200000000085f646e7361646472017804746573740000100001c00c001000010000000000"
       "08076f746865723d78c00c0010000100000000001e16646e73616464723d2f6970342f3139322e302e322e31"
       "062f7463702f31",
       "_dnsaddr.x.test",
       {{"_dnsaddr.x.test", DnsType::TXT, "other=x"},
        {"_dnsaddr.x.test", DnsType::TXT, "dnsaddr=/ip4/192.0.2.1/tcp/1"}}},
      {"REFUSED without records",
       "123481850001000000000000026e7804746573740000010001",
       "nx.test",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DnsMessage msg = decodeDnsMessage(hex(c.wire));
    EXPECT_EQ(msg.header.id, 0x1234);
    // The flag bytes are 8580 in the first three rows and 8185 in the last. QR, RD and RA are set
    // in both, while AA differs between them and is therefore not checked here.
    EXPECT_TRUE(msg.header.qr);
    EXPECT_TRUE(msg.header.rd);
    EXPECT_TRUE(msg.header.ra);
    EXPECT_FALSE(msg.header.tc);
    // The size checks are ASSERTs because the lines after them index into the vectors.
    ASSERT_EQ(msg.questions.size(), 1u);
    EXPECT_EQ(msg.questions[0].name, c.question);
    ASSERT_EQ(msg.answers.size(), c.answers.size());
    for (size_t i = 0; i < c.answers.size(); ++i) {
      EXPECT_EQ(msg.answers[i].name, c.answers[i].name);
      EXPECT_EQ(msg.answers[i].type, c.answers[i].type);
      EXPECT_EQ(msg.answers[i].text, c.answers[i].text);
      EXPECT_EQ(msg.answers[i].rclass, DnsClassIN);
    }
  }
  // The row is picked by position, so REFUSED must stay at index 3 when rows are added. Its flags
  // end in 85: RA plus rcode 5.
  EXPECT_EQ(decodeDnsMessage(hex(cases[3].wire)).header.rcode,
            static_cast<uint8_t>(DnsRcode::Refused));
}

// High byte first, as DNS writes its numbers: 4 gives "0004". Bits above the lowest 16 are
// dropped.
std::string hex16(size_t v) {
  uint8_t b[2] = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
  return toHex(b);
}
// A record in wire form: owner name, type, class IN, TTL, data (all hex).
std::string record(const std::string& name, const char* type, const std::string& rdata,
                   const char* ttl = "00000000") {
  // The length field counts bytes while rdata is hex text, hence the halving: "0a000001" has 8
  // digits and gives 0004. It is derived from the data, so a test gets a mismatch by cutting the
  // finished string.
  return name + type + "0001" + ttl + hex16(rdata.size() / 2) + rdata;
}
// A reply without question and with the records as answers.
Bytes answers(const std::string& records, size_t count = 1) {
  // The count is independent of the records passed, which lets a test announce 65535 answers and
  // supply one.
  return hex("000081800000" + hex16(count) + "00000000" + records);
}

TEST(DnsMessageTest, HeaderFieldsAndSections) {
  // QR, opcode 2, AA, TC, RD; RA, Z 5, rcode 3; one answer, one authority of a
  // type the codec does not read.
  const std::string header = "abcd97d30000000100010000";
  Bytes wire = hex(header + record("016100", "0001", "0a000001", "01020304") +
                   record("016200", "0063", "01ff"));
  DnsMessage msg = decodeDnsMessage(wire);
  const DnsHeader& h = msg.header;
  EXPECT_EQ(h.id, 0xabcd);
  // 97 is 1 0010 1 1 1 in bits: QR, opcode 2, AA, TC, RD. d3 is 1 101 0011: RA, Z 5, rcode 3.
  EXPECT_TRUE(h.qr && h.aa && h.tc && h.rd && h.ra);
  EXPECT_EQ(h.opcode, 2);
  EXPECT_EQ(h.z, 5);
  EXPECT_EQ(h.rcode, 3);
  ASSERT_EQ(msg.answers.size(), 1u);
  EXPECT_EQ(msg.answers[0].ttl, 0x01020304u);
  EXPECT_EQ(msg.answers[0].text, "10.0.0.1");
  ASSERT_EQ(msg.authorities.size(), 1u);
  EXPECT_EQ(static_cast<uint16_t>(msg.authorities[0].type), 99);
  // A record of an unread type keeps its raw data and gets an empty text; it does not make the
  // message fail.
  EXPECT_EQ(msg.authorities[0].rdata, hex("01ff"));
  EXPECT_EQ(msg.authorities[0].text, "");
}

TEST(DnsMessageTest, TextFormsOfNamesAndStrings) {
  // Escapes are three decimal digits: the dot 2e is \046 and the space 20 is \032. Unescaped, the
  // label "a.b" would look like two labels.
  struct Case {
    const char* what;
    std::string rr;
    const char* name;
    const char* text;
  } cases[] = {
      {"a dot and a space inside labels are escaped", record("03612e62012000", "0001", "01020304"),
       "a\\046b.\\032", "1.2.3.4"},
      {"the root name", record("00", "0001", "7f000001"), "", "127.0.0.1"},
      {"TXT without strings", record("017800", "0010", ""), "x", ""},
      {"TXT of empty strings", record("017800", "0010", "0000"), "x", ""},
      {"TXT strings joined as they are", record("017800", "0010", "02612003623d63"), "x", "a b=c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DnsMessage msg = decodeDnsMessage(answers(c.rr));
    ASSERT_EQ(msg.answers.size(), 1u);
    EXPECT_EQ(msg.answers[0].name, c.name);
    EXPECT_EQ(msg.answers[0].text, c.text);
  }
}

TEST(DnsMessageTest, MalformedRepliesAreRefused) {
  // The question starts at offset 12, so c00c in the rows below points to itself and c00e points
  // ahead.
  const std::string header1q = "000081800001000000000000";
  std::string label63 = "3f" + std::string(126, '6');
  // Cutting the A record to 22 hex digits leaves its 11 bytes of owner, type, class, TTL and
  // length, so the four announced data bytes are missing entirely. The CNAME data 0161 lacks the
  // closing zero, and reading on for it meets the end of the message.
  struct Case {
    const char* what;
    Bytes wire;
    bool endsEarly;  // IOError; otherwise ValueError
    const char* error;
  } cases[] = {
      {"empty", {}, true, "DNS message ends early"},
      {"header cut", hex("0000818000000000000000"), true, "DNS message ends early"},
      {"a question announced, none there", hex(header1q), true, "DNS message ends early"},
      {"label runs past the end", hex(header1q + "05616263"), true, "DNS message ends early"},
      {"pointer cut in half", hex(header1q + "c0"), true, "DNS message ends early"},
      {"question without its class", hex(header1q + "0161000001"), true, "DNS message ends early"},
      {"pointer forward", hex(header1q + "c00e00010001"), false,
       "DNS compression pointer does not point backwards"},
      {"pointer to itself", hex(header1q + "c00c00010001"), false,
       "DNS compression pointer does not point backwards"},
      {"label of the reserved kind", hex(header1q + "410000010001"), false,
       "DNS label of an unknown kind"},
      {"name over 255 bytes", hex(header1q + label63 + label63 + label63 + label63 + "0000010001"),
       false, "DNS name longer than 255 bytes"},
      {"A of 3 bytes", answers(record("00", "0001", "010203")), false,
       "DNS A record of a wrong size"},
      {"AAAA of 4 bytes", answers(record("00", "001c", "0102030a")), false,
       "DNS AAAA record of a wrong size"},
      {"TXT string overruns its record", answers(record("00", "0010", "0561")), false,
       "DNS TXT string overruns its record"},
      {"record data past the end", answers(record("00", "0001", "7f000001").substr(0, 22)), true,
       "DNS message ends early"},
      {"CNAME with a byte after its name", answers(record("00", "0005", "01610000")), false,
       "DNS CNAME record of a wrong size"},
      {"CNAME whose name runs past its data", answers(record("00", "0005", "0161")), true,
       "DNS message ends early"},
      {"65535 answers announced, one there", answers(record("00", "0001", "7f000001"), 0xffff),
       true, "DNS message ends early"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      decodeDnsMessage(c.wire);
      ADD_FAILURE() << "decoded";
    } catch (const IOError& e) {
      EXPECT_TRUE(c.endsEarly);
      EXPECT_EQ(e.msg(), c.error);
    } catch (const ValueError& e) {
      EXPECT_FALSE(c.endsEarly);
      EXPECT_EQ(e.msg(), c.error);
    }
  }
}

}  // namespace
}  // namespace ravo
