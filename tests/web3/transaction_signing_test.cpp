// Local transaction signing: the EIP-155 example byte for byte, the layout and
// V of each type, and for every layout the signer recovered (with
// libsecp256k1) from the signing payload rebuilt out of the signed bytes.
#include "web3/transaction_signing.h"

#include <gtest/gtest.h>
#include <secp256k1.h>
#include <secp256k1_recovery.h>

#include <string>
#include <vector>

#include "discovery/eth/rlp.h"
#include "discovery/eth/rlp/writer.h"

namespace ravo {
namespace {

// Sixty-four copies of one hex digit make a 32-byte key: '7' gives 0x77 in each byte. `value()`
// relies on `fromHex` accepting it.
EthPrivateKey keyOf(char digit) {
  return EthPrivateKey::fromHex(std::string(64, digit)).value();
}
// 0x4646...46, the example's key.
EthPrivateKey eip155Key() {
  std::string hex;
  for (int i = 0; i < 32; ++i) hex += "46";
  return EthPrivateKey::fromHex(hex).value();
}
// Forty digits make the 20 bytes of an address.
EthAddress addressOf(char digit) {
  return EthAddress::fromHex(std::string(40, digit));
}

// The list header of a payload of `n` bytes.
Bytes listHeader(size_t n) {
  // RLP puts a list's length in its first byte while the payload is under 56 bytes: 55 bytes give
  // 0xf7. From 56 on, that byte tells how many length bytes follow.
  if (n < 56) return {static_cast<uint8_t>(0xc0 + n)};
  Bytes len;
  // Taking the low byte first and inserting at the front leaves the length big-endian with no
  // leading zero. For n = 300 it inserts 0x2c, then 0x01 before it, and the header is f9 01 2c.
  for (size_t v = n; v != 0; v >>= 8) len.insert(len.begin(), static_cast<uint8_t>(v));
  Bytes h{static_cast<uint8_t>(0xf7 + len.size())};
  h.insert(h.end(), len.begin(), len.end());
  return h;
}

// A signed transaction taken apart. The items keep their RLP headers, so joining some of them
// gives back exactly the bytes that stood in the list.
struct Decoded {
  int type = 0;                // 0 for legacy
  std::vector<Bytes> items;    // each element's own encoding
  Rlp reader(size_t i) const { return Rlp(items[i]); }
};

// The EXPECT here only records a failure and goes on, so callers check the item count before they
// index from the end.
Decoded decodeSigned(const Bytes& raw) {
  Decoded d;
  size_t start = 0;
  // A typed transaction puts its type byte before the list, while a legacy one begins with the
  // list header, which is at least 0xc0. So 0x02 is read as type 2 with the list at offset 1, and
  // 0xf8 leaves type 0 and offset 0.
  if (!raw.empty() && raw[0] < 0x7f) {
    d.type = raw[0];
    start = 1;
  }
  Rlp r(ByteView(raw).subspan(start));
  EXPECT_TRUE(r.enterList());
  while (r.hasData()) {
    // `rawElement` has to be taken before `skipElem` moves the reader on. The bytes are copied, so
    // the items do not depend on `raw`.
    ByteView e = r.rawElement();
    d.items.emplace_back(e.begin(), e.end());
    r.skipElem();
  }
  return d;
}

// Reads an item from its own encoding, header included; a V of zero arrives as the empty string
// 0x80 and has to read as 0.
uint64_t intOf(const Bytes& item) {
  return Rlp(item).read<uint64_t>();
}

// The signer of a signed transaction: its signing payload is rebuilt from the
// signed items alone, by the rules of its type.
EthAddress recoverSigner(const Bytes& raw) {
  Decoded d = decodeSigned(raw);
  const size_t n = d.items.size();
  // V, R and S are the last three items in each layout tested here. The list must hold at least
  // three, as `n - 3` is unsigned and would wrap.
  uint64_t v = intOf(d.items[n - 3]);
  Bytes body;
  for (size_t i = 0; i + 3 < n; ++i) body.insert(body.end(), d.items[i].begin(), d.items[i].end());
  int recid = static_cast<int>(v);
  // EIP-155 folds the chain id into V as 35 + 2 * chainId + parity. V = 38 gives chain id 1 and
  // recovery id 1. The signed payload then has the chain id and two empty strings where V, R and S
  // go later.
  if (d.type == 0 && v >= 35) {
    uint64_t chainId = (v - 35) / 2;
    recid = static_cast<int>((v - 35) % 2);
    Bytes chain = encode(chainId);
    body.insert(body.end(), chain.begin(), chain.end());
    body.push_back(0x80);
    body.push_back(0x80);
  } else if (d.type == 0) {
    // Without a chain id V is 27 or 28, and the payload ends after the six transaction fields.
    recid = static_cast<int>(v - 27);
  }
  Bytes payload;
  // The type byte is hashed too, but stands outside the list, so the header's length does not
  // count it.
  if (d.type != 0) payload.push_back(static_cast<uint8_t>(d.type));
  // The header cannot be copied from the signed bytes, because its length there includes V, R and
  // S.
  Bytes header = listHeader(body.size());
  payload.insert(payload.end(), header.begin(), header.end());
  payload.insert(payload.end(), body.begin(), body.end());
  Hash32 hash = keccak256(payload);

  uint8_t rs[64] = {};
  Bytes r = Rlp(d.items[n - 2]).read<Bytes>(), s = Rlp(d.items[n - 1]).read<Bytes>();
  // RLP integers drop leading zero bytes, so R or S can be shorter than 32 bytes and is aligned to
  // the right of its half. A 31-byte R starts at rs + 1 and rs[0] stays zero.
  std::copy(r.begin(), r.end(), rs + 32 - r.size());
  std::copy(s.begin(), s.end(), rs + 64 - s.size());
  secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  secp256k1_ecdsa_recoverable_signature sig;
  secp256k1_pubkey pub;
  EXPECT_EQ(secp256k1_ecdsa_recoverable_signature_parse_compact(ctx, &sig, rs, recid), 1);
  EXPECT_EQ(secp256k1_ecdsa_recover(ctx, &pub, &sig, hash.data.data()), 1);
  uint8_t out[65];
  size_t outLen = sizeof out;
  secp256k1_ec_pubkey_serialize(ctx, out, &outLen, &pub, SECP256K1_EC_UNCOMPRESSED);
  secp256k1_context_destroy(ctx);
  // The uncompressed form is 65 bytes, a 0x04 prefix and then X and Y; the raw key is the 64 bytes
  // after the prefix.
  return to<EthAddress>(EthPublicKey::fromRaw(ByteView(out + 1, 64)).value());
}

TEST(TransactionSigning, Eip155Example) {
  Transaction tx;
  tx.nonce = 9;
  tx.gasPrice = 20000000000;
  tx.gasLimit = 21000;
  tx.to = EthAddress::fromHex("3535353535353535353535353535353535353535");
  tx.value = UInt256::parse("1000000000000000000", 10);
  tx.chainId = u256(1);
  EXPECT_EQ(toString(rlpHashForSigning(tx, true)),
            "0xdaf5a779ae972f972197303d7b574746c7ef83eadac0f2791ad23db92e4c8e53");

  TransactionArgs request;
  request.nonce = Quantity{9};
  request.gasPrice = Quantity{20000000000};
  request.gas = Quantity{21000};
  request.to = tx.to;
  request.value = tx.value;
  request.chainId = u256(1);
  // Comparing the signature byte for byte works only with a deterministic ECDSA nonce. The 0x25
  // after the empty data (0x80) is V: 35 + 2 * 1 + 0 = 37.
  EXPECT_EQ(toHex(encodeTransaction(request, eip155Key())),
            "f86c098504a817c800825208943535353535353535353535353535353535353535880de0b6b3a7640000"
            "8025a028ef61340bd939bc2195fe537567866003e1a15d3c71ff63e1590620aa636276a067cbe9d8997f7"
            "61aecb703304b3800ccf555c9f3dc64214b297fb1966a3b6d83");
}

TEST(TransactionSigning, EveryLayout) {
  const EthPrivateKey key = keyOf('7');
  const EthAddress signer = to<EthAddress>(key.toPublicKey());

  TransactionArgs legacy155;
  legacy155.gasPrice = Quantity{1};
  legacy155.chainId = u256(1);
  legacy155.to = addressOf('a');
  // Dropping the chain id brings back the 27/28 form of V, and dropping "to" makes this a contract
  // creation.
  TransactionArgs legacy = legacy155;
  legacy.chainId.reset();
  legacy.to.reset();
  TransactionArgs eip2930 = legacy155;
  eip2930.chainId = u256(1337);
  eip2930.accessList = std::vector<AccessPair>{{addressOf('b'), {Hash32{}, Hash32::fromHex(std::string(64, 'f'))}}};
  TransactionArgs eip1559;
  eip1559.chainId = u256(1337);
  eip1559.maxFeePerGas = Quantity{3000000000};
  eip1559.maxPriorityFeePerGas = Quantity{0};
  // Both payload fields are set, to different bytes, so that the check of item 7 below can tell
  // which one was encoded.
  eip1559.data = EthBytes{{0x01, 0x02}};
  eip1559.input = EthBytes{{0x03}};
  TransactionArgs eip4844 = eip1559;
  eip4844.to = addressOf('c');
  eip4844.maxFeePerBlobGas = u256(5);
  eip4844.blobVersionedHashes = std::vector<Hash32>{Hash32::fromHex("01" + std::string(62, '2'))};
  // The blob fields stay set in this copy: the authorization list must win the type, and the 13
  // items leave no room for the blob fields.
  TransactionArgs eip7702 = eip4844;
  eip7702.authorizationList = std::vector<Authorization>{
      {.chainId = u256(1337), .address = addressOf('d'), .nonce = 1, .yParity = 1, .r = u256(9), .s = u256(10)}};

  struct Row {
    const char* name;
    TransactionArgs request;
    int type;
    size_t items;
    // The lower of the two values V can take; the signature's parity decides between it and the
    // next one. For chain id 1 that is 37 or 38.
    uint64_t vLow;
  };
  const Row rows[] = {
      {"legacy EIP-155", legacy155, 0, 9, 37},
      {"legacy", legacy, 0, 9, 27},
      {"EIP-2930", eip2930, 1, 11, 0},
      {"EIP-1559", eip1559, 2, 12, 0},
      {"EIP-4844", eip4844, 3, 14, 0},
      {"EIP-7702 beside blob hashes", eip7702, 4, 13, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Bytes raw = encodeTransaction(row.request, key);
    Decoded d = decodeSigned(raw);
    EXPECT_EQ(d.type, row.type);
    ASSERT_EQ(d.items.size(), row.items);
    uint64_t v = intOf(d.items[row.items - 3]);
    EXPECT_TRUE(v == row.vLow || v == row.vLow + 1) << v;
    EXPECT_EQ(recoverSigner(raw), signer);
  }

  // Zero nonce, fees and value are the empty string; no "to" is one too; an
  // empty access list is an empty list; the payload is "input".
  Decoded l = decodeSigned(encodeTransaction(legacy, key));
  // Legacy items run nonce, gas price, gas, to, value. EIP-1559 items start with the chain id, so
  // there 2 is the priority fee, 5 is "to", 7 the payload and 8 the access list. A byte below
  // 0x80, such as 0x03, is its own encoding.
  EXPECT_EQ(l.items[0], Bytes{0x80});
  EXPECT_EQ(l.items[3], Bytes{0x80});
  EXPECT_EQ(l.items[4], Bytes{0x80});
  Decoded f = decodeSigned(encodeTransaction(eip1559, key));
  EXPECT_EQ(f.items[2], Bytes{0x80});
  EXPECT_EQ(f.items[5], Bytes{0x80});
  EXPECT_EQ(f.items[7], Bytes{0x03});
  EXPECT_EQ(f.items[8], Bytes{0xc0});

  TransactionArgs noChain = eip2930;
  noChain.chainId.reset();
  try {
    encodeTransaction(noChain, key);
    ADD_FAILURE() << "signed without a chain id";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "EIP-2930 transaction requires a chain id");
  }
}

// Fields are added to one request and never taken away, so each step shows that the newest field
// outranks those before it. The empty lists show that presence decides, not content.
TEST(TransactionSigning, TypeSelection) {
  TransactionArgs a;
  EXPECT_EQ(txType(a), TxType::TxEip1559);
  a.gasPrice = Quantity{1};
  EXPECT_EQ(txType(a), TxType::TxLegacy);
  a.accessList = std::vector<AccessPair>{};
  EXPECT_EQ(txType(a), TxType::TxEip2930);
  a.blobVersionedHashes = std::vector<Hash32>{};
  EXPECT_EQ(txType(a), TxType::TxEip4844);
  a.authorizationList = std::vector<Authorization>{};
  EXPECT_EQ(txType(a), TxType::TxEip7702);
}

}  // namespace
}  // namespace ravo
