/*
 * Ties a rate-limiting membership to an Ethereum contract: it connects to an endpoint, finds or
 * registers a credential, follows the contract's Merkle root, and makes and checks proofs against
 * it. Control starts in init, which connects, settles the chain id, hooks up the client and then
 * loads stored state. The tracking loop then refreshes validRoots and merkleProofCache, which
 * verification and proving read. A lost client is replaced in the background through its
 * disconnect hook, and stop cancels that work before closing the connection. Registering, tracking
 * and readiness need a finished init.
 */
#include "ravo/ravo_rln_relay/group_manager/on_chain/group_manager.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <limits>

#include "discovery/eth/common/addresses.h"
#include "discovery/eth/common/hashes.h"
#include "foundation/metrics.h"
#include "foundation/quillspire/log.h"
#include "ravo/ravo_keystore/keystore.h"
#include "ravo/ravo_rln_relay/conversion_utils.h"
#include "ravo/ravo_rln_relay/protocol_metrics.h"
#include "ravo/ravo_rln_relay/rln/wrappers.h"
#include "web3/eth_api.h"
#include "web3/transaction_signing.h"

namespace ravo {

RAVO_LOG_TOPICS("ravo rln_relay onchain_group_manager");

namespace {

constexpr std::string_view kNotInitialized = "OnchainGroupManager is not initialized";
// The prover's output is a 128-byte proof followed by five 32-byte values: 128 + 5 * 32 = 288.
constexpr size_t kProofOutputSize = 288;
constexpr size_t kTreeDepth = 20;

// The flag is set as the last step of initConnected and cleared by stop, so a call made before the
// one or after the other ends here with an exception.
void requireInitialized(const OnchainGroupManager& g) {
  if (!g.initialized) throw CatchableError(std::string(kNotInitialized));
}

// True for whatever stat can reach, a directory included; false also when the path cannot be
// examined, for instance for lack of permission.
bool fileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Used to compare contract addresses, whose hex digits may differ in case and still name the same
// address. The unsigned char parameter matters: std::tolower is undefined for negative char
// values.
std::string lowered(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Closes a client that never became the manager's; a failure to close one
// that is going anyway changes nothing.
Future<void> discard(Web3Ref client) {
  // Unhooked before the close, so that closing on purpose cannot start a reconnect.
  client->onDisconnect = nullptr;
  try {
    co_await client->close();
  } catch (const CancelledError&) {
    // Caught ahead of the general handler, so a cancel reaches the caller and is not swallowed
    // with the close errors.
    throw;
  } catch (const CatchableError&) {
  }
}

// Whether a refused send still left our transaction with the endpoint: the
// same bytes pending already, or, for any other refusal, mined.
bool alreadyPending(const std::string& text) {
  // A plain, case-sensitive search of the error text. A node that words it differently gets false
  // here, and sendSigned then falls back to looking for a receipt.
  return text.find("already known") != std::string::npos ||
         text.find("transaction already imported") != std::string::npos;
}

// The first URL that gives a client; the failure names every endpoint
// (without its keys) with its cause.
Future<Web3Ref> connectFirst(std::vector<std::string> urls) {
  // Grows by one entry for each failed URL, as in "a: refused; b: no route".
  std::string failures;
  for (const std::string& url : urls) {
    std::string failure;
    try {
      Web3Ref client = co_await newWeb3(url);
      co_return client;
    } catch (const CancelledError&) {
      throw;
    } catch (const CatchableError& e) {
      failure = e.msg();
    }
    const std::string endpoint = loggedEndpoint(url);
    RAVO_ERROR("failed connect Eth client", (endpoint, endpoint), (error, failure));
    failures += (failures.empty() ? "" : "; ") + endpoint + ": " + failure;
  }
  // With an empty URL list the loop does not run, and the message is just "all failed".
  throw CatchableError("all failed" + (failures.empty() ? std::string() : ": " + failures));
}

// The endpoint's chain id; a failure names the endpoint.
Future<UInt256> chainIdAt(RpcClientRef provider, std::string endpoint) {
  std::string failure;
  try {
    UInt256 id = co_await eth_chainId(provider);
    co_return id;
  } catch (const CancelledError&) {
    throw;
  } catch (const CatchableError& e) {
    failure = e.msg();
  }
  throw CatchableError("eth_chainId at " + endpoint + ": " + failure);
}

// The query's answer, or the error "timed out" once `kRootPollLimit` has
// passed: an endpoint that never answers must not hold root tracking, whose
// next poll waits for this one.
template <class T>
Future<Result<T, std::string>> withinPollLimit(LoopClock clock, Future<Result<T, std::string>> query) {
  auto limit = clock.sleep(kRootPollLimit);
  // Ends as soon as either task does; what follows works out which one it was.
  auto first = race(query, limit);
  co_await awaitFinished(first);
  // The loser is cancelled and waited for, so no query or timer outlives this call. This comes
  // before the cancellation check below, so it also holds when this call is itself cancelled.
  if (!query.finished()) co_await cancelAndWait(query);
  if (!limit.finished()) co_await cancelAndWait(limit);
  if (first.cancelled()) throw CancelledError();
  // updateRoots compares against this exact text to decide whether to log, so the two must change
  // together.
  if (!query.completed()) co_return err(std::string("timed out"));
  co_return query.value();
}

}  // namespace

OnchainGroupManager::OnchainGroupManager(OnchainGroupManagerConf conf, RlnHandle rln,
                                         OnFatalErrorAction onFatal, LoopClock clock)
    : ethClientUrls(std::move(conf.ethClientUrls)),
      ethPrivateKey(std::move(conf.ethPrivateKey)),
      ethContractAddress(std::move(conf.ethContractAddress)),
      chainId(conf.chainId),
      registrationHandler(std::move(conf.registrationHandler)),
      clock(std::move(clock)) {
  // Path and password are taken as a pair. With one of them missing both stay unset, and
  // initConnected skips the keystore.
  if (conf.keystorePath && conf.keystorePassword) {
    keystorePath = std::move(conf.keystorePath);
    keystorePassword = std::move(conf.keystorePassword);
  }
  // Starting values: a credential loaded from the keystore, or a successful registration, replaces
  // both.
  membershipIndex = conf.membershipIndex;
  userMessageLimit = conf.userMessageLimit;
  rlnInstance = std::move(rln);
  onFatalErrorAction = std::move(onFatal);
}

OnchainGroupManager::~OnchainGroupManager() {
  // The client's hook points at this object.
  if (ethRpc) (*ethRpc)->onDisconnect = nullptr;
}

// Built anew for each query, so a query made after a reconnect goes to the new client. The client
// in it may be empty, as it is after a failed reconnect.
ContractCallTarget OnchainGroupManager::callTarget() const {
  return ContractCallTarget{ethRpc, ethContractAddress, chainId};
}

Future<Result<UInt256, std::string>> OnchainGroupManager::fetchMerkleRoot() {
  // The qualifier is needed: inside the class the bare name would find this member and not the
  // free function. The wrappers below do the same.
  return ravo::fetchMerkleRoot(callTarget());
}
Future<Result<UInt256, std::string>> OnchainGroupManager::fetchNextFreeIndex() {
  return ravo::fetchNextFreeIndex(callTarget());
}
Future<Result<UInt256, std::string>> OnchainGroupManager::fetchMaxMembershipRateLimit() {
  return ravo::fetchMaxMembershipRateLimit(callTarget());
}
Future<Result<Bytes, std::string>> OnchainGroupManager::fetchMerkleProofElements() {
  // Asks for the path of our own leaf; trackingLoop calls this once an index is known.
  return ravo::fetchMerkleProofElements(callTarget(), membershipIndex);
}
Future<Result<bool, std::string>> OnchainGroupManager::fetchMembershipStatus(
    ContractWord idCommitmentLE) {
  return ravo::fetchMembershipStatus(callTarget(), idCommitmentLE);
}

Future<Result<Web3Ref, std::string>> OnchainGroupManager::establishConnection() {
  // Holds a reference to the manager while the coroutine is suspended, since the caller may drop
  // its own meanwhile. The other coroutines here do the same.
  Rc<OnchainGroupManager> self(this);
  std::vector<std::string> urls = ethClientUrls;
  // Each attempt walks the whole list again from the first URL. The list is captured by value, so
  // the closure does not depend on the manager's copy.
  std::function<Future<Web3Ref>()> attempt = [urls] { return connectFirst(urls); };
  Result<Web3Ref, std::string> r = co_await retryWrapper<Web3Ref>(
      self->clock, self->onFatalErrorAction, "Failed to connect to the Ethereum client", attempt);
  co_return r;
}

// Makes a fresh client ours: gives it the signing key and its account, then installs the
// disconnect hook. A bad key returns before the hook is set, and the caller then has to discard
// the client.
Result<void, std::string> OnchainGroupManager::adopt(const Web3Ref& client) {
  if (ethPrivateKey) {
    auto key = EthPrivateKey::fromHex(*ethPrivateKey);
    if (key.isErr()) return err("failed to parse the private key: " + key.error());
    client->setPrivateKey(key.value());
    client->defaultAccount = to<EthAddress>(key.value().toPublicKey());
  }
  // A bare pointer, because a counted reference in the hook would form a cycle: the manager holds
  // the client, the client the hook, and the hook the manager. The destructor clears the hook in
  // return.
  OnchainGroupManager* raw = this;
  client->onDisconnect = [raw] {
    // A disconnect during stop, or while a reconnect is still running, is ignored, so two
    // reconnects cannot run side by side.
    if (raw->stopping_ || (raw->reconnect_ && !raw->reconnect_->finished())) return;
    // The task is kept so that stop can cancel it.
    raw->reconnect_ = raw->onDisconnect();
  };
  return ok();
}

// Connects and checks everything that can rule the client out before storing it, then hands over
// to initConnected. Each err return on the way discards the client first. Most failures come back
// as err, but a malformed contract address is thrown.
Future<Result<void, std::string>> OnchainGroupManager::init() {
  Rc<OnchainGroupManager> self(this);
  Result<Web3Ref, std::string> connected = co_await self->establishConnection();
  if (connected.isErr())
    co_return err("failed to connect to Ethereum clients: " + connected.error());
  Web3Ref client = connected.value();

  RpcClientRef provider = client->provider;
  // Steps are named before they are awaited: a temporary lambda in the
  // awaited call is destroyed twice by g++ 12.
  const std::string endpoint = client->endpoint;
  std::function<Future<UInt256>()> askChainId = [provider, endpoint] {
    return chainIdAt(provider, endpoint);
  };
  Result<UInt256, std::string> fetched = co_await retryWrapper<UInt256>(
      self->clock, self->onFatalErrorAction, "Failed to get the chain id", askChainId);
  if (fetched.isErr()) {
    co_await discard(client);
    co_return err(fetched.error());
  }
  const UInt256 providerChainId = fetched.value();
  // A configured chain id of zero means none was given, and the endpoint's own is taken. Otherwise
  // the two must agree: 1 configured against 5 reported ends init with an error.
  if (self->chainId == u256(0)) {
    RAVO_WARN("Chain ID not set in config, using RPC Provider's Chain ID",
              (providerChainId, toString(providerChainId)));
  } else if (self->chainId != providerChainId) {
    co_await discard(client);
    co_return err(
        "The RPC Provided a Chain ID which is different than the provided Chain ID: provided = " +
        toString(self->chainId) + ", actual = " + toString(providerChainId));
  }
  // Set before initConnected, which uses it for the keystore lookup and the check of the persisted
  // metadata.
  self->chainId = providerChainId;

  Result<void, std::string> adopted = self->adopt(client);
  if (adopted.isErr()) {
    co_await discard(client);
    co_return adopted;
  }
  EthAddress contractAddress;
  // A coroutine cannot await inside a catch handler, so the exception is stored, the client
  // closed, and the exception thrown again afterwards.
  std::exception_ptr badAddress;
  try {
    contractAddress = EthAddress::fromHex(self->ethContractAddress);
  } catch (const CatchableError&) {
    badAddress = std::current_exception();
  }
  if (badAddress) {
    co_await discard(client);
    std::rethrow_exception(badAddress);
  }
  // Stored before initConnected runs, because the contract queries made there take their client
  // from ethRpc.
  self->ethRpc = client;
  self->ravoRlnContract = ContractHandle{client, contractAddress};
  Result<void, std::string> rest = co_await self->initConnected();
  if (rest.isErr()) {
    // Whoever gave up on this manager would otherwise leave its connection
    // and reading task open.
    self->ethRpc.reset();
    self->ravoRlnContract.reset();
    co_await discard(client);
  }
  co_return rest;
}

// The part of init that needs a connected client: keystore, persisted metadata, then the
// contract's rate limit. It stops at the first error, with the manager still uninitialized.
Future<Result<void, std::string>> OnchainGroupManager::initConnected() {
  Rc<OnchainGroupManager> self(this);
  if (self->keystorePath && self->keystorePassword) {
    Result<void, std::string> loaded = co_await self->loadKeystoreCredential();
    if (loaded.isErr()) co_return loaded;
  }

  // Metadata that cannot be read is just warned about, and absent metadata is accepted. Metadata
  // that is present must name the same chain and contract, since the stored tree would otherwise
  // belong to another group.
  auto metadata = getMetadata(self->rlnInstance.get());
  if (metadata.isErr()) {
    RAVO_WARN("could not initialize with persisted rln metadata");
  } else if (metadata.value()) {
    const RlnMetadata& m = *metadata.value();
    if (m.chainId != self->chainId)
      co_return err("chain id mismatch. persisted=" + toString(m.chainId) +
                    ", smart_contract_chainId=" + toString(self->chainId));
    // Just the configured address is lowered, so the persisted one has to be in lower case
    // already: a configured 0xAB matches a stored 0xab.
    if (m.contractAddress != lowered(self->ethContractAddress))
      co_return err(std::string("persisted data: contract address mismatch"));
  }

  Result<UInt256, std::string> maxLimit = co_await self->fetchMaxMembershipRateLimit();
  if (maxLimit.isErr())
    co_return err("failed to fetch max membership rate limit: " + maxLimit.error());
  self->rlnRelayMaxMessageLimit = truncate<uint64_t>(maxLimit.value());

  // Set last, so that requireInitialized keeps refusing calls while the steps above are still
  // waiting on the network.
  self->initialized = true;
  co_return ok();
}

// Looks up the credential for this chain and contract, then asks the contract whether its
// commitment is a member. A failed lookup or query is an error; a commitment that is not a member,
// or a credential naming another contract, gives a warning and loading goes on.
Future<Result<void, std::string>> OnchainGroupManager::loadKeystoreCredential() {
  Rc<OnchainGroupManager> self(this);
  if (!fileExists(*self->keystorePath)) {
    RAVO_ERROR("File provided as keystore path does not exist", (path, *self->keystorePath));
    co_return err(std::string("File provided as keystore path does not exist"));
  }
  keystore::KeystoreMembership query;
  query.membershipContract.chainId = toString(self->chainId);
  query.membershipContract.address = self->ethContractAddress;
  // Without a configured index the query keeps its default here, and the index is learnt from the
  // credential that is found.
  if (self->membershipIndex) query.treeIndex = *self->membershipIndex;
  const auto started = std::chrono::steady_clock::now();
  auto found = keystore::getMembershipCredentials(*self->keystorePath, *self->keystorePassword,
                                                  query, keystore::RLNAppInfo);
  if (found.isErr())
    co_return err("failed to get the keystore credentials: " + keystore::toString(found.error()));
  // Measured on the steady clock, which wall clock changes do not move, and recorded for
  // successful lookups alone.
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
  setGauge(rlnMembershipCredentialsImportDurationSeconds(), {}, took.count());

  const keystore::KeystoreMembership& m = found.value();
  // The keystore's index and limit replace the configured ones, so that they match the credential
  // they were stored with.
  self->membershipIndex = m.treeIndex;
  self->userMessageLimit = m.userMessageLimit;
  const Bytes& commitment = m.identityCredential.idCommitment;
  RAVO_DEBUG("Keystore idCommitment in bytes", (idCommitmentBytes, ByteView(commitment)));
  RAVO_DEBUG("Keystore idCommitment in UInt256 ",
             (idCommitmentUInt256, toString(UInt256::fromBytesLE(
                                       ByteView(commitment).first(std::min<size_t>(commitment.size(), 32))))));
  RAVO_DEBUG("Keystore idCommitment in hex ", (idCommitmentHex, inHex(commitment)));

  // Starts as zeros, so a commitment shorter than 32 bytes is padded at its high end and keeps its
  // little-endian value: the bytes 01 02 still read as 513. Bytes past 32 are left out.
  ContractWord le{};
  std::copy_n(commitment.begin(), std::min<size_t>(commitment.size(), 32), le.begin());
  Result<bool, std::string> member = co_await self->fetchMembershipStatus(le);
  if (member.isErr())
    co_return err("the commitment does not have a membership: " + member.error());
  RAVO_DEBUG("membershipExists", (membershipExists, member.value()));
  if (!member.value())
    RAVO_WARN("the keystore's commitment is not a member of the contract",
              (idCommitmentHex, inHex(commitment)));
  if (lowered(m.membershipContract.address) != lowered(self->ethContractAddress))
    RAVO_WARN("the keystore's credential is for another contract",
              (address, m.membershipContract.address));
  // Set last, so a failed membership query leaves no credential, and proving then reports that
  // none is set.
  self->idCredentials = m.identityCredential;
  co_return ok();
}

// Replaces a lost client by a new one with the same key and hook. It runs as the reconnect_ task,
// so stop can cancel it at an await.
Future<void> OnchainGroupManager::onDisconnect() {
  Rc<OnchainGroupManager> self(this);
  RAVO_ERROR("Ethereum client disconnected");
  std::optional<Web3Ref> old = self->ethRpc;
  // The old client is closed at the end of this method, and that must not call the hook again.
  if (old) (*old)->onDisconnect = nullptr;
  // While this waits, ethRpc still holds the old client, so a stop that cancels here finds it and
  // closes it.
  Result<Web3Ref, std::string> connected = co_await self->establishConnection();
  if (connected.isOk() && self->adopt(connected.value()).isOk()) {
    Web3Ref client = connected.value();
    self->ethRpc = client;
    // The handle keeps its contract address; just the connection under it changes.
    if (self->ravoRlnContract) self->ravoRlnContract->client = client;
  } else {
    // Reached with a good connection when adopt refused the client; nobody else holds it, so it is
    // closed here.
    if (connected.isOk()) co_await discard(connected.value());
    // No client rather than a closed one: readiness answers false and the
    // queries say so.
    self->ethRpc.reset();
    self->ravoRlnContract.reset();
    self->onFatalErrorAction("failed to connect to Ethereum clients onDisconnect");
  }
  if (old) co_await discard(*old);
}

// The order matters. The flag and the cleared hook keep new reconnects from starting, the running
// one is cancelled before ethRpc is read because it could swap the client, and the tree is flushed
// after tracking has ended.
Future<void> OnchainGroupManager::stop() {
  Rc<OnchainGroupManager> self(this);
  self->stopping_ = true;
  if (self->ethRpc) (*self->ethRpc)->onDisconnect = nullptr;
  if (self->reconnect_) co_await cancelAndWait(*self->reconnect_);
  if (self->tracking_) co_await cancelAndWait(*self->tracking_);
  self->reconnect_.reset();
  self->tracking_.reset();
  if (self->ethRpc) {
    Web3Ref client = *self->ethRpc;
    co_await discard(client);
  }
  if (self->rlnInstance && !rlnFlush(self->rlnInstance.get()))
    RAVO_ERROR("failed to flush to the tree db");
  self->initialized = false;
  // Cleared again, so that the disconnect hook works after a later init.
  self->stopping_ = false;
}

// Throws before init and does not answer false. False means that a failed reconnect dropped the
// client and the contract handle; the endpoint itself is not asked.
Future<bool> OnchainGroupManager::isReady() {
  Rc<OnchainGroupManager> self(this);
  requireInitialized(*self);
  co_return self->ethRpc.has_value() && self->ravoRlnContract.has_value();
}

// Returns true if a new root was added to the window. False covers both an unchanged root and a
// failed query, and in either case the caller waits for the next poll.
Future<bool> OnchainGroupManager::updateRoots() {
  Rc<OnchainGroupManager> self(this);
  Result<UInt256, std::string> fetched = co_await withinPollLimit(self->clock, self->fetchMerkleRoot());
  if (fetched.isErr()) {
    // A failed query logged its own record.
    if (fetched.error() == "timed out") RAVO_ERROR("Failed to fetch Merkle root", (error, fetched.error()));
    co_return false;
  }
  const MerkleNode root = UInt256ToField(fetched.value());
  std::deque<MerkleNode>& window = self->validRoots;
  // Just the newest root is compared, so a root that comes back after a different one is added
  // again.
  if (!window.empty() && window.back() == root) co_return false;
  // The oldest root is at the front and goes first. Older roots are kept so that a proof made
  // shortly before a change to the tree can still be verified.
  if (window.size() > kAcceptableRootWindowSize) window.pop_front();
  window.push_back(root);
  co_return true;
}

Future<void> OnchainGroupManager::trackRootChanges() {
  Rc<OnchainGroupManager> self(this);
  Future<void> task = self->trackingLoop();
  // Kept so that stop can cancel it. A loop that has already ended, as it does when the manager is
  // not initialized, is not stored.
  if (!task.finished()) self->tracking_ = task;
  return task;
}

Future<void> OnchainGroupManager::trackingLoop() {
  Rc<OnchainGroupManager> self(this);
  std::string failure;
  try {
    // Inside the try block, so an uninitialized manager shows up as the logged error below and not
    // as an exception in the task.
    requireInitialized(*self);
    for (;;) {
      // The path and the member count change with the tree, so they are fetched again when the
      // root has moved, which spares two queries on a quiet poll.
      if (co_await self->updateRoots()) {
        // Without an index there is no leaf whose path could be asked for.
        if (self->membershipIndex) {
          Result<Bytes, std::string> path =
              co_await withinPollLimit(self->clock, self->fetchMerkleProofElements());
          if (path.isOk()) {
            self->merkleProofCache = std::move(path.value());
          } else {
            RAVO_ERROR("Failed to fetch Merkle proof", (error, path.error()));
          }
        }
        Result<UInt256, std::string> next =
            co_await withinPollLimit(self->clock, self->fetchNextFreeIndex());
        if (next.isOk()) {
          setGauge(rlnNumberRegisteredMemberships(), {},
                   static_cast<double>(static_cast<int64_t>(truncate<uint64_t>(next.value()))));
        } else {
          // Tracking goes on: a frozen window would reject every message.
          RAVO_ERROR("Failed to fetch next free index", (error, next.error()));
        }
      }
      // Runs after failed polls too, so an endpoint that keeps refusing is not asked in a tight
      // loop.
      co_await self->clock.sleep(kRootPollInterval);
    }
  } catch (const CatchableError& e) {
    failure = e.msg();
  }
  RAVO_ERROR("Fatal error in trackRootChanges", (error, failure));
}

// Records a member locally and sends no transaction. The member gets the current latestIndex: with
// 7 there, the callback is given 7 and the counter moves on to 8.
Future<void> OnchainGroupManager::register_(RateCommitment rateCommitment) {
  Rc<OnchainGroupManager> self(this);
  requireInitialized(*self);
  try {
    Result<Bytes, std::string> leaf = toLeaf(rateCommitment);
    if (leaf.isErr()) throw ValueError(leaf.error());
    if (self->registerCb) {
      RAVO_DEBUG("registering member via callback",
                 (rateCommitment, ByteView(leaf.value())), (index, self->latestIndex));
      std::vector<Membership> added{Membership{self->latestIndex, leaf.value()}};
      co_await (*self->registerCb)(std::move(added));
    }
    // Moved on after the callback, so a callback that throws leaves the counter where it was.
    self->latestIndex += 1;
  } catch (const CancelledError&) {
    throw;
  } catch (const CatchableError& e) {
    // Failures other than a cancel reach the caller as ValueError, whatever type they started as.
    throw ValueError(e.msg());
  }
}

// Sends the signed bytes and returns the transaction's hash. A refusal counts as success if the
// endpoint already has the transaction, which makes the method fit for repeating: if the first
// answer was lost and the repeat is refused with "nonce too low", the receipt shows that the first
// one went through.
Future<Hash32> OnchainGroupManager::sendSigned(RpcClientRef provider, Bytes raw, Hash32 hash) {
  std::string failure;
  try {
    EthBytes signedTx{raw};
    Hash32 sent = co_await eth_sendRawTransaction(provider, std::move(signedTx));
    co_return sent;
  } catch (const CancelledError&) {
    throw;
  } catch (const CatchableError& e) {
    failure = e.msg();
  }
  if (alreadyPending(failure)) co_return hash;
  // Any other refusal ("nonce too low" among them) is a send only if ours
  // made it into a block.
  std::optional<ReceiptObject> mined = co_await eth_getTransactionReceipt(provider, hash);
  if (mined) co_return hash;
  // Neither pending nor mined, so the endpoint's first refusal is passed on as the cause.
  throw CatchableError(failure);
}

// Asks until a receipt exists; an empty answer means not mined yet. The loop has no limit of its
// own, so the caller races it against a timer.
Future<ReceiptObject> OnchainGroupManager::pollReceipt(RpcClientRef provider, Hash32 hash) {
  Rc<OnchainGroupManager> self(this);
  for (;;) {
    std::optional<ReceiptObject> receipt = co_await eth_getTransactionReceipt(provider, hash);
    if (receipt) co_return std::move(*receipt);
    co_await self->clock.sleep(kReceiptPollInterval);
  }
}

// Registers the credential with the contract: price, nonce, signature, send, receipt, then the
// index from the event. Failures are thrown. Index, limit and credential are stored after the
// event has been read, so a transaction that failed leaves the earlier ones in place.
Future<void> OnchainGroupManager::register_(IdentityCredential identityCredential,
                                            uint64_t limit) {
  Rc<OnchainGroupManager> self(this);
  requireInitialized(*self);
  // The contract keeps the limit in 32 bits; a wider one would be cut there
  // and kept whole here, and no proof made with it would ever verify.
  if (limit > std::numeric_limits<uint32_t>::max())
    throw ValueError("the user message limit " + std::to_string(limit) +
                     " does not fit the contract's 32 bits (at most 4294967295)");
  // Checked early because the action is called directly further down, and calling an empty
  // std::function throws an unrelated error.
  if (!self->onFatalErrorAction) throw CatchableError("Ensure that the errCallback is set");
  // A reconnect that failed leaves no client.
  if (!self->ethRpc || !self->ravoRlnContract) throw CatchableError("Ethereum client is not connected");
  // The client of the start is used throughout, whatever a reconnect does
  // meanwhile.
  Web3Ref client = *self->ethRpc;
  const ContractHandle contract = *self->ravoRlnContract;

  RpcClientRef provider = client->provider;
  // The lambda is itself a coroutine and its capture lives in the closure, so the std::function
  // holding it has to exist until the call has finished.
  std::function<Future<Quantity>()> askPrice = [provider]() -> Future<Quantity> {
    Quantity p = co_await eth_gasPrice(provider);
    // Keeps the doubled price within a signed 64-bit value. The largest price let through is
    // 4611686018427387903, which doubles to 9223372036854775806; one more throws.
    if (p.value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) / 2)
      throw ValueError("the doubled gas price overflows");
    co_return Quantity{p.value * 2};
  };
  Result<Quantity, std::string> price = co_await retryWrapper<Quantity>(
      self->clock, self->onFatalErrorAction, "Failed to get gas price", askPrice);
  if (price.isErr()) throw CatchableError(price.error());

