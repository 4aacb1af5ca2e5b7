/*
 * Turns typed values into the bytes of contract calls, turns reply bytes back into typed values,
 * and runs the read-only queries on top of both. A fetch function takes a snapshot of client,
 * address and chain id; guardedQuery parses the address, passes the call to one of the two
 * sendEthCall functions and turns a recoverable failure into a logged error text. The word
 * builders and reply readers hold no state and send nothing, so they serve the registration
 * transaction too. The sendEthCall functions have no guard of their own: used directly, a failed
 * call leaves through their future.
 */
#include "ravo/ravo_rln_relay/group_manager/on_chain/rpc_wrapper.h"

#include <algorithm>

#include "discovery/eth/common/hashes.h"
#include "foundation/quillspire/log.h"
#include "web3/eth_api.h"

namespace ravo {

RAVO_LOG_TOPICS("ravo rln_relay onchain_group_manager");

// The hash covers the text byte for byte, so a signature must be in canonical ABI form: full type
// names, no spaces, no parameter names. registerCallData takes kRegisterSelector instead of
// calling this, so that constant and kRegisterSignature have to be changed together.
std::array<uint8_t, 4> selector(std::string_view signature) {
  Hash32 h = keccak256(byteView(signature));
  return {h.data[0], h.data[1], h.data[2], h.data[3]};
}

Hash32 eventTopic(std::string_view signature) {
  return keccak256(byteView(signature));
}

// Input byte i lands at position 31 - i: the two bytes 05 01 give a word ending in 01 05, the
// number 261. Bytes after the 32nd are ignored.
ContractWord fieldWord(ByteView littleEndian) {
  ContractWord w{};
  const size_t n = std::min<size_t>(littleEndian.size(), 32);
  for (size_t i = 0; i < n; ++i) w[31 - i] = littleEndian[i];
  return w;
}

ContractWord uint40Word(uint64_t index) {
  ContractWord w{};
  // Index 258 puts 2 in w[31] and 1 in w[30]. Higher bits are dropped without an error, so 2^40
  // would encode as 0; the index has to be below that.
  for (size_t i = 0; i < 5; ++i) w[31 - i] = static_cast<uint8_t>(index >> (8 * i));
  return w;
}

ContractWord uint32Word(uint32_t value) {
  ContractWord w{};
  for (size_t i = 0; i < 4; ++i) w[31 - i] = static_cast<uint8_t>(value >> (8 * i));
  return w;
}

Bytes registerCallData(const UInt256& idCommitment, uint32_t userMessageLimit,
                       std::span<const UInt256> idCommitmentsToErase) {
  Bytes d(kRegisterSelector.begin(), kRegisterSelector.end());
  auto append = [&d](const ContractWord& w) { d.insert(d.end(), w.begin(), w.end()); };
  // With two commitments to erase this is 4 + 32 * 6 = 196 bytes, the exact final size.
  d.reserve(4 + 32 * (4 + idCommitmentsToErase.size()));
  // A UInt256 is already a number, so it is written big-endian directly; fieldWord is for
  // little-endian byte strings, and using it here as well would reverse the value.
  append(idCommitment.toBytesBE());
  append(uint32Word(userMessageLimit));
  // A dynamic array is passed as an offset counted from the end of the selector. Three head words
  // precede its length word, so the offset is 3 * 32 = 96 however long the list is.
  append(u256(96).toBytesBE());
  append(u256(idCommitmentsToErase.size()).toBytesBE());
  for (const UInt256& c : idCommitmentsToErase) append(c.toBytesBE());
  return d;
}

std::optional<UInt256> readUintReply(ByteView reply) {
  // No bytes is kept apart from the number zero: an eth_call to an address without code succeeds
  // with an empty reply, and reading that as 0 would pass for a real root or index.
  if (reply.empty()) return std::nullopt;
  return UInt256::fromBytesBE(reply.first(std::min<size_t>(reply.size(), 32)));
}

// A reply of another length, an empty one included, reads as false and not as an error, so a
// caller cannot tell it from a real negative answer.
bool readMembershipReply(ByteView reply) {
  return reply.size() == 32 && reply[31] == 1;
}

Result<uint64_t, std::string> readRegistrationEvent(const ReceiptObject& receipt) {
  // The event is looked up by position and not searched for, so a contract that emits its logs in
  // another order ends in one of the errors below.
  if (receipt.logs.size() < 3) return err(std::string("register: registration event not found"));
  const LogObject& entry = receipt.logs[2];
  RAVO_DEBUG("third topic", (thirdTopic, entry.topics.empty() ? std::string("none")
                                                                : to0xHex(ByteView(entry.topics[0].data))));
  // The emptiness test has to come first, because topics[0] may be read only when there is a
  // topic.
  if (entry.topics.empty() || entry.topics[0] != eventTopic(kMembershipRegisteredSignature))
    return err(std::string("register: unexpected event signature"));
  const Bytes& data = entry.data.data;
  RAVO_DEBUG("tx log data", (arguments, ByteView(data)));
  // Word 2 covers bytes 64 to 95, so 96 bytes are the least that keep the subspan inside the data.
  // Longer data is accepted and its tail ignored.
  if (data.size() < 96) return err(std::string("register: event data too short"));
  UInt256 index = UInt256::fromBytesBE(ByteView(data).subspan(64, 32));
  RAVO_TRACE("parsed membershipIndex", (membershipIndex, toString(index)));
  return ok(truncate<uint64_t>(index));
}

TransactionArgs contractCallArgs(const EthAddress& from, const EthAddress& to, Bytes data,
                                 const UInt256& chainId) {
  TransactionArgs args;
  args.from = from;
  args.to = to;
  args.value = u256(0);
  args.data = EthBytes{std::move(data)};
  args.chainId = chainId;
  return args;
}

namespace {

// The parameters are appended as they come, so the caller must have encoded them as 32-byte words.
// Empty parameters give the 4 selector bytes, one word gives 36.
Bytes callData(std::string_view signature, ByteView params) {
  auto sel = selector(signature);
  Bytes d(sel.size() + params.size());
  std::copy(sel.begin(), sel.end(), d.begin());
  std::copy(params.begin(), params.end(), d.begin() + sel.size());
  return d;
}

}  // namespace

// The arguments are taken by value because the coroutine still reads functionSignature after the
// await, when a caller's own string may be gone.
Future<Result<UInt256, std::string>> sendEthCallWithoutParams(Web3Ref ethRpc,
                                                              std::string functionSignature,
                                                              EthAddress fromAddress,
                                                              EthAddress toAddress,
                                                              UInt256 chainId) {
  TransactionArgs args =
      contractCallArgs(fromAddress, toAddress, callData(functionSignature, {}), chainId);
  EthBytes reply = co_await eth_call(ethRpc->provider, std::move(args), "latest");
  std::optional<UInt256> value = readUintReply(reply.data);
  if (!value) co_return err("No result returned for function call: " + functionSignature);
  co_return ok(*value);
}

Future<Result<Bytes, std::string>> sendEthCallWithParams(Web3Ref ethRpc,
                                                         std::string functionSignature,
                                                         Bytes params, EthAddress fromAddress,
                                                         EthAddress toAddress, UInt256 chainId) {
  TransactionArgs args =
      contractCallArgs(fromAddress, toAddress, callData(functionSignature, params), chainId);
  // An empty reply is passed on as a success; judging its length is left to whoever reads the
  // bytes.
  EthBytes reply = co_await eth_call(ethRpc->provider, std::move(args), "latest");
  co_return ok(std::move(reply.data));
}

namespace {

constexpr std::string_view kNotConnected = "Ethereum client is not connected";

// One query under its error guard: a failed call or an address that does not
// parse becomes an Error record and the prefixed text. A cancellation is not
// turned into an answer: the query ends cancelled, so that whoever cancelled
// it (a stopping tracker) is not handed a value to go on with.
using QueryLog = void (*)(const std::string& failure);

// Target and call are held by value in the coroutine, so they last across the await. The prefix is
// a view that is read after it, so it must point to text that outlives the query, as the string
// literals below do.
template <class T, class Call>
Future<Result<T, std::string>> guardedQuery(ContractCallTarget target, QueryLog log,
                                            std::string_view prefix, Call call) {
  // A missing client returns before the guard: this error carries no prefix and writes no log
  // record.
  if (!target.ethRpc) co_return err(std::string(kNotConnected));
  std::string failure;
  try {
    const EthAddress to = EthAddress::fromHex(target.ethContractAddress);
    Result<T, std::string> r = co_await call(*target.ethRpc, (*target.ethRpc)->defaultAccount, to,
                                             target.chainId);
    // An error returned as a value, such as the one for an empty reply, also passes unlogged and
    // without the prefix; the guard acts on exceptions.
    co_return r;
  } catch (const CancelledError&) {
    throw;
  } catch (const CatchableError& e) {
    failure = e.msg();
  }
  log(failure);
  co_return err(std::string(prefix) + failure);
}

Future<Result<UInt256, std::string>> uintQuery(ContractCallTarget target, std::string_view signature,
                                               QueryLog log, std::string_view prefix) {
  // The lambda owns a copy of the text, since it runs inside the query and a view would tie it to
  // the caller's buffer.
  std::string sig(signature);
  return guardedQuery<UInt256>(std::move(target), log, prefix,
                               [sig](Web3Ref rpc, EthAddress from, EthAddress to, UInt256 chainId) {
                                 return sendEthCallWithoutParams(rpc, sig, from, to, chainId);
                               });
}

}  // namespace

Future<Result<UInt256, std::string>> fetchMerkleRoot(ContractCallTarget target) {
  // QueryLog is a plain function pointer, so the logging lambdas must capture nothing; one with a
  // capture would not convert.
  return uintQuery(std::move(target), kRootSignature,
                   [](const std::string& e) { RAVO_ERROR("Failed to fetch Merkle root", (error, e)); },
                   "Failed to fetch merkle root: ");
}

Future<Result<UInt256, std::string>> fetchNextFreeIndex(ContractCallTarget target) {
  return uintQuery(std::move(target), kNextFreeIndexSignature,
                   [](const std::string& e) { RAVO_ERROR("Failed to fetch next free index", (error, e)); },
                   "Failed to fetch next free index: ");
}

Future<Result<UInt256, std::string>> fetchMaxMembershipRateLimit(ContractCallTarget target) {
  return uintQuery(std::move(target), kMaxMembershipRateLimitSignature,
                   [](const std::string& e) {
                     RAVO_ERROR("Failed to fetch max membership rate limit", (error, e));
                   },
                   "Failed to fetch max membership rate limit: ");
}

Future<Result<Bytes, std::string>> fetchMerkleProofElements(ContractCallTarget target,
                                                            std::optional<uint64_t> membershipIndex) {
  if (!membershipIndex) {
    // Not a coroutine, so the error is delivered in a future that is already complete, before the
    // client is looked at.
    auto f = Future<Result<Bytes, std::string>>::init("rln.fetchMerkleProofElements");
    f.complete(err(std::string("membership index is not set")));
    return f;
  }
  ContractWord word = uint40Word(*membershipIndex);
  return guardedQuery<Bytes>(
      std::move(target),
      [](const std::string& e) { RAVO_ERROR("Failed to fetch Merkle proof elements", (error, e)); },
      "Failed to fetch merkle proof elements: ",
      [word](Web3Ref rpc, EthAddress from, EthAddress to, UInt256 chainId) {
        return sendEthCallWithParams(rpc, std::string(kMerkleProofSignature),
                                     Bytes(word.begin(), word.end()), from, to, chainId);
      });
}

Future<Result<bool, std::string>> fetchMembershipStatus(ContractCallTarget target,
                                                        ContractWord idCommitmentLE) {
  // ContractWord is the type for both byte orders, so the compiler does not notice a commitment
  // that is already big-endian; it would be reversed here and a different number asked for.
  ContractWord word = fieldWord(idCommitmentLE);
  return guardedQuery<bool>(
      std::move(target),
      [](const std::string& e) {
        RAVO_ERROR("Failed to fetch membership set membership", (error, e));
      },
      "Failed to fetch membership set membership: ",
      [word](Web3Ref rpc, EthAddress from, EthAddress to,
             UInt256 chainId) -> Future<Result<bool, std::string>> {
        // This lambda is itself a coroutine and reads its captured word through the lambda object.
        // That object is guardedQuery's call parameter, which stays alive until the await there
        // has ended.
        Result<Bytes, std::string> reply =
            co_await sendEthCallWithParams(rpc, std::string(kMembershipSetSignature),
                                           Bytes(word.begin(), word.end()), from, to, chainId);
        if (reply.isErr()) co_return err(reply.error());
        co_return ok(readMembershipReply(reply.value()));
      });
}

}  // namespace ravo
