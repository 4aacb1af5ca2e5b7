// Ethereum values as JSON-RPC carries them: quantities, 256-bit integers,
// addresses, hashes and other fixed-size data, byte sequences, and the records
// exchanged with a chain node (the arguments of a call or transaction, and a
// receipt with its logs). Numbers and bytes travel as "0x" hex strings, written
// in lower case with minimal digits, read in either case.
//
// Each type plugs into the foundation's JSON reader and the JSON-RPC writer.
// Fixed-size data and byte sequences are written straight into the output
// stream: a 131,072-byte blob never becomes an intermediate string. A reader
// failure raises the reader's `UnexpectedValueError` with the message of the
// hex parse that refused the text.
//
// A quantity is an unsigned 64-bit value; one with more significant bits is
// refused, not cut to its low bits, so a reply can never turn into a wrong
// gas price, nonce or block number.
//
// Pure functions and plain values; usable from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/eth/common/addresses.h"
#include "discovery/eth/common/hashes.h"
#include "foundation/bytes.h"
#include "foundation/uint256.h"
#include "jsonrpc/messages.h"

namespace ravo {

// What the Ethereum layer reads results with: unknown members skipped, none
// required, a trailing comma accepted.
inline constexpr JsonReaderProfile web3ReaderProfile{
    JsonReaderFlags{JsonReaderFlag::allowUnknownFields, JsonReaderFlag::trailingComma},
    JsonReaderConf{}};

// One value of T from the whole of `text` under `web3ReaderProfile`.
template <class T>
T decodeWeb3(std::string_view text) {
  return decodeJson<T>(text, web3ReaderProfile.flags, web3ReaderProfile.conf);
}

// Nonces, gas amounts and prices, block numbers, indexes, status and type.
struct Quantity {
  uint64_t value = 0;
  friend bool operator==(Quantity, Quantity) = default;
};

// Fixed-size data other than addresses and 32-byte hashes, which are the node
// records' `EthAddress` and `Hash32` (also used for topics and storage keys).
template <size_t N>
struct FixedBytes {
  std::array<uint8_t, N> data{};
  friend bool operator==(const FixedBytes&, const FixedBytes&) = default;
};
using LogsBloom = FixedBytes<256>;
using KzgCommitment = FixedBytes<48>;
using KzgProof = FixedBytes<48>;
using Blob = FixedBytes<131072>;

// Call data, call results, signed transactions, log data.
struct EthBytes {
  Bytes data;
  friend bool operator==(const EthBytes&, const EthBytes&) = default;
};

// "0x" and the minimal lower-case hex digits: "0x0", "0x1a".
std::string encodeQuantity(uint64_t v);
// The quantities' hex parse: an optional "0x", "0X" or "#", hex digits and
// underscores. `ValueError` "invalid hex integer: " and the text without
// digits, for any other character, and past 64 significant bits.
uint64_t fromHex(std::string_view text);
// `toString` in radix 16, without prefix.
std::string toHex(const UInt256& v);

void readJsonValue(JsonReader& r, Quantity& v);
void readJsonValue(JsonReader& r, UInt256& v);
void readJsonValue(JsonReader& r, EthAddress& v);
void readJsonValue(JsonReader& r, Hash32& v);
void readJsonValue(JsonReader& r, LogsBloom& v);
void readJsonValue(JsonReader& r, EthBytes& v);

void writeJsonValue(JsonRpcWriter& w, Quantity v);
void writeJsonValue(JsonRpcWriter& w, const UInt256& v);
void writeJsonValue(JsonRpcWriter& w, const EthAddress& v);
void writeJsonValue(JsonRpcWriter& w, const Hash32& v);
void writeJsonValue(JsonRpcWriter& w, const EthBytes& v);
// "0x" and two digits per byte, written straight into the stream.
void writeHexBytes(JsonRpcWriter& w, ByteView bytes);
template <size_t N>
void writeJsonValue(JsonRpcWriter& w, const FixedBytes<N>& v) {
  writeHexBytes(w, ByteView(v.data));
}

struct AccessPair {
  EthAddress address;
  std::vector<Hash32> storageKeys;
  friend bool operator==(const AccessPair&, const AccessPair&) = default;
};
RAVO_FIELDS(AccessPair, address, storageKeys)

struct Authorization {
  UInt256 chainId;
  EthAddress address;
  uint64_t nonce = 0;
  uint8_t yParity = 0;
  UInt256 r;
  UInt256 s;
  friend bool operator==(const Authorization&, const Authorization&) = default;
};
// The nonce and y parity in the quantities' form.
void writeJsonValue(JsonRpcWriter& w, const Authorization& v);

// The argument of "eth_call" and "eth_sendTransaction" and the input of
// transaction signing.
struct TransactionArgs {
  std::optional<EthAddress> from;
  std::optional<EthAddress> to;
  std::optional<Quantity> gas;
  std::optional<Quantity> gasPrice;
  std::optional<Quantity> maxFeePerGas;
  std::optional<Quantity> maxPriorityFeePerGas;
  std::optional<UInt256> value;
  std::optional<Quantity> nonce;
  std::optional<EthBytes> data;
  std::optional<EthBytes> input;
  std::optional<std::vector<AccessPair>> accessList;
  std::optional<UInt256> chainId;
  std::optional<UInt256> maxFeePerBlobGas;
  std::optional<std::vector<Hash32>> blobVersionedHashes;
  std::optional<std::vector<Blob>> blobs;
  std::optional<std::vector<KzgCommitment>> commitments;
  std::optional<std::vector<KzgProof>> proofs;
  std::optional<std::vector<Authorization>> authorizationList;
};
// Every member but "data" and "input" is written, null when absent; "data"
// when present, else "input" when present.
void writeJsonValue(JsonRpcWriter& w, const TransactionArgs& v);
// The call data: "input" when present, else "data", else nothing.
Bytes payload(const TransactionArgs& args);

struct LogObject {
  bool removed = false;
  std::optional<Quantity> logIndex;
  std::optional<Quantity> transactionIndex;
  std::optional<Hash32> transactionHash;
  std::optional<Hash32> blockHash;
  std::optional<Quantity> blockNumber;
  EthAddress address;
  EthBytes data;
  std::vector<Hash32> topics;
};
RAVO_FIELDS(LogObject, removed, logIndex, transactionIndex, transactionHash, blockHash,
            blockNumber, address, data, topics)

struct ReceiptObject {
  Hash32 transactionHash;
  Quantity transactionIndex;
  Hash32 blockHash;
  Quantity blockNumber;
  EthAddress from;
  std::optional<EthAddress> to;
  Quantity cumulativeGasUsed;
  Quantity effectiveGasPrice;
  Quantity gasUsed;
  std::optional<EthAddress> contractAddress;
  std::vector<LogObject> logs;
  LogsBloom logsBloom;
  std::optional<Quantity> type;
  std::optional<Hash32> root;
  std::optional<Quantity> status;
  std::optional<Quantity> blobGasUsed;
  std::optional<UInt256> blobGasPrice;
};
RAVO_FIELDS(ReceiptObject, transactionHash, transactionIndex, blockHash, blockNumber, from, to,
            cumulativeGasUsed, effectiveGasPrice, gasUsed, contractAddress, logs, logsBloom, type,
            root, status, blobGasUsed, blobGasPrice)

}  // namespace ravo
