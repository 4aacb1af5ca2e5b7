// The Ethereum values in their JSON forms, one table per type with the exact
// refusal texts; the call-argument writer with its nulls; the receipt reader
// on what nodes send, trailing commas and unknown members included.
#include "web3/conversions.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace ravo {
namespace {

// Turns a read into text so that tables can compare whole refusal messages. Only the reader's own
// error is caught; an exception of another type fails the test.
template <class T>
std::string readOutcome(std::string_view json) {
  try {
    decodeWeb3<T>(json);
    return "accepted";
  } catch (const JsonReaderError& e) {
    return e.msg();
  }
}

// Writes the value without leading zeros, so "0x12" below means exactly that number.
std::string hexOf(const UInt256& v) {
  return "0x" + toHex(v);
}

TEST(EthQuantity, WrittenAndRead) {
  // Zero keeps one digit, since a bare "0x" is refused when read back.
  EXPECT_EQ(encodeQuantity(0), "0x0");
  EXPECT_EQ(encodeQuantity(26), "0x1a");
  EXPECT_EQ(encodeQuantity(std::numeric_limits<uint64_t>::max()), "0xffffffffffffffff");
  EXPECT_EQ(encodeJsonRpc(Quantity{26}), R"("0x1a")");
  EXPECT_EQ(encodeJsonRpc(Quantity{0}), R"("0x0")");

  struct Row {
    std::string json;
    uint64_t value;
  };
  // Reading is looser than writing: leading zeros, upper-case digits and underscores between
  // digits are taken. The last row shows that the limit is on the value and not on how many digits
  // are written.
  const Row accepted[] = {
      {R"("0x0")", 0},   {R"("0x00")", 0},   {R"("0x0001")", 1},
      {R"("0x1A")", 26}, {R"("0x1_0")", 16}, {R"("0xffffffffffffffff")", ~uint64_t{0}},
      {R"("0x00000000000000001")", 1},
  };
  for (const auto& r : accepted) EXPECT_EQ(decodeWeb3<Quantity>(r.json).value, r.value) << r.json;

  struct Refused {
    std::string json;
    std::string error;
  };
  // Three checks in order. A value that is not a JSON string fails first. Then the text must start
  // with a lower-case "0x" and have something after it. Only then are the digits read, so "0x_"
  // passes the prefix check and fails for having no digit, and a number too large for 64 bits gets
  // the same message as a bad digit.
  const Refused refused[] = {
      {R"("0X1")", "Quantity value has invalid leading 0"},
      {R"("1a")", "Quantity value has invalid leading 0"},
      {R"("0x")", "Quantity value has invalid leading 0"},
      {R"("")", "Quantity value has invalid leading 0"},
      {R"("0x_")", "invalid hex integer: 0x_"},
      {R"("0x1g")", "invalid hex integer: 0x1g"},
      {R"("0x10000000000000001")", "invalid hex integer: 0x10000000000000001"},
      {"26", "string expected"},
  };
  for (const auto& r : refused) EXPECT_EQ(readOutcome<Quantity>(r.json), r.error) << r.json;
}

TEST(EthUInt256, WrittenAndRead) {
  UInt256 max;
  // All four 64-bit words full: 2^256 - 1, which is written as 64 digits.
  max.words = {~uint64_t{0}, ~uint64_t{0}, ~uint64_t{0}, ~uint64_t{0}};
  EXPECT_EQ(encodeJsonRpc(u256(0)), R"("0x0")");
  EXPECT_EQ(encodeJsonRpc(max), "\"0x" + std::string(64, 'f') + "\"");
  EXPECT_EQ(toString(u256(1000), 10), "1000");

  // 66 characters with the prefix, the longest text that is accepted.
  const std::string longest = "0x" + std::string(64, 'F');
  EXPECT_EQ(decodeWeb3<UInt256>("\"" + longest + "\""), max);
  // Spaces and underscores are skipped once a digit has been read; right after the prefix an
  // underscore is refused, as the table below shows.
  EXPECT_EQ(hexOf(decodeWeb3<UInt256>(R"("0x1 2")")), "0x12");
  EXPECT_EQ(hexOf(decodeWeb3<UInt256>(R"("0x1_0")")), "0x10");

  struct Refused {
    std::string json;
    std::string error;
  };
  // The JSON kind is checked first and named in the message. The length counts the prefix, so 65
  // digits are reported as 67.
  const Refused refused[] = {
      {"5", "Expected string for UInt256, got=Number"},
      {"null", "Expected string for UInt256, got=Null"},
      {"[]", "Expected string for UInt256, got=Array"},
      {"\"0x" + std::string(65, '1') + "\"", "String value too long for UInt256: 67"},
      {R"("0X1")", "UInt256 value has invalid leading 0"},
      {R"("0x")", "UInt256 value has invalid leading 0"},
      {R"("0x_1")", "[_] is not a hexadecimal character"},
      {R"("0x1g")", "[g] is not a hexadecimal character"},
  };
  for (const auto& r : refused) EXPECT_EQ(readOutcome<UInt256>(r.json), r.error) << r.json;
}

TEST(EthFixedData, AddressesHashesAndBytes) {
  // The prefix may be missing and case does not matter when reading; writing adds "0x" and uses
  // lower case.
  const std::string upper = "00112233445566778899AABBCCDDEEFF00112233";
  EthAddress a = decodeWeb3<EthAddress>("\"" + upper + "\"");
  EXPECT_EQ(encodeJsonRpc(a), R"("0x00112233445566778899aabbccddeeff00112233")");

  struct Refused {
    std::string json;
    std::string error;
  };
  // An address is 20 bytes, so 40 digits. Lengths of 38 and 42 fall on either side, while "Z" and
  // 39 digits have the right length and so get as far as the digit check.
  const Refused addresses[] = {
      {"\"0x" + std::string(38, 'a') + "\"", "hex string too short"},
      {"\"0x" + std::string(42, 'a') + "\"", "hex string too long"},
      {"\"Z" + std::string(39, 'a') + "\"", "Z is not a hexadecimal character"},
      {"1", "string expected"},
  };
  for (const auto& r : addresses) EXPECT_EQ(readOutcome<EthAddress>(r.json), r.error) << r.json;
  // One digit short of 32 bytes: fixed-size values report the length and not the odd count.
  EXPECT_EQ(readOutcome<Hash32>("\"0x" + std::string(63, '0') + "\""), "hex string too short");
  // The bloom filter is 256 bytes, so 512 digits, again without a prefix.
  EXPECT_EQ(readOutcome<LogsBloom>("\"" + std::string(512, '0') + "\""), "accepted");

  // Byte strings of free length may be empty, with or without the prefix, where a quantity needs a
  // digit.
  EXPECT_TRUE(decodeWeb3<EthBytes>(R"("0x")").data.empty());
  EXPECT_TRUE(decodeWeb3<EthBytes>(R"("")").data.empty());
  EXPECT_EQ(decodeWeb3<EthBytes>(R"("abcd")").data, (Bytes{0xab, 0xcd}));
  // With no fixed size to compare against, the odd digit count is itself the error.
  EXPECT_EQ(readOutcome<EthBytes>(R"("0x123")"), "hex string must have even length");
  EXPECT_EQ(readOutcome<EthBytes>(R"("0xzz")"), "z is not a hexadecimal character");
  EXPECT_EQ(encodeJsonRpc(EthBytes{}), R"("0x")");
  // Leading zero bytes are kept, since here they are data and not padding.
  EXPECT_EQ(encodeJsonRpc(EthBytes{{0x00, 0x0f, 0xf0}}), R"("0x000ff0")");

  // A blob is written digit by digit into the stream, all 262,144 of them.
  auto blob = std::make_unique<Blob>();
  // Marking the first and last byte lets the checks below show that both ends of the text are in
  // place.
  blob->data[0] = 0xab;
  blob->data.back() = 0x01;
  std::string text = encodeJsonRpc(*blob);
  // Two quotes, "0x", and two digits for each of the 131,072 bytes.
  ASSERT_EQ(text.size(), 2 + 2 + 262144u);
  EXPECT_EQ(text.substr(0, 5), "\"0xab");
  EXPECT_EQ(text.substr(text.size() - 3), "01\"");
}

TEST(EthTransactionArgs, WrittenWithNulls) {
  TransactionArgs args;
  args.to = EthAddress::fromHex("0x" + std::string(40, '1'));
  args.data = EthBytes{{0xde, 0xad}};
  // Unset fields are written as null and not left out, with the exception of "input", which does
  // not appear.
  EXPECT_EQ(encodeJsonRpc(args),
            R"({"from":null,"to":"0x1111111111111111111111111111111111111111","gas":null,)"
            R"("gasPrice":null,"maxFeePerGas":null,"maxPriorityFeePerGas":null,"value":null,)"
            R"("nonce":null,"data":"0xdead","accessList":null,"chainId":null,)"
            R"("maxFeePerBlobGas":null,"blobVersionedHashes":null,"blobs":null,)"
            R"("commitments":null,"proofs":null,"authorizationList":null})");

  // With both set, the JSON carries "data" alone, while payload() returns the bytes of input.
  args.input = EthBytes{{0x01}};
  std::string both = encodeJsonRpc(args);
  EXPECT_NE(both.find(R"("data":"0xdead")"), std::string::npos);
  EXPECT_EQ(both.find("\"input\""), std::string::npos);
  EXPECT_EQ(payload(args), Bytes{0x01});
  // Once data is unset, input is written under its own name.
  args.data.reset();
  EXPECT_NE(encodeJsonRpc(args).find(R"("input":"0x01")"), std::string::npos);
  args.input.reset();
  EXPECT_TRUE(payload(args).empty());
  // With neither set, "data" is left out as well and is not written as null.
  EXPECT_EQ(encodeJsonRpc(args).find("\"data\""), std::string::npos);

  TransactionArgs lists;
  // A value of zero is set, so it is written as "0x0" and not as null.
  lists.value = u256(0);
  // One entry with a storage key and one without: the empty list is written as [] and not as null.
  lists.accessList = std::vector<AccessPair>{
      {EthAddress{}, {Hash32{}}}, {EthAddress::fromHex("0x" + std::string(40, '2')), {}}};
  // The plain integers are written as quantities too: 26 becomes "0x1a" and 1337 becomes "0x539".
  lists.authorizationList = std::vector<Authorization>{
      {.chainId = u256(1337), .address = EthAddress{}, .nonce = 26, .yParity = 1,
       .r = u256(2), .s = u256(3)}};
  std::string text = encodeJsonRpc(lists);
  EXPECT_NE(text.find(R"("value":"0x0")"), std::string::npos);
  EXPECT_NE(text.find(R"("accessList":[{"address":"0x0000000000000000000000000000000000000000",)"
                      R"("storageKeys":["0x)" +
                      std::string(64, '0') +
                      R"("]},{"address":"0x2222222222222222222222222222222222222222",)"
                      R"("storageKeys":[]}])"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("authorizationList":[{"chainId":"0x539","address":"0x)" +
                      std::string(40, '0') + R"(","nonce":"0x1a","yParity":"0x1","r":"0x2","s":"0x3"}])"),
            std::string::npos)
      << text;
}