  const Bytes& commitmentBytes = identityCredential.idCommitment;
  RAVO_DEBUG("identityCredential idCommitmentHex", (idCommitment, inHex(commitmentBytes)));
  const UInt256 commitment = UInt256::fromBytesLE(
      ByteView(commitmentBytes).first(std::min<size_t>(commitmentBytes.size(), 32)));
  RAVO_DEBUG("registering the member", (idCommitment, toString(commitment)),
             (userMessageLimit, limit), (idCommitmentsToErase, std::string("[]")));
  // The cast loses nothing, because limits above 32 bits were refused at the top. The empty list
  // means that no earlier commitments are to be erased.
  Bytes data = registerCallData(commitment, static_cast<uint32_t>(limit), {});

  // A placeholder that both branches below overwrite.
  Result<Hash32, std::string> sent = err(std::string());
  if (client->privateKey()) {
    // Signed once: a retry sends the same bytes, so a send whose answer was
    // lost cannot register twice.
    TransactionArgs tx;
    tx.from = client->defaultAccount;
    tx.to = contract.address;
    tx.gas = Quantity{kRegistrationGasLimit};
    tx.gasPrice = price.value();
    tx.value = u256(0);
    tx.data = EthBytes{std::move(data)};
    tx.chainId = self->chainId;
    std::function<Future<Quantity>()> askNonce = [client] { return client->nextNonce(); };
    Result<Quantity, std::string> nonce = co_await retryWrapper<Quantity>(
        self->clock, self->onFatalErrorAction, "Failed to register the member", askNonce);
    if (nonce.isErr()) throw CatchableError(nonce.error());
    // Fixed before signing. Asking again for each retry would give different bytes, and with them
    // a second transaction.
    tx.nonce = nonce.value();
    Bytes raw = encodeTransaction(tx, *client->privateKey());
    // The hash of the signed bytes is the transaction's hash, so it is known before the send and
    // can be looked up even if the endpoint's answer is lost.
    const Hash32 hash = keccak256(raw);
    std::function<Future<Hash32>()> sendOnce = [self, provider, raw, hash] {
      return self->sendSigned(provider, raw, hash);
    };
    sent = co_await retryWrapper<Hash32>(self->clock, self->onFatalErrorAction,
                                         "Failed to register the member", sendOnce);
  } else {
    std::string failure;
    // With no key here the client sends from its default account. This is tried once, without
    // retryWrapper: there are no signed bytes to repeat, so a second try could register twice.
    try {
      sent = ok(co_await client->sendData(contract.address, client->defaultAccount, std::move(data),
                                          u256(0), kRegistrationGasLimit, price.value().value,
                                          self->chainId));
    } catch (const CancelledError&) {
      throw;
    } catch (const CatchableError& e) {
      // The prefix keeps this text from being empty, so the test below tells failure from success
      // even if the error carried no message.
      failure = "Failed to register the member: " + e.msg();
    }
    if (!failure.empty()) {
      self->onFatalErrorAction(failure);
      sent = err(failure);
    }
  }
  if (sent.isErr()) throw CatchableError(sent.error());
  const Hash32 txHash = sent.value();

