// Our signer against the committed vectors of two independent signers
// (tests/interop/eth/make_tx_vectors.mjs): every row's layout is the one the
// request selects, and its raw transaction comes out byte for byte.
#include <gtest/gtest.h>

#include <string>

#include "json_lite.h"
#include "test_support.h"
#include "web3/transaction_signing.h"

namespace ravo {
namespace {

using testing::Json;

// `decodeWeb3` reads JSON text, while `str` holds the string without its quotes: 0x9 becomes "0x9"
// with them. Nothing is escaped, which suits hex strings but not text with quotes or backslashes.
std::string quoted(const Json& v) {
  return "\"" + v.str + "\"";
}

// A key missing from the row leaves its field unset instead of zero. The transaction type is
// chosen by which fields are present, so a default filled in here could change the layout.
TransactionArgs requestOf(const Json& r) {
  TransactionArgs a;
  auto quantity = [&](const char* name, std::optional<Quantity>& out) {
    if (r.has(name)) out = decodeWeb3<Quantity>(quoted(r[name]));
  };
  auto big = [&](const char* name, std::optional<UInt256>& out) {
    if (r.has(name)) out = decodeWeb3<UInt256>(quoted(r[name]));
  };
  quantity("nonce", a.nonce);
  quantity("gas", a.gas);
  quantity("gasPrice", a.gasPrice);
  quantity("maxFeePerGas", a.maxFeePerGas);
  quantity("maxPriorityFeePerGas", a.maxPriorityFeePerGas);
  big("value", a.value);
  big("chainId", a.chainId);
  big("maxFeePerBlobGas", a.maxFeePerBlobGas);
  if (r.has("to")) a.to = EthAddress::fromHex(r["to"].str);
  if (r.has("data")) a.data = decodeWeb3<EthBytes>(quoted(r["data"]));
  if (r.has("input")) a.input = decodeWeb3<EthBytes>(quoted(r["input"]));
  if (r.has("accessList")) {
    // Setting the list before the loop keeps an empty array present, and an empty access list
    // still selects a type.
    a.accessList.emplace();
    for (const Json& p : r["accessList"]) {
      AccessPair pair{EthAddress::fromHex(p["address"].str), {}};
      for (const Json& k : p["storageKeys"]) pair.storageKeys.push_back(Hash32::fromHex(k.str));
      a.accessList->push_back(pair);
    }
  }
  if (r.has("blobVersionedHashes")) {
    a.blobVersionedHashes.emplace();
    for (const Json& h : r["blobVersionedHashes"]) a.blobVersionedHashes->push_back(Hash32::fromHex(h.str));
  }
  if (r.has("authorizationList")) {
    a.authorizationList.emplace();
    for (const Json& x : r["authorizationList"])
      a.authorizationList->push_back(
          {.chainId = decodeWeb3<UInt256>(quoted(x["chainId"])),
           .address = EthAddress::fromHex(x["address"].str),
           .nonce = decodeWeb3<Quantity>(quoted(x["nonce"])).value,
           .yParity = static_cast<uint8_t>(decodeWeb3<Quantity>(quoted(x["yParity"])).value),
           .r = decodeWeb3<UInt256>(quoted(x["r"])),
           .s = decodeWeb3<UInt256>(quoted(x["s"]))});
  }
  return a;
}

TEST(TransactionVectors, ByteIdenticalToTheIndependentSigners) {
  Json file = Json::parse(testing::readFile(testing::testdataPath("eth/transactions.json")));
  // Without this floor a file with no vectors would pass, as the loop would have nothing to
  // compare.
  ASSERT_GE(file["vectors"].size(), 7u);
  const EthPrivateKey key = EthPrivateKey::fromHex(file["key"].str).value();
  for (const Json& v : file["vectors"]) {
    SCOPED_TRACE(v["name"].str);
    TransactionArgs request = requestOf(v["request"]);
    // The type is checked without stopping, so a wrong choice still shows the bytes it led to. The
    // raw comparison covers the signature as well, so it holds only while both signers derive the
    // same deterministic ECDSA nonce.
    EXPECT_EQ(static_cast<int>(txType(request)), v["type"].integer());
    EXPECT_EQ(to0xHex(encodeTransaction(request, key)), v["raw"].str);
  }
}

}  // namespace
}  // namespace ravo