TEST(EthReceipt, ReadAsNodesSendIt) {
  const std::string hash = "\"0x" + std::string(64, 'a') + "\"";
  const std::string address = "\"0x" + std::string(40, 'b') + "\"";
  // Mixes what the reader must put up with: nulls, a member it does not know inside a log with
  // nested content, another at the top level, and a comma before the closing brace.
  const std::string receipt =
      R"({"transactionHash":)" + hash + R"(,"transactionIndex":"0x1","blockHash":)" + hash +
      R"(,"blockNumber":null,"from":)" + address + R"(,"to":null,"cumulativeGasUsed":"0x5208",)"
      R"("effectiveGasPrice":"0x3b9aca00","gasUsed":"0x5208","contractAddress":)" + address +
      R"(,"logs":[{"removed":false,"logIndex":"0x0","address":)" + address +
      R"(,"data":"0x01","topics":[)" + hash + R"(],"extra":{"x":[1]}}],)"
      R"("logsBloom":"0x)" + std::string(512, '0') +
      R"(","type":"0x2","status":"0x1","unknown":true,})";

  auto read = decodeWeb3<std::optional<ReceiptObject>>(receipt);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->transactionIndex.value, 1u);
  // This field is not optional, so null leaves it at 0; the optional "to" below stays empty
  // instead.
  EXPECT_EQ(read->blockNumber.value, 0u);
  EXPECT_FALSE(read->to.has_value());
  ASSERT_TRUE(read->contractAddress.has_value());
  EXPECT_EQ(read->contractAddress->data[0], 0xbb);
  EXPECT_EQ(read->gasUsed.value, 21000u);
  ASSERT_EQ(read->logs.size(), 1u);
  EXPECT_EQ(read->logs[0].data.data, Bytes{0x01});
  EXPECT_EQ(read->logs[0].topics.size(), 1u);
  EXPECT_EQ(read->status, Quantity{1});
  // Absent from the text, which reads the same as null for an optional field.
  EXPECT_FALSE(read->root.has_value());

  // null in place of the whole receipt is a valid reading and means there is none.
  EXPECT_FALSE(decodeWeb3<std::optional<ReceiptObject>>("null").has_value());
  // Null is accepted for a field or for the whole receipt, but not as an element of a list,
  // neither for a log nor for a topic.
  EXPECT_EQ(readOutcome<std::optional<ReceiptObject>>(R"({"logs":[null]})"), "'{' expected");
  EXPECT_EQ(readOutcome<std::optional<ReceiptObject>>(R"({"logs":[{"topics":[null]}]})"),
            "string expected");
  EXPECT_EQ(readOutcome<std::optional<ReceiptObject>>("5"), "'{' expected");
  EXPECT_EQ(readOutcome<std::optional<ReceiptObject>>(R"({"logs":{}})"), "'[' expected");
}

}  // namespace
}  // namespace ravo
