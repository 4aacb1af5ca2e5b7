// Local signing of Ethereum transactions: a transaction request becomes a
// signed raw transaction, ready for "eth_sendRawTransaction", in one of six
// layouts (legacy with and without EIP-155 replay protection, EIP-2930,
// EIP-1559, EIP-4844 without the blobs, EIP-7702), typed ones in the EIP-2718
// envelope.
//
// Neither the signing payload nor the signed form is ever built and copied:
// the RLP length tracker walks the fields once, then the hashing writer
// streams the payload into Keccak-256, and the two-pass writer fills a buffer
// allocated once at its final size.
//
// Pure computation on the caller's thread; the key is only read.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "discovery/eth/common/keys.h"
#include "foundation/errors.h"
#include "web3/conversions.h"

namespace ravo {

enum class TxType : uint8_t { TxLegacy = 0, TxEip2930 = 1, TxEip1559 = 2, TxEip4844 = 3, TxEip7702 = 4 };
RAVO_ENUM_NAMES(TxType, TxLegacy, TxEip2930, TxEip1559, TxEip4844, TxEip7702)

// The record that is signed and encoded, built afresh for each request.
struct Transaction {
  TxType txType = TxType::TxLegacy;
  UInt256 chainId;
  uint64_t nonce = 0;
  uint64_t gasPrice = 0;
  uint64_t maxPriorityFeePerGas = 0;
  uint64_t maxFeePerGas = 0;
  uint64_t gasLimit = 0;
  std::optional<EthAddress> to;  // absent: contract creation
  UInt256 value;
  Bytes payload;
  std::vector<AccessPair> accessList;
  UInt256 maxFeePerBlobGas;
  std::vector<Hash32> versionedHashes;
  std::vector<Authorization> authorizationList;
  uint64_t V = 0;
  UInt256 R;
  UInt256 S;
};

// An authorization list beats blob hashes, which beat a fee market without a
// gas price; an access list with a gas price is EIP-2930, else legacy.
TxType txType(const TransactionArgs& request);

// Keccak-256 of the signing payload; `eip155` adds the chain id to a legacy one.
Hash32 rlpHashForSigning(const Transaction& tx, bool eip155);
// Stores V, R and S of a recoverable signature made with `eip155` as given.
void setSignature(Transaction& tx, const EthSignature& signature, bool eip155);
// The signed encoding.
Bytes encode(const Transaction& tx);

// The signed raw transaction of the request, of the type `txType` chooses (or
// the one given). An EIP-2930 request without a chain id raises `ValueError`.
Bytes encodeTransaction(const TransactionArgs& request, const EthPrivateKey& key);
Bytes encodeTransaction(const TransactionArgs& request, const EthPrivateKey& key, TxType type);

}  // namespace ravo
