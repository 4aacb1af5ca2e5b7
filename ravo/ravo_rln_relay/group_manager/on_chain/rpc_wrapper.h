// The membership contract as the group manager speaks to it: the signature
// texts and selectors of its functions, the 32-byte argument words, the call
// object of "eth_call", the readers of its replies and of the registration
// event, and the five read-only queries (root, next free index, Merkle path,
// maximum rate limit, membership status).
//
// The node keeps commitments, roots and path elements as 32-byte
// little-endian field elements, the prover's order; a contract word holds the
// same number big-endian, so every conversion at this boundary is a byte
// reversal.
//
// The readers are pure and bounded by their input: a reply or receipt of any
// shape from an endpoint yields a value or an error text, never a read past
// its end. The queries run on the loop of the `Web3` client they are given,
// which the caller keeps alive until their futures end; they never raise a
// recoverable error, except that a cancelled query ends cancelled.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "dravent/asyncfutures.h"
#include "foundation/bytes.h"
#include "foundation/results.h"
#include "foundation/uint256.h"
#include "web3/conversions.h"
#include "web3/web3.h"

namespace ravo {

inline constexpr std::string_view kRootSignature = "root()";
inline constexpr std::string_view kNextFreeIndexSignature = "nextFreeIndex()";
inline constexpr std::string_view kMerkleProofSignature = "getMerkleProof(uint40)";
inline constexpr std::string_view kMaxMembershipRateLimitSignature = "maxMembershipRateLimit()";
inline constexpr std::string_view kMembershipSetSignature = "isInMembershipSet(uint256)";
inline constexpr std::string_view kRegisterSignature = "register(uint256,uint32,uint256[])";
inline constexpr std::array<uint8_t, 4> kRegisterSelector{0x6b, 0xfd, 0xc9, 0x94};
inline constexpr std::string_view kMembershipRegisteredSignature =
    "MembershipRegistered(uint256,uint256,uint32)";

using ContractWord = std::array<uint8_t, 32>;

// The first four bytes of the Keccak-256 of the signature text.
std::array<uint8_t, 4> selector(std::string_view signature);
// The full digest, the event's topic 0.
Hash32 eventTopic(std::string_view signature);

// The word of a little-endian field element (commitment): its bytes reversed;
// shorter input is zero-extended at the high end.
ContractWord fieldWord(ByteView littleEndian);
// A uint40 word: the low 40 bits of the index in its last five bytes.
ContractWord uint40Word(uint64_t index);
// A uint32 word: the value in its last four bytes.
ContractWord uint32Word(uint32_t value);

// The register call data: selector, commitment, limit, the list's position
// (96), its length and its words (132 + 32·n bytes).
Bytes registerCallData(const UInt256& idCommitment, uint32_t userMessageLimit,
                       std::span<const UInt256> idCommitmentsToErase);

// An unsigned integer reply: none for no bytes, the first word for 32 or more,
// all of them big-endian for fewer.
std::optional<UInt256> readUintReply(ByteView reply);
// "isInMembershipSet": true exactly for one word ending in 01.
bool readMembershipReply(ByteView reply);
// The membership index of the registration event, the third log entry of the
// receipt: its topic 0 must be the event's digest, and its data word 2 holds
// the index (low 64 bits).
Result<uint64_t, std::string> readRegistrationEvent(const ReceiptObject& receipt);

// The call object of every read-only call: from, to, value 0, data, chainId.
TransactionArgs contractCallArgs(const EthAddress& from, const EthAddress& to, Bytes data,
                                 const UInt256& chainId);

// The selector alone, sent with "eth_call" at "latest", the reply read as an
// unsigned integer; "No result returned for function call: " and the
// signature for an empty one. A failed call fails the future.
Future<Result<UInt256, std::string>> sendEthCallWithoutParams(Web3Ref ethRpc,
                                                              std::string functionSignature,
                                                              EthAddress fromAddress,
                                                              EthAddress toAddress,
                                                              UInt256 chainId);
// The selector and the parameter bytes; the reply bytes whatever their length.
Future<Result<Bytes, std::string>> sendEthCallWithParams(Web3Ref ethRpc,
                                                         std::string functionSignature,
                                                         Bytes params, EthAddress fromAddress,
                                                         EthAddress toAddress, UInt256 chainId);

// What a query reads of the group manager, taken afresh for each call so that
// a reconnected client is used at once.
struct ContractCallTarget {
  std::optional<Web3Ref> ethRpc;
  // As configured; parsed for every call.
  std::string ethContractAddress;
  UInt256 chainId;
};

// Each writes an Error record (topic "ravo rln_relay onchain_group_manager")
// with its message and the failure as "error", and returns its prefix and the
// failure's text, for a failed call or an address that does not parse (then
// nothing is sent). Without a client: "Ethereum client is not connected".
Future<Result<UInt256, std::string>> fetchMerkleRoot(ContractCallTarget target);
Future<Result<UInt256, std::string>> fetchNextFreeIndex(ContractCallTarget target);
Future<Result<UInt256, std::string>> fetchMaxMembershipRateLimit(ContractCallTarget target);
// The raw reply of "getMerkleProof(uint40)"; "membership index is not set"
// without an index.
Future<Result<Bytes, std::string>> fetchMerkleProofElements(ContractCallTarget target,
                                                            std::optional<uint64_t> membershipIndex);
Future<Result<bool, std::string>> fetchMembershipStatus(ContractCallTarget target,
                                                        ContractWord idCommitmentLE);

}  // namespace ravo