  std::function<Future<ReceiptObject>()> poll = [self, provider, txHash] {
    return self->pollReceipt(provider, txHash);
  };
  auto waited = retryWrapper<ReceiptObject>(self->clock, self->onFatalErrorAction,
                                            "Failed to get the transaction receipt", poll);
  // One limit over the whole wait, retries included, since pollReceipt would otherwise go on for
  // as long as no receipt appears.
  auto limitReached = self->clock.sleep(kReceiptWaitLimit);
  auto first = race(waited, limitReached);
  co_await awaitFinished(first);
  if (!waited.finished()) co_await cancelAndWait(waited);
  if (!limitReached.finished()) co_await cancelAndWait(limitReached);
  if (first.cancelled()) throw CancelledError();
  // The time ran out, which says nothing final about the transaction: it was sent and may still be
  // mined.
  if (!waited.completed()) {
    const std::string text = "Failed to get the transaction receipt: timed out";
    self->onFatalErrorAction(text);
    throw CatchableError(text);
  }
  // Two layers: the outer value says that the wait finished, the inner result whether the retries
  // brought a receipt.
  if (waited.value().isErr()) throw CatchableError(waited.value().error());
  const ReceiptObject receipt = waited.value().value();

  RAVO_DEBUG("registration transaction mined", (txHash, to0xHex(ByteView(txHash.data))));
  // Stored before the status is checked, so the hash of a transaction that was mined but failed is
  // kept as well.
  self->registrationTxHash = txHash;
  RAVO_DEBUG("ts receipt", (status, receipt.status ? encodeQuantity(receipt.status->value)
                                                   : std::string("none")),
             (logs, receipt.logs.size()));
  // Receipts from before the Byzantium fork carry no status. Where there is one, 1 means success
  // and 0 that the call was reverted.
  if (!receipt.status) throw ValueError("Transaction failed: status is None");
  if (receipt.status->value != 1)
    throw ValueError("Transaction failed with status: " + encodeQuantity(receipt.status->value));
  // The contract assigns the index, so it is read from the receipt's logs and not taken from
  // latestIndex.
  Result<uint64_t, std::string> index = readRegistrationEvent(receipt);
  if (index.isErr()) throw ValueError(index.error());

