/*
 * Builds, signs and encodes Ethereum transactions from a request. encodeTransaction copies the
 * request into a Transaction according to its type, hashes the unsigned layout, stores the
 * signature and encodes the signed layout. Both layouts come from appendTransaction, so the field
 * order is defined once for hashing and for output. The same `eip155` choice must reach both the
 * hash and setSignature, otherwise V would not match the signed payload.
 */
#include "web3/transaction_signing.h"

#include "discovery/eth/common/base_rlp.h"
#include "discovery/eth/rlp/writer.h"

namespace ravo {

namespace {

template <class W>
void appendTo(W& w, const std::optional<EthAddress>& to) {
  if (to)
    append(w, *to);
  else
    w.writeBlob(ByteView{});
}

template <class W>
void appendAuthorizations(W& w, const std::vector<Authorization>& list) {
  w.startList(list.size());
  for (const auto& a : list) {
    // The list length is announced before the items, so this 6 must match the six appends below.
    w.startList(6);
    append(w, a.chainId);
    append(w, a.address);
    append(w, a.nonce);
    append(w, a.yParity);
    append(w, a.r);
    append(w, a.s);
  }
}

// The items every typed layout starts with, after its chain id and nonce.
template <class W>
void appendFeeMarketBody(W& w, const Transaction& tx) {
  append(w, tx.chainId);
  append(w, tx.nonce);
  append(w, tx.maxPriorityFeePerGas);
  append(w, tx.maxFeePerGas);
  append(w, tx.gasLimit);
  appendTo(w, tx.to);
  append(w, tx.value);
  append(w, tx.payload);
  append(w, tx.accessList);
}

// The layout of `tx` with the signature (`signed`) or as its signing payload.
template <class W>
void appendTransaction(W& w, const Transaction& tx, bool withSignature, bool eip155) {
  const size_t sig = withSignature ? 3 : 0;
  switch (tx.txType) {
    case TxType::TxLegacy:
      // The six base fields grow to nine in two ways: signed, by V, R and S; unsigned under
      // EIP-155, by the chain id and two zeros in their places.
      w.startList(withSignature ? 9 : eip155 ? 9 : 6);
      append(w, tx.nonce);
      append(w, tx.gasPrice);
      append(w, tx.gasLimit);
      appendTo(w, tx.to);
      append(w, tx.value);
      append(w, tx.payload);
      if (!withSignature && eip155) {
        append(w, tx.chainId);
        append(w, uint64_t{0});
        append(w, uint64_t{0});
      }
      break;
    case TxType::TxEip2930:
      // The type byte stands before the list and is not one of its items, so it is left out of the
      // count.
      w.appendDetached(1);
      w.startList(8 + sig);
      append(w, tx.chainId);
      append(w, tx.nonce);
      append(w, tx.gasPrice);
      append(w, tx.gasLimit);
      appendTo(w, tx.to);
      append(w, tx.value);
      append(w, tx.payload);
      append(w, tx.accessList);
      break;
    case TxType::TxEip1559:
      w.appendDetached(2);
      w.startList(9 + sig);
      appendFeeMarketBody(w, tx);
      break;
    case TxType::TxEip4844:
      w.appendDetached(3);
      // Nine shared items plus the blob fee and the versioned hashes make 11, or 14 when signed.
      w.startList(11 + sig);
      appendFeeMarketBody(w, tx);
      append(w, tx.maxFeePerBlobGas);
      append(w, tx.versionedHashes);
      break;
    case TxType::TxEip7702:
      w.appendDetached(4);
      w.startList(10 + sig);
      appendFeeMarketBody(w, tx);
      appendAuthorizations(w, tx.authorizationList);
      break;
  }
  // The signature closes every layout, so one tail serves all types.
  if (withSignature) {
    append(w, tx.V);
    append(w, tx.R);
    append(w, tx.S);
  }
}

uint64_t orZero(const std::optional<Quantity>& q) {
  return q ? q->value : 0;
}

}  // namespace

TxType txType(const TransactionArgs& request) {
  if (request.authorizationList) return TxType::TxEip7702;
  if (request.blobVersionedHashes) return TxType::TxEip4844;
  // A request with no gas price becomes EIP-1559 even when no fee field is set; the order of these
  // tests decides between conflicting fields.
  if (!request.gasPrice) return TxType::TxEip1559;
  if (request.accessList) return TxType::TxEip2930;
  return TxType::TxLegacy;
}

Hash32 rlpHashForSigning(const Transaction& tx, bool eip155) {
  return hashWith([&](auto& w) { appendTransaction(w, tx, false, eip155); });
}

// Splits the 65 raw bytes into R (0 to 31), S (32 to 63) and the recovery id (64). The type and
// chain id must already be set. For recovery id 0, a typed transaction stores 0, a legacy one on
// chain 1 stores 0 + 2 * 1 + 35 = 37, and a legacy one without EIP-155 stores 27.
void setSignature(Transaction& tx, const EthSignature& signature, bool eip155) {
  std::array<uint8_t, 65> raw = signature.toRaw();
  tx.R = UInt256::fromBytesBE(ByteView(raw).first(32));
  tx.S = UInt256::fromBytesBE(ByteView(raw).subspan(32, 32));
  const uint64_t v = raw[64];
  if (tx.txType != TxType::TxLegacy)
    tx.V = v;
  else if (eip155)
    tx.V = v + 2 * tx.chainId.words[0] + 35;
  else
    tx.V = v + 27;
}

Bytes encode(const Transaction& tx) {
  // `eip155` matters only for the unsigned legacy layout, so the value passed here has no effect.
  return encodeWith([&](auto& w) { appendTransaction(w, tx, true, false); });
}

Bytes encodeTransaction(const TransactionArgs& request, const EthPrivateKey& key) {
  return encodeTransaction(request, key, txType(request));
}

Bytes encodeTransaction(const TransactionArgs& request, const EthPrivateKey& key, TxType type) {
  Transaction tx;
  tx.txType = type;
  tx.nonce = orZero(request.nonce);
  tx.gasLimit = orZero(request.gas);
  tx.to = request.to;
  tx.value = request.value.value_or(UInt256{});
  tx.payload = payload(request);
  bool eip155 = true;  // no effect on the typed payloads
  switch (type) {
    case TxType::TxLegacy:
      tx.gasPrice = orZero(request.gasPrice);
      // Without a chain id the legacy payload has six items and the signature is not bound to a
      // chain.
      eip155 = request.chainId.has_value();
      tx.chainId = request.chainId.value_or(UInt256{});
      break;
    case TxType::TxEip2930:
      // Thrown before anything is signed. The fee market types below take a missing chain id as
      // zero instead.
      if (!request.chainId) throw ValueError("EIP-2930 transaction requires a chain id");
      tx.gasPrice = orZero(request.gasPrice);
      tx.chainId = *request.chainId;
      tx.accessList = request.accessList.value_or(std::vector<AccessPair>{});
      break;
    case TxType::TxEip1559:
    case TxType::TxEip4844:
    case TxType::TxEip7702:
      tx.maxPriorityFeePerGas = orZero(request.maxPriorityFeePerGas);
      tx.maxFeePerGas = orZero(request.maxFeePerGas);
      tx.chainId = request.chainId.value_or(UInt256{});
      tx.accessList = request.accessList.value_or(std::vector<AccessPair>{});
      if (type == TxType::TxEip4844) {
        tx.maxFeePerBlobGas = request.maxFeePerBlobGas.value_or(UInt256{});
        tx.versionedHashes = request.blobVersionedHashes.value_or(std::vector<Hash32>{});
      }
      if (type == TxType::TxEip7702)
        tx.authorizationList = request.authorizationList.value_or(std::vector<Authorization>{});
      break;
  }
  // The hash must be taken after all fields are filled and before encoding; V, R and S are not
  // part of it.
  setSignature(tx, sign(key, rlpHashForSigning(tx, eip155)), eip155);
  return encode(tx);
}

}  // namespace ravo