  self->userMessageLimit = limit;
  self->membershipIndex = index.value();
  self->idCredentials = identityCredential;
  Result<Bytes, std::string> leaf = toLeaf(RateCommitment{identityCredential.idCommitment, limit});
  if (leaf.isErr()) throw ValueError(leaf.error());
  if (self->registerCb) {
    std::vector<Membership> added{Membership{index.value(), leaf.value()}};
    co_await (*self->registerCb)(std::move(added));
  }
  self->latestIndex += 1;
}

void OnchainGroupManager::onRegister(OnRegisterCallback cb) {
  // register_ tests whether a callback is present and then calls it, so an empty one must not get
  // that far.
  RAVO_ASSERT(cb != nullptr, "not val.isNil");
  GroupManager::onRegister(std::move(cb));
}

void OnchainGroupManager::onWithdraw(OnRegisterCallback cb) {
  RAVO_ASSERT(cb != nullptr, "not val.isNil");
  GroupManager::onWithdraw(std::move(cb));
}

Future<void> OnchainGroupManager::withdraw(Bytes) {
  Rc<OnchainGroupManager> self(this);
  requireInitialized(*self);
  co_return;
}

Future<void> OnchainGroupManager::withdrawBatch(std::vector<Bytes>) {
  Rc<OnchainGroupManager> self(this);
  requireInitialized(*self);
  co_return;
}

namespace {

// The proof in the prover's 288 output bytes, with the caller's epoch and
// identifier; made on whichever thread proved.
Result<RateLimitProof, std::string> proofFromOutput(const Bytes& output, const Epoch& epoch,
                                                    const RlnIdentifier& rlnIdentifier) {
  // Checked before the fixed offsets are used; bytes past 288 would be ignored.
  if (output.size() < kProofOutputSize) return err(std::string("Failed to generate proof"));
  RateLimitProof proof;
  // Copies as many bytes as the field holds, starting at the given offset, so each offset below
  // must be the end of the field before it.
  auto take = [&output](size_t at, auto& field) {
    std::copy_n(output.begin() + static_cast<ptrdiff_t>(at), field.size(), field.begin());
  };
  take(0, proof.proof);
  take(128, proof.merkleRoot);
  take(160, proof.externalNullifier);
  take(192, proof.shareX);
  take(224, proof.shareY);
  take(256, proof.nullifier);
  proof.epoch = epoch;
  proof.rlnIdentifier = rlnIdentifier;
  RAVO_DEBUG("Proof generated successfully", (merkleRoot, inHex(proof.merkleRoot)),
             (nullifier, inHex(proof.nullifier)));
  // Counted here so that proofs made on the loop and off it both move the gauges.
  incGauge(rlnRemainingProofsPerEpoch(), {}, -1);
  incGauge(rlnTotalGeneratedProofs(), {}, 1);
  return ok(proof);
}

}  // namespace

// Gathers all the inputs on the calling thread and returns a closure that does the slow proving,
// to be run on another thread. Empty if the credential, index or limit is missing, the cached path
// is not whole 32-byte elements, or the hash fails.
std::optional<OffLoopProof> OnchainGroupManager::proofOffLoop(ByteView data, const Epoch& epoch,
                                                              uint64_t messageId,
                                                              const RlnIdentifier& rlnIdentifier) {
  if (!idCredentials || !membershipIndex || !userMessageLimit ||
      merkleProofCache.size() % 32 != 0)
    return std::nullopt;
  RLNWitnessInput witness;
  witness.identity_secret = seqToField(idCredentials->idSecretHash);
  witness.user_message_limit = uint64ToField(*userMessageLimit);
  witness.message_id = uint64ToField(messageId);
  witness.identity_path_index = uint64ToIndex(*membershipIndex, kTreeDepth);
  witness.path_elements.reserve(merkleProofCache.size());
  // Reverses the bytes within each 32-byte element while keeping the order of the elements: from
  // 64 bytes it appends bytes 31 down to 0, then 63 down to 32.
  for (size_t i = 0; i < merkleProofCache.size(); i += 32)
    witness.path_elements.insert(witness.path_elements.end(),
                                 std::make_reverse_iterator(merkleProofCache.begin() + i + 32),
                                 std::make_reverse_iterator(merkleProofCache.begin() + i));
  witness.x = keccak256(data).data;
  // Epoch first, then identifier. Verification hashes the pair in the same order, and a change on
  // one side would make proofs fail on the other.
  const Bytes pair[] = {Bytes(epoch.begin(), epoch.end()),
                        Bytes(rlnIdentifier.begin(), rlnIdentifier.end())};
  auto external = poseidon(pair);
  if (external.isErr()) return std::nullopt;
  witness.external_nullifier = external.value();
  // The closure keeps this bare pointer, so the instance must stay alive until the closure has
  // run.
  RLN* rln = rlnInstance.get();
  // The witness is serialized into the closure here, so a path refreshed by the tracking loop
  // meanwhile does not affect a proof under way.
  return OffLoopProof([rln, input = serialize(witness), epoch,
                       rlnIdentifier]() -> Result<RateLimitProof, std::string> {
    Bytes output;
    if (!rlnGenerateProofWithWitness(rln, input, output))
      return err(std::string("Failed to generate proof"));
    return proofFromOutput(output, epoch, rlnIdentifier);
  });
}

// Proves on the calling thread and blocks it until done. It repeats the checks of proofOffLoop
// because that one returns just an empty optional, while this one can name the cause.
Result<RateLimitProof, std::string> OnchainGroupManager::generateProof(
    ByteView data, const Epoch& epoch, uint64_t messageId, const RlnIdentifier& rlnIdentifier) {
  if (!idCredentials) return err(std::string("identity credentials are not set"));
  if (!membershipIndex) return err(std::string("membership index is not set"));
  if (!userMessageLimit) return err(std::string("user message limit is not set"));
  if (merkleProofCache.size() % 32 != 0) return err(std::string("Invalid merkle proof cache length"));
  const Bytes pair[] = {Bytes(epoch.begin(), epoch.end()),
                        Bytes(rlnIdentifier.begin(), rlnIdentifier.end())};
  // Hashed here for its error text; proofOffLoop computes the value again for the witness.
  if (auto external = poseidon(pair); external.isErr())
    return err("Failed to compute external nullifier: " + external.error());
  auto proving = proofOffLoop(data, epoch, messageId, rlnIdentifier);
  if (!proving) return err(std::string("Failed to generate proof"));
  return (*proving)();
}

// Prepares a check that can run on another thread, with copies of the proof, the message and the
// current root window. Roots that arrive after this call are not seen by the closure.
std::optional<OffLoopVerification> OnchainGroupManager::verificationOffLoop(
    ByteView input, const RateLimitProof& proof) {
  const Bytes pair[] = {Bytes(proof.epoch.begin(), proof.epoch.end()),
                        Bytes(proof.rlnIdentifier.begin(), proof.rlnIdentifier.end())};
  auto external = poseidon(pair);
  if (external.isErr()) return std::nullopt;
  RateLimitProof recomputed = proof;
  // Computed from the proof's own epoch and identifier in place of the value it carries, so a
  // proof made for one epoch cannot pass under another.
  recomputed.externalNullifier = external.value();
  RLN* rln = rlnInstance.get();
  return OffLoopVerification([rln, proofInput = serialize(recomputed, input),
                              roots = serialize(validRoots)]() -> Result<bool, std::string> {
    // Two outcomes are kept apart: a false verdict means that the check ran and the proof failed
    // it, an err that the check could not be carried out.
    bool verdict = false;
    if (!rlnVerifyWithRoots(rln, proofInput, roots, verdict))
      return err(std::string("could not verify the proof"));
    RAVO_DEBUG("Proof verified successfully");
    return ok(verdict);
  });
}

// The blocking form of verificationOffLoop. It hashes the pair first so that a hash failure gets
// its own message, then runs the closure at once.
Result<bool, std::string> OnchainGroupManager::verifyProof(ByteView input,
                                                           const RateLimitProof& proof) {
  const Bytes pair[] = {Bytes(proof.epoch.begin(), proof.epoch.end()),
                        Bytes(proof.rlnIdentifier.begin(), proof.rlnIdentifier.end())};
  if (auto external = poseidon(pair); external.isErr())
    return err("Failed to compute external nullifier: " + external.error());
  auto verifying = verificationOffLoop(input, proof);
  if (!verifying) return err(std::string("could not verify the proof"));
  return (*verifying)();
}

// Carries over the optional settings that are present and leaves the others empty. Keystore path
// and password come from the same setting, so the constructor sees both or neither. The fatal
// error action is not part of this structure; the factory passes it separately.
OnchainGroupManagerConf onchainGroupManagerConf(const RlnRelayConf& conf,
                                                std::optional<RegistrationHandler> handler) {
  OnchainGroupManagerConf c;
  c.ethClientUrls = conf.ethClientUrls;
  if (conf.ethPrivateKey.isOk()) c.ethPrivateKey = conf.ethPrivateKey.get();
  c.ethContractAddress = conf.ethContractAddress;
  c.chainId = conf.chainId;
  if (conf.creds.isOk()) {
    c.keystorePath = conf.creds.get().path;
    c.keystorePassword = conf.creds.get().password;
  }
  if (conf.credIndex.isOk()) c.membershipIndex = conf.credIndex.get();
  c.userMessageLimit = conf.userMessageLimit;
  if (handler) c.registrationHandler = std::move(*handler);
  return c;
}

GroupManagerFactory onchainGroupManagerFactory() {
  GroupManagerFactory f;
  f.make = [](const RavoRlnConfig& conf, RlnHandle rln, std::optional<RegistrationHandler> handler,
              const RlnRelayClock& relayClock) -> Rc<GroupManager> {
    LoopClock clock = realLoopClock();
    // The sleep comes from the relay's clock, so polling intervals and time limits follow it,
    // while the rest stays the real clock.
    clock.sleep = relayClock.sleep;
    return makeRc<OnchainGroupManager>(onchainGroupManagerConf(conf, std::move(handler)),
                                       std::move(rln), conf.onFatalErrorAction, std::move(clock));
  };
  f.trackRootChanges = [](Rc<GroupManager> gm) -> Future<void> {
    // The factory's interface passes the base type, so the on-chain type has to be recovered. The
    // cast gives null for another kind of manager, which the assertion then reports.
    auto* onchain = dynamic_cast<OnchainGroupManager*>(gm.get());
    RAVO_ASSERT(onchain != nullptr, "the on-chain factory's manager is on-chain");
    return onchain->trackRootChanges();
  };
  return f;
}

}  // namespace ravo
