// The on-chain group manager against the scripted endpoint on a hand-moved
// clock: the retry rule of the connection and the chain id, the bad inputs of
// `init` with their exact texts, the keystore, readiness and stop, root
// tracking's window, and reconnection after a dropped WebSocket.
#include "ravo/ravo_rln_relay/group_manager/on_chain/group_manager.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "dravent/asyncfutures.h"
#include "dravent/loop_support.h"
#include "dravent/manual_loop_clock.h"
#include "dravent/transports/transport_support.h"
#include "foundation/quillspire/log_test_support.h"
#include "json_lite.h"
#include "jsonrpc/endpoint_support.h"
#include "ravo/ravo_rln_relay/conversion_utils.h"
#include "ravo/ravo_rln_relay/local_group.h"
#include "ravo/ravo_rln_relay/rln/wrappers.h"
#include "test_support.h"

namespace ravo {
namespace {

using testing::Json;
using testing::LogCapture;
using testing::ManualLoopClock;
using testing::ScriptedEndpoint;

// "0x" and 40 hex digits, the 20 bytes of an address. The last byte is spelled with letters so
// that the metadata test can write the same address as "AB" and expect a match.
const std::string kContract = "0x" + std::string(38, '0') + "ab";
// A key of our own; its address as ethers computes it.
const std::string kKey = "0x" + std::string(63, '1') + "7";

// One 32-byte return word in hex: 48 zeros, then the value in 16 digits, 64 in all, so word(20)
// ends in "14". The buffer's 17th char is the terminating zero of snprintf.
std::string word(uint64_t v) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return "0x" + std::string(48, '0') + buf;
}

// The endpoint's table: a reply per method (and selector), a few overridden.
std::string rpcTable(std::map<std::string, std::string> rows) {
  // The defaults let `init` succeed for a manager made with this fixture's defaults: 0xe705 is
  // 59141, and the maximum limit is 20. Each value is a JSON list of replies taken in order; a
  // list of one entry serves repeated requests too, which the retry tests rely on when a single
  // error answers every attempt.
  std::map<std::string, std::string> all = {
      {"eth_chainId", R"([{"result": "0xe705"}])"},
      {"eth_call 2058bfea", "[{\"result\": \"" + word(20) + "\"}]"},
      {"eth_call 686bb1cc", "[{\"result\": \"" + word(1) + "\"}]"},
      {"eth_call ebf0c717", "[{\"result\": \"" + word(7) + "\"}]"},
      {"eth_call d8826870", "[{\"result\": \"" + word(4) + "\"}]"},
      {"eth_call 00ffef23", "[{\"result\": \"0x" + std::string(640, '3') + "\"}]"},
  };
  // A row replaces the whole reply list of a default key, or adds a method the defaults lack, such
  // as eth_gasPrice.
  for (auto& [k, v] : rows) all[k] = v;
  // Keys and values are pasted in as they are, so each row's value must already be valid JSON,
  // list brackets included.
  std::string out = R"({"rpc": {)";
  bool first = true;
  for (auto& [k, v] : all) {
    if (!first) out += ",";
    first = false;
    out += "\"" + k + "\": " + v;
  }
  return out + "}}";
}

// A keystore holding one membership of the contract above, written by the
// keystore tests' independent writer.
std::string writeKeystore(const std::string& dir, const std::string& password) {
  // Returns the keystore's path, or an empty string when the writer fails, which callers assert on
  // before use. The numbers written here are the ones KeyAndKeystore expects back: tree index 3,
  // limit 10 and a commitment whose first byte is 1.
  std::string list = dir + "/membership.json";
  std::string bytes;
  // The list "1,2,...,32" without a leading comma, used for all four credential fields.
  for (int i = 0; i < 32; ++i) bytes += (i ? "," : "") + std::to_string(i + 1);
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before node reads it.
  std::ofstream(list) << R"([{"membershipContract": {"chainId": "59141", "address": ")" << kContract
                      << R"("}, "treeIndex": 3, "identityCredential": {"idTrapdoor": [)" << bytes
                      << "], \"idNullifier\": [" << bytes << "], \"idSecretHash\": [" << bytes
                      << "], \"idCommitment\": [" << bytes << R"(]}, "userMessageLimit": 10}])";
  std::string path = dir + "/keystore.json";
  // The single quotes keep a password with a space, such as "right password", one argument of the
  // shell command.
  std::string cmd = "node " + testing::testdataPath("../oracle/keystore_writer.mjs") +
                    " --keystore " + path + " '" + password + "' " + list;
  return std::system(cmd.c_str()) == 0 ? path : "";
}

// Asks ethers for the key's address, so the expected value does not come from the code under test.
// The command changes directory first because node resolves the import from the working directory,
// and it lowers the case because ethers prints a mixed-case checksum. If nothing is printed the
// result is empty and the caller's comparison fails.
std::string ethersAddress(const std::string& key) {
  std::string cmd = "cd " + testing::testdataPath("../interop/eth") +
                    " && node -e \"import('ethers').then(e => console.log(new e.Wallet('" + key +
                    "').address.toLowerCase()))\"";
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[256];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    pclose(p);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Managers made by `manager` share one hand-moved clock and one list of fatal texts. Time in them
// passes only when a test advances the clock, so a test can state elapsed times exactly, while the
// real-time limits given to `eventually` only bound how long a broken test hangs.
class OnchainGroupManagerTest : public testing::TransportTest {
 protected:
  void SetUp() override {
    RAVO_REQUIRE(testing::endpointAvailable(), "tests/interop/eth is not installed");
    // The process id keeps test processes running side by side out of each other's directory.
    dir_ = ::testing::TempDir() + "onchain_gm_" + std::to_string(getpid());
    std::filesystem::create_directories(dir_);
    // Some tests change the level to WARN for their own counting; setting it here gives each test
    // the same start.
    setLogLevel(LogLevel::TRACE);
  }
  // Managers are stopped first, while the loop and clock still serve them, and their references
  // dropped before the base fixture ends. Several tests have already stopped their manager, so
  // `stop` is run a second time here and must bear that.
  void TearDown() override {
    for (auto& g : managers_) waitFor(g->stop());
    managers_.clear();
    std::error_code ignored;
    // TearDown also runs after a skipped SetUp, when dir_ has not been named yet. The overload
    // with an error code keeps a failed removal from throwing.
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
    if (testing::endpointAvailable()) testing::TransportTest::TearDown();
  }

  // Builds a manager but does not call `init`, so that a test can first change its public fields,
  // for example the keystore path, the URLs or the prover. The default chain id equals the one in
  // rpcTable. Without a key the manager has no signer of its own.
  Rc<OnchainGroupManager> manager(std::vector<std::string> urls, UInt256 chainId = u256(59141),
                                  std::optional<std::string> key = std::nullopt) {
    OnchainGroupManagerConf conf;
    conf.ethClientUrls = std::move(urls);
    conf.ethContractAddress = kContract;
    conf.chainId = chainId;
    conf.ethPrivateKey = std::move(key);
    conf.userMessageLimit = 1;
    auto rln = createRLNInstance(20);
    EXPECT_TRUE(rln.isOk());
    auto g = makeRc<OnchainGroupManager>(std::move(conf), std::move(rln.value()),
                                         [this](std::string m) { fatal.push_back(m); }, clock->clock());
    // Kept here as well as returned, so that TearDown can stop it even when an ASSERT leaves the
    // test early.
    managers_.push_back(g);
    return g;
  }

  // Runs the loop, moving the clock by `step` whenever the future waits on it.
  template <class F>
  void drive(const F& fut, Duration step = seconds(4)) {
    // Each turn waits in real time until the future ends or something sleeps on the clock, and
    // only then moves it; advancing earlier would let time pass while a reply is still on its way.
    // The 200 turns cover 800 seconds at the default step. A future still pending after that is
    // left to the caller to detect.
    for (int i = 0; i < 200 && !fut.finished(); ++i) {
      testing::eventually([&] { return fut.finished() || clock->sleeping() > 0; }, seconds(20));
      if (!fut.finished()) clock->advance(step);
    }
  }
  // Until root tracking waits for its next poll (the poll's own time limit
  // runs meanwhile).
  bool pollDue() {
    // Exactly one sleeper, due in exactly 5 seconds, tells the pause between polls from a poll in
    // progress, whose limit is a different wait. After a true result, advancing 5 seconds starts
    // exactly the next poll.
    return testing::eventually(
        [&] { return clock->sleeping() == 1 && clock->nextWake() - clock->at == seconds(5); },
        seconds(20));
  }
  // Folds the ways `init` can end into one string for comparison: still pending, a failed future
  // (prefixed "raised: "), an error result (its bare text) or "ok". The prefix keeps an exception
  // from passing for a returned error.
  std::string initError(const Rc<OnchainGroupManager>& g) {
    auto f = g->init();
    drive(f);
    if (!f.finished()) return "not finished";
    if (f.failed()) return "raised: " + errorMsg(f.error());
    return f.value().isErr() ? f.value().error() : "ok";
  }

  Rc<ManualLoopClock> clock = makeRc<ManualLoopClock>();
  // Texts given to the fatal action, in order, from every manager of the test; a test with several
  // managers clears it between them.
  std::vector<std::string> fatal;
  std::string dir_;
  std::vector<Rc<OnchainGroupManager>> managers_;
};

// Counts lines, not occurrences: a line that holds the message twice adds one.
size_t records(const LogCapture& capture, std::string_view message) {
  size_t n = 0;
  for (const auto& line : capture.text()) n += line.find(message) != std::string::npos;
  return n;
}

// Runs once with no URL and once with a URL on which the connection is refused. Both must use up
// the same retries, and they differ only in whether a cause follows "all failed".
TEST_F(OnchainGroupManagerTest, ConnectionRetriesThenTheFatalAction) {
  const std::string allFailed = "Failed to connect to the Ethereum client: all failed";
  for (const std::vector<std::string>& urls :
       {std::vector<std::string>{}, std::vector<std::string>{"ws://user:secret@127.0.0.1:1/key"}}) {
    fatal.clear();
    LogCapture capture;
    setLogLevel(LogLevel::WARN);
    auto g = manager(urls);
    const Moment start = clock->at;
    // The text names each endpoint without its keys, with its cause.
    const std::string expected =
        allFailed + (urls.empty() ? "" : ": ws://127.0.0.1:1: ");
    // Only the start of the text is compared, with rfind at position 0, because the cause after
    // the endpoint comes from the system.
    const std::string error = initError(g);
    EXPECT_EQ(error.rfind("failed to connect to Ethereum clients: " + expected, 0), 0u) << error;
    EXPECT_EQ(error.find("secret"), std::string::npos) << error;
    // Fifteen failed attempts with a pause of 4 seconds each make 15 * 4 = 60 seconds, matching
    // the 15 records counted below.
    EXPECT_EQ(clock->at - start, seconds(60));
    // The fatal action runs once, after the last attempt, and gets the inner text without the
    // prefix that `init` puts before its returned error.
    ASSERT_EQ(fatal.size(), 1u);
    EXPECT_EQ(fatal[0].rfind(expected, 0), 0u) << fatal[0];
    EXPECT_EQ(records(capture, "Ethereum endpoint step failed"), 15u);
    EXPECT_FALSE(g->initialized);
    EXPECT_FALSE(g->ethRpc.has_value());
  }
}

// The URLs are tried in turn within one attempt, so a dead first URL costs one log record and no
// pause: the clock must not have moved.
TEST_F(OnchainGroupManagerTest, OnlyTheSecondUrlAnswers) {
  ScriptedEndpoint endpoint(rpcTable({}));
  auto g = manager({"ws://127.0.0.1:1", endpoint.url()});
  LogCapture capture;
  setLogLevel(LogLevel::TRACE);
  const Moment start = clock->at;
  EXPECT_EQ(initError(g), "ok");
  EXPECT_EQ(clock->at, start);
  EXPECT_EQ(records(capture, "failed connect Eth client"), 1u);
  EXPECT_TRUE(g->initialized);
  // From the table's reply to selector 2058bfea, word(20).
  EXPECT_EQ(g->rlnRelayMaxMessageLimit, 20u);
  EXPECT_TRUE(waitFor(g->isReady()));
}

// Four cases: the provider never gives its id, gives another id than the configured one, gives one
// where the configuration says 0, and gives the same one. Zero counts as "not set" and takes over
// the provider's 7; any other value must match.
TEST_F(OnchainGroupManagerTest, ChainIds) {
  {
    ScriptedEndpoint never(rpcTable({{"eth_chainId", R"([{"error": {"code": -32000, "message": "busy"}}])"}}));
    auto g = manager({never.url()}, u256(5));
    const std::string busy = "Failed to get the chain id: eth_chainId at " +
                             loggedEndpoint(never.url()) +
                             R"(: {"code":-32000,"message":"busy"})";
    // Here the connection works and the id query is what runs out of retries, so the text has no
    // "failed to connect" prefix. The result and the single fatal text are the same string.
    EXPECT_EQ(initError(g), busy);
    EXPECT_EQ(fatal, std::vector<std::string>{busy});
    // A failed start leaves the configured id as it was and keeps no client.
    EXPECT_EQ(g->chainId, u256(5));
    EXPECT_FALSE(g->ethRpc.has_value());
  }
  ScriptedEndpoint seven(rpcTable({{"eth_chainId", R"([{"result": "0x7"}])"}}));
  EXPECT_EQ(initError(manager({seven.url()}, u256(5))),
            "The RPC Provided a Chain ID which is different than the provided Chain ID: provided = 5, "
            "actual = 7");
  {
    LogCapture capture;
    setLogLevel(LogLevel::TRACE);
    auto zero = manager({seven.url()}, u256(0));
    EXPECT_EQ(initError(zero), "ok");
    EXPECT_EQ(zero->chainId, u256(7));
    EXPECT_EQ(records(capture, "Chain ID not set in config, using RPC Provider's Chain ID"), 1u);
    // Drops the record of the manager with id 0, which would otherwise be counted for the next
    // one.
    capture.clear();
    auto equal = manager({seven.url()}, u256(7));
    EXPECT_EQ(initError(equal), "ok");
    EXPECT_EQ(records(capture, "Chain ID not set"), 0u);
  }
}

// Each row spoils one field of a fresh manager that would otherwise start, so the error can come
// from that field alone.
TEST_F(OnchainGroupManagerTest, BadInputsToInit) {
  ScriptedEndpoint endpoint(rpcTable({}));
  ScriptedEndpoint noMax(rpcTable({{"eth_call 2058bfea", R"([{"result": "0x"}])"}}));
  const std::string keystore = writeKeystore(dir_, "right password");
  ASSERT_FALSE(keystore.empty());
  LogCapture capture;
  setLogLevel(LogLevel::TRACE);

  struct Row {
    std::string name;
    std::function<void(OnchainGroupManager&)> set;
    std::string error;
  } rows[] = {
      {"short key", [](OnchainGroupManager& g) { g.ethPrivateKey = "0x12"; },
       "failed to parse the private key: secp: invalid private key hex"},
      {"no keystore file",
       [&](OnchainGroupManager& g) {
         g.keystorePath = dir_ + "/missing.json";
         g.keystorePassword = "p";
       },
       "File provided as keystore path does not exist"},
      {"wrong password",
       [&](OnchainGroupManager& g) {
         g.keystorePath = keystore;
         g.keystorePassword = "wrong password";
       },
       "failed to get the keystore credentials: Error while reading keyfile for credentials: "
       "keyfile error: `mac` verification failed"},
      {"no maximum",
       [&](OnchainGroupManager& g) { g.ethClientUrls = {noMax.url()}; },
       "failed to fetch max membership rate limit: No result returned for function call: "
       "maxMembershipRateLimit()"},
  };
  for (const auto& r : rows) {
    auto g = manager({endpoint.url()});
    // The fields must be changed before `init`, which is where they are read.
    r.set(*g);
    EXPECT_EQ(initError(g), r.error) << r.name;
    EXPECT_FALSE(g->initialized) << r.name;
  }
  // The rows ran at TRACE, the level with the most detail, so this search covers everything they
  // logged. Passwords must appear in none of it, not even after the failed decryption.
  for (const auto& line : capture.text()) {
    EXPECT_EQ(line.find("right password"), std::string::npos) << line;
    EXPECT_EQ(line.find("wrong password"), std::string::npos) << line;
    EXPECT_EQ(line.find(std::string(63, '1')), std::string::npos) << line;
  }

  // A malformed address ends `init` with a failed future and not with an error result, hence the
  // "raised: " that initError adds. The client must not be kept in this case either.
  auto badAddress = manager({endpoint.url()});
  badAddress->ethContractAddress = "0x1234";
  EXPECT_EQ(initError(badAddress), "raised: hex string too short");
  EXPECT_FALSE(badAddress->ethRpc.has_value());
}

// A prover as a run before this one left it: its tree kept in a store at a
// fixed path, with the metadata of the chain and contract that run served.
// The prover reopened on that store reads it back.
RlnHandle proverOfAnEarlierRun(const std::string& treeDir, const Bytes& metadata) {
  // "temporary":false is what makes the tree directory outlive its handle; without it there would
  // be nothing to read back.
  const std::string config = R"({"resources_folder":"tree_height_20/","tree_config":{"path":")" +
                             treeDir + R"(","temporary":false}})";
  {
    // The scope releases the first handle before the second one opens the same path. The flush
    // comes after the metadata is set, so that the record is on disk by then.
    RlnHandle earlier;
    EXPECT_TRUE(rlnNew(20, byteView(config), earlier));
    EXPECT_TRUE(earlier && rlnSetMetadata(earlier.get(), metadata) && rlnFlush(earlier.get()));
  }
  RlnHandle reopened;
  EXPECT_TRUE(rlnNew(20, byteView(config), reopened));
  return reopened;
}

// Only the stored metadata is at odds with the configuration. In the first row the provider and
// the configuration agree on 7 and the store says 5, so the check against the provider passes and
// the check against the store is the one that refuses.
TEST_F(OnchainGroupManagerTest, PersistedMetadataOfAnotherChainOrContract) {
  ScriptedEndpoint seven(rpcTable({{"eth_chainId", R"([{"result": "0x7"}])"}}));
  ScriptedEndpoint endpoint(rpcTable({}));
  const Bytes ours = hexToSeqByte(kContract);
  // Twenty bytes like a real address, so the mismatch is in the content and not in the length.
  const Bytes another(20, 0xcd);
  struct Row {
    std::string name;
    std::string url;
    uint64_t chainId, persistedChainId;
    Bytes persistedAddress;
    std::string configuredAddress;
    std::string outcome;
  } rows[] = {
      {"another chain", seven.url(), 7, 5, ours, kContract,
       "chain id mismatch. persisted=5, smart_contract_chainId=7"},
      {"another contract", endpoint.url(), 59141, 59141, another, kContract,
       "persisted data: contract address mismatch"},
      {"this chain and contract, configured in upper case", endpoint.url(), 59141, 59141, ours,
       "0x" + std::string(38, '0') + "AB", "ok"},
  };
  int run = 0;
  for (const Row& r : rows) {
    auto g = manager({r.url}, u256(r.chainId));
    g->ethContractAddress = r.configuredAddress;
    // Replaces the prover that `manager` made, before `init` reads its metadata. Each row has a
    // directory of its own, so no row sees the record of the one before.
    g->rlnInstance = proverOfAnEarlierRun(dir_ + "/tree-" + std::to_string(++run),
                                          testing::rlnMetadataRecord(9, r.persistedChainId,
                                                                     r.persistedAddress, 2));
    // Confirms that the record survived the reopening; if it had been lost, a refusal could not be
    // tested and the "ok" row would prove nothing.
    auto kept = getMetadata(g->rlnInstance.get());
    ASSERT_TRUE(kept.isOk() && kept.value().has_value()) << r.name;
    EXPECT_EQ(kept.value()->chainId, u256(r.persistedChainId)) << r.name;

    EXPECT_EQ(initError(g), r.outcome) << r.name;
    EXPECT_EQ(g->initialized, r.outcome == "ok") << r.name;
    // A refused start closes its client rather than keeping it.
    EXPECT_EQ(g->ethRpc.has_value(), r.outcome == "ok") << r.name;
  }
  // A mismatch is returned as an error only and does not run the fatal action.
  EXPECT_TRUE(fatal.empty());
}

TEST_F(OnchainGroupManagerTest, KeyAndKeystore) {
  ScriptedEndpoint endpoint(rpcTable({}));
  const std::string keystore = writeKeystore(dir_, "right password");
  ASSERT_FALSE(keystore.empty());

  auto g = manager({endpoint.url()}, u256(59141), kKey);
  g->keystorePath = keystore;
  g->keystorePassword = "right password";
  ASSERT_EQ(initError(g), "ok");
  ASSERT_TRUE(g->ethRpc.has_value());
  // The client's account is derived from the private key while connecting; ethers gives the value
  // to compare with.
  EXPECT_EQ(to0xHex((*g->ethRpc)->defaultAccount), ethersAddress(kKey));
  EXPECT_TRUE((*g->ethRpc)->privateKey().has_value());
  ASSERT_TRUE(g->idCredentials.has_value());
  // The values writeKeystore put in the file. The limit of 10 takes the place of the 1 set in the
  // configuration.
  EXPECT_EQ(g->idCredentials->idCommitment[0], 1);
  EXPECT_EQ(g->membershipIndex, std::optional<MembershipIndex>(3));
  EXPECT_EQ(g->userMessageLimit, std::optional<uint64_t>(10));

  // A path without a password skips the keystore.
  auto half = manager({endpoint.url()});
  half->keystorePath = keystore;
  EXPECT_EQ(initError(half), "ok");
  EXPECT_FALSE(half->idCredentials.has_value());
}

// Before `init` and after `stop`, isReady gives a failed future straight away, not the answer
// false. A false answer means something else: initialized but without a client, as in the
// reconnect test.
TEST_F(OnchainGroupManagerTest, ReadinessAndStop) {
  ScriptedEndpoint endpoint(rpcTable({}));
  auto g = manager({endpoint.url()});
  auto before = g->isReady();
  ASSERT_TRUE(before.failed());
  EXPECT_EQ(errorMsg(before.error()), "OnchainGroupManager is not initialized");
  ASSERT_EQ(initError(g), "ok");
  EXPECT_TRUE(waitFor(g->isReady()));
  waitFor(g->stop());
  auto after = g->isReady();
  ASSERT_TRUE(after.failed());
  EXPECT_EQ(errorMsg(after.error()), "OnchainGroupManager is not initialized");

  // A manager whose init failed before connecting stops without a client.
  auto never = manager({});
  waitFor(never->stop());
  EXPECT_FALSE(never->initialized);
}

// Fifty-three different roots pass through a window of 51, so roots 1 and 2 must drop out and 3
// must be the oldest left.
TEST_F(OnchainGroupManagerTest, RootTrackingWindow) {
  std::string roots;
  for (uint64_t i = 1; i <= 53; ++i) {
    // Each root twice: a repeated answer is stored once.
    for (int twice = 0; twice < 2; ++twice) roots += std::string(roots.empty() ? "" : ",") +
                                                     "{\"result\": \"" + word(i) + "\"}";
  }
  ScriptedEndpoint endpoint(rpcTable({{"eth_call ebf0c717", "[" + roots + "]"}}));
  auto g = manager({endpoint.url()});
  // Gives tracking a leaf to fetch the path for, without loading a keystore.
  g->membershipIndex = 2;
  ASSERT_EQ(initError(g), "ok");
  auto tracking = g->trackRootChanges();
  // The first poll comes at once.
  ASSERT_TRUE(testing::eventually([&] { return g->validRoots.size() == 1; }, seconds(20)));
  EXPECT_EQ(g->validRoots.back(), UInt256ToField(u256(1)));
  // The scripted path has 640 hex digits, which are 320 bytes.
  ASSERT_TRUE(testing::eventually([&] { return g->merkleProofCache.size() == 320; }, seconds(20)));
  // Root 53 first appears as reply 105, since each root is sent twice, so 106 turns are enough.
  // The condition may be read while a poll is still running; pollDue then waits for that poll to
  // finish before time moves again.
  for (int poll = 0; poll < 2 * 53 && g->validRoots.back() != UInt256ToField(u256(53)); ++poll) {
    ASSERT_TRUE(pollDue());
    clock->advance(seconds(5));
  }
  ASSERT_EQ(g->validRoots.size(), 51u);
  EXPECT_EQ(g->validRoots.front(), UInt256ToField(u256(3)));
  EXPECT_EQ(g->validRoots.back(), UInt256ToField(u256(53)));
  EXPECT_EQ(g->indexOfRoot(UInt256ToField(u256(2))), -1);
  waitFor(g->stop());
  EXPECT_TRUE(tracking.finished());
  // No sleeper may be left on the clock: stopping must end the pause between polls too.
  EXPECT_EQ(clock->sleeping(), 0u);
}

// An endpoint that never answers the path of a changed root holds the poll
// for the poll's limit only: the next root still comes, with its path.
TEST_F(OnchainGroupManagerTest, APathQueryThatNeverAnswersEndsAtThePollLimit) {
  // The first path query gets no response head at all and the second gets the path. There are two
  // roots because it takes a changed root to have the path asked for again.
  ScriptedEndpoint endpoint(rpcTable({
      {"eth_call ebf0c717", "[{\"result\": \"" + word(1) + "\"}, {\"result\": \"" + word(2) + "\"}]"},
      {"eth_call 00ffef23", R"([{"noHead": true}, {"result": "0x)" + std::string(640, '3') + "\"}]"},
  }));
  auto g = manager({endpoint.url()});
  g->membershipIndex = 2;
  ASSERT_EQ(initError(g), "ok");
  auto tracking = g->trackRootChanges();
  // The root joins the window although its path is still outstanding, so verification does not
  // wait for the path.
  ASSERT_TRUE(testing::eventually([&] { return g->validRoots.size() == 1; }, seconds(20)));
  // The only sleeper is now the poll's own limit, which shows that the poll is held up by the
  // unanswered query and is not between polls.
  ASSERT_TRUE(testing::eventually(
      [&] { return clock->sleeping() == 1 && clock->nextWake() - clock->at == kRootPollLimit; },
      seconds(20)));
  clock->advance(kRootPollLimit);
  ASSERT_TRUE(pollDue());
  // The query that was cut off must leave the cache empty and not partly filled.
  EXPECT_TRUE(g->merkleProofCache.empty());
  clock->advance(seconds(5));
  ASSERT_TRUE(testing::eventually(
      [&] { return g->validRoots.size() == 2 && g->merkleProofCache.size() == 320; }, seconds(20)));
  waitFor(g->stop());
  EXPECT_TRUE(tracking.finished());
}

// The first query for the next free index fails and later ones answer 9. That failure is logged as
// an ordinary one, and the second root must still reach the window on the next poll.
TEST_F(OnchainGroupManagerTest, FailingNextFreeIndexLeavesTrackingRunning) {
  ScriptedEndpoint endpoint(rpcTable({
      {"eth_call ebf0c717", "[{\"result\": \"" + word(1) + "\"}, {\"result\": \"" + word(2) + "\"}]"},
      {"eth_call d8826870", R"([{"error": {"code": -32000, "message": "down"}}, {"result": ")" + word(9) + "\"}]"},
  }));
  auto g = manager({endpoint.url()});
  ASSERT_EQ(initError(g), "ok");
  LogCapture capture;
  setLogLevel(LogLevel::TRACE);
  auto tracking = g->trackRootChanges();
  ASSERT_TRUE(testing::eventually([&] { return records(capture, "Failed to fetch next free index") >= 1; },
                                  seconds(20)));
  EXPECT_EQ(records(capture, "Fatal error in trackRootChanges"), 0u);
  ASSERT_TRUE(pollDue());
  clock->advance(seconds(5));
  ASSERT_TRUE(testing::eventually([&] { return g->validRoots.size() == 2; }, seconds(20)));
}

TEST_F(OnchainGroupManagerTest, ReconnectAfterADroppedWebSocket) {
  // Held by pointer so that the test can take the endpoint away halfway through.
  auto endpoint = std::make_unique<ScriptedEndpoint>(
      rpcTable({{"eth_call ebf0c717", "[{\"result\": \"" + word(1) + "\"}, {\"drop\": true}, {\"result\": \"" +
                                          word(2) + "\"}]"}}));
  auto g = manager({endpoint->url("ws")}, u256(59141), kKey);
  ASSERT_EQ(initError(g), "ok");
  // Holding the old client keeps its address from being used again, so the pointer comparison
  // below really tells the two clients apart.
  Web3Ref first = *g->ethRpc;
  auto tracking = g->trackRootChanges();
  ASSERT_TRUE(testing::eventually([&] { return g->validRoots.size() == 1; }, seconds(20)));
  ASSERT_TRUE(pollDue());
  clock->advance(seconds(5));  // this poll's connection is dropped
  ASSERT_TRUE(testing::eventually(
      [&] { return g->ethRpc && g->ethRpc->get() != first.get(); }, seconds(20)));
  Web3Ref second = *g->ethRpc;
  // The signing key and the account must be carried over to the new client; otherwise later
  // registrations could no longer be signed here.
  EXPECT_TRUE(second->privateKey().has_value());
  EXPECT_EQ(second->defaultAccount, first->defaultAccount);
  ASSERT_TRUE(g->ravoRlnContract.has_value());
  // The contract object keeps a client of its own and has to be moved to the new one, or its calls
  // would still go to the dropped connection.
  EXPECT_EQ(g->ravoRlnContract->client.get(), second.get());
  EXPECT_TRUE(waitFor(g->isReady()));
  // The number of polls before root 2 arrives is not fixed, because the dropped poll and the
  // reconnect may take up a turn. So up to five are tried, and the result is checked after the
  // loop.
  for (int i = 0; i < 5 && g->validRoots.size() < 2; ++i) {
    pollDue();
    clock->advance(seconds(5));
    testing::eventually([&] { return g->validRoots.size() == 2; }, seconds(2));
  }
  EXPECT_EQ(g->validRoots.size(), 2u);

  // With the endpoint gone, the reconnect fails: no client, not ready.
  endpoint.reset();
  // Moves the clock through the retry pauses until the manager gives up and clears its client.
  for (int i = 0; i < 100 && g->ethRpc; ++i) {
    testing::eventually([&] { return clock->sleeping() >= 1 || !g->ethRpc; }, seconds(20));
    clock->advance(seconds(4));
  }
  EXPECT_FALSE(g->ethRpc.has_value());
  // Still initialized, so isReady answers false here and does not fail.
  EXPECT_FALSE(waitFor(g->isReady()));
  // Searched for anywhere in the list, since other fatal texts may stand beside it.
  EXPECT_NE(std::find(fatal.begin(), fatal.end(), "failed to connect to Ethereum clients onDisconnect"),
            fatal.end());
  // Without a client a query returns an error result, while register_ fails its future; both carry
  // the same text.
  auto query = waitFor(g->fetchMerkleRoot());
  EXPECT_EQ(query.isErr() ? query.error() : "ok", "Ethereum client is not connected");
  IdentityCredential credential;
  credential.idCommitment = Bytes(32, 1);
  auto registering = g->register_(credential, 1);
  ASSERT_TRUE(registering.failed());
  EXPECT_EQ(errorMsg(registering.error()), "Ethereum client is not connected");
}

// A receipt of status 1 whose third entry is the registration event with
// index 6.
std::string receiptReply() {
  // The two logs before the event have no topics, so the event has to be found by its topic, and
  // an empty topic list must be passed over without reading its first entry.
  const std::string topic = "0x09f1fd9af917aa77238ff2affbec28a0028188d74c0d4f974364cd383ce7090a";
  // Three 32-byte words: 128 zero digits for the first two, then 62 zeros and "06". The index is
  // therefore read from the third word.
  const std::string data = "0x" + std::string(128, '0') + std::string(62, '0') + "06";
  return R"([{"result": {"transactionHash": "0x)" + std::string(64, 'a') +
         R"(", "status": "0x1", "logs": [{"topics": []}, {"topics": []}, {"topics": [")" + topic +
         R"("], "data": ")" + data + R"("}]}}])";
}

// Adds what the registration tests need: a finer way to move the clock, a fixed commitment and a
// reader of the requests the endpoint has recorded.
class OnchainRegistrationTest : public OnchainGroupManagerTest {
 protected:
  // The receipt's polls and the pauses wait on the clock beside the wait's
  // own 5-minute limit.
  template <class F>
  void driveRegistration(const F& fut) {
    // The steps are half a second, so the 5-minute limit is reached after 600 of them, well within
    // the 5000 turns.
    for (int i = 0; i < 5000 && !fut.finished(); ++i) {
      // A pause or a receipt poll is due; the wait's own limit is minutes away.
      testing::eventually(
          [&] {
            // Some sleeper being present is not enough here, because the 5-minute limit sleeps
            // through the whole wait. Asking for a wake within 4 seconds keeps the clock still
            // while only that limit is pending and a reply is on its way.
            return fut.finished() ||
                   (clock->sleeping() > 0 && clock->nextWake() - clock->at <= seconds(4));
          },
          seconds(20));
      if (!fut.finished()) clock->advance(milliseconds(500));
    }
  }
  static IdentityCredential credential() {
    IdentityCredential c;
    c.idCommitment = Bytes(32, 0);
    // The number 5 in little-endian order, lowest byte first.
    c.idCommitment[0] = 5;
    return c;
  }
  // The bodies of the requests of one method the endpoint recorded.
  static std::vector<Json> requestsOf(ScriptedEndpoint& endpoint, const std::string& method) {
    // Takes requests off the record until none comes for a second, dropping those of other
    // methods. A later call therefore sees only newer requests, so one test cannot ask for two
    // methods of the same stretch.
    std::vector<Json> found;
    for (;;) {
      Json r = endpoint.nextRequest(std::chrono::seconds(1));
      if (r.kind == Json::Null) return found;
      Json body = Json::parse(r["body"].str);
      if (body["method"].str == method) found.push_back(body);
    }
  }
};

// The first send reaches the endpoint but its reply is lost, and the second is answered "already
// imported". That error has to count as success, because it means the first send got through.
TEST_F(OnchainRegistrationTest, ALostReplyIsResentWithTheSameBytes) {
  // The receipt is null once and then present, so at least one more poll is needed. `substr(1)`
  // cuts the opening bracket of receiptReply to join its entry to this list.
  ScriptedEndpoint endpoint(rpcTable({
      {"eth_gasPrice", R"([{"result": "0x7"}])"},
      {"eth_getTransactionCount", R"([{"result": "0x3"}])"},
      {"eth_sendRawTransaction",
       R"([{"drop": true}, {"error": {"code": -32003, "message": "transaction already imported"}}])"},
      {"eth_getTransactionReceipt", R"([{"result": null}, )" + receiptReply().substr(1)},
  }));
  auto g = manager({endpoint.url()}, u256(59141), kKey);
  ASSERT_EQ(initError(g), "ok");
  std::vector<Membership> told;
  g->onRegister([&](std::vector<Membership> m) -> Future<void> {
    told = std::move(m);
    return Future<void>::completedVoid();
  });
  auto f = g->register_(credential(), 4);
  driveRegistration(f);
  ASSERT_TRUE(f.completed()) << (f.failed() ? errorMsg(f.error()) : "not finished");
  EXPECT_EQ(g->membershipIndex, std::optional<MembershipIndex>(6));
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].index, 6u);
  EXPECT_TRUE(fatal.empty());
  std::vector<Json> sends = requestsOf(endpoint, "eth_sendRawTransaction");
  ASSERT_EQ(sends.size(), 2u);
  // Equal bytes mean the same nonce and signature, so the chain can take the transaction only
  // once. Signing anew for the retry could register the member twice.
  EXPECT_EQ(sends[0]["params"].arr[0].str, sends[1]["params"].arr[0].str);
  // The one receipt asked for is our transaction's: the hash of those bytes.
  Bytes raw = hexToSeqByte(sends[0]["params"].arr[0].str);
  // The scripted receipt names a hash made of the digit "a", so a match here shows that the
  // recorded hash comes from the transaction that was sent and not from the receipt.
  EXPECT_EQ(to0xHex(ByteView(g->registrationTxHash->data)), to0xHex(ByteView(keccak256(raw).data)));
}

// Two ways to give up. A send that is refused every time ends after the 60 seconds of retries; a
// transaction that is accepted but never mined ends at the 5-minute limit on the receipt.
TEST_F(OnchainRegistrationTest, ExhaustedRetriesAndTheReceiptLimit) {
  ScriptedEndpoint refusing(rpcTable({
      {"eth_gasPrice", R"([{"result": "0x7"}])"},
      {"eth_getTransactionCount", R"([{"result": "0x0"}])"},
      {"eth_sendRawTransaction", R"([{"error": {"code": -32000, "message": "refused"}}])"},
      {"eth_getTransactionReceipt", R"([{"result": null}])"},
  }));
  auto g = manager({refusing.url()}, u256(59141), kKey);
  ASSERT_EQ(initError(g), "ok");
  const Moment start = clock->at;
  auto f = g->register_(credential(), 4);
  driveRegistration(f);
  const std::string text = R"(Failed to register the member: {"code":-32000,"message":"refused"})";
  ASSERT_TRUE(f.failed());
  EXPECT_EQ(errorMsg(f.error()), text);
  EXPECT_EQ(fatal, std::vector<std::string>{text});
  EXPECT_EQ(clock->at - start, seconds(60));
  // Refused sends leave no trace: neither an index nor a transaction hash is recorded.
  EXPECT_FALSE(g->membershipIndex.has_value());
  EXPECT_FALSE(g->registrationTxHash.has_value());

  fatal.clear();
  ScriptedEndpoint neverMined(rpcTable({
      {"eth_gasPrice", R"([{"result": "0x7"}])"},
      {"eth_sendTransaction", "[{\"result\": \"0x" + std::string(64, 'b') + "\"}]"},
      {"eth_getTransactionReceipt", R"([{"result": null}])"},
  }));
  auto keyless = manager({neverMined.url()});
  ASSERT_EQ(initError(keyless), "ok");
  auto waiting = keyless->register_(credential(), 4);
  driveRegistration(waiting);
  ASSERT_TRUE(waiting.failed());
  EXPECT_EQ(errorMsg(waiting.error()), "Failed to get the transaction receipt: timed out");
  EXPECT_EQ(fatal, std::vector<std::string>{"Failed to get the transaction receipt: timed out"});
  // Without a key the endpoint signs: sent once, at twice the reported price.
  std::vector<Json> sends = requestsOf(neverMined, "eth_sendTransaction");
  // Waiting for the receipt must not send again: without a key of ours a second request could
  // become a second transaction.
  ASSERT_EQ(sends.size(), 1u);
  // The reported 0x7 doubled is 14, or 0xe.
  EXPECT_EQ(sends[0]["params"].arr[0]["gasPrice"].str, "0xe");
  EXPECT_EQ(sends[0]["params"].arr[0]["gas"].str, encodeQuantity(kRegistrationGasLimit));
}

TEST_F(OnchainRegistrationTest, GasPriceThatOverflowsWhenDoubledFailsTheAttempt) {
  // 0x4000000000000000 is 2^62. Doubled it is 2^63, one more than a signed 64-bit number can hold,
  // so this is the smallest price that overflows there.
  ScriptedEndpoint endpoint(rpcTable({{"eth_gasPrice", R"([{"result": "0x4000000000000000"}])"}}));
  auto g = manager({endpoint.url()}, u256(59141), kKey);
  ASSERT_EQ(initError(g), "ok");
  auto f = g->register_(credential(), 4);
  driveRegistration(f);
  ASSERT_TRUE(f.failed());
  EXPECT_EQ(errorMsg(f.error()), "Failed to get gas price: the doubled gas price overflows");
  // The price is worked out before anything is signed or sent, so the failed attempts leave no
  // send on record.
  EXPECT_EQ(requestsOf(endpoint, "eth_sendRawTransaction").size(), 0u);

  auto uninitialized = manager({endpoint.url()});
  auto refused = uninitialized->register_(credential(), 4);
  ASSERT_TRUE(refused.failed());
  EXPECT_EQ(errorMsg(refused.error()), "OnchainGroupManager is not initialized");
  auto withdrawn = uninitialized->withdraw({});
  ASSERT_TRUE(withdrawn.failed());
  EXPECT_EQ(errorMsg(withdrawn.error()), "OnchainGroupManager is not initialized");
  waitFor(g->withdrawBatch({Bytes(32, 1)}));
}

// The contract stores the limit in 32 bits: a wider one is refused before
// the chain is asked anything, instead of registering a cut limit.
TEST_F(OnchainRegistrationTest, LimitsAbove32BitsAreRefusedBeforeAnySend) {
  ScriptedEndpoint endpoint(rpcTable({{"eth_gasPrice", R"([{"result": "0x7"}])"}}));
  auto g = manager({endpoint.url()}, u256(59141), kKey);
  ASSERT_EQ(initError(g), "ok");
  requestsOf(endpoint, "eth_gasPrice");  // what init asked
  // Cut to 32 bits these limits would become 0, 4 and 4294967295, values that could pass for real
  // ones.
  for (uint64_t limit : {uint64_t{1} << 32, (uint64_t{1} << 32) + 4, UINT64_MAX}) {
    auto f = g->register_(credential(), limit);
    // Failed at once, without the clock or the loop being driven.
    ASSERT_TRUE(f.failed()) << limit;
    EXPECT_EQ(errorMsg(f.error()), "the user message limit " + std::to_string(limit) +
                                       " does not fit the contract's 32 bits (at most 4294967295)");
  }
  EXPECT_TRUE(requestsOf(endpoint, "eth_gasPrice").empty());
  EXPECT_FALSE(g->registrationTxHash.has_value());
  EXPECT_TRUE(fatal.empty());
}

// The relay made with the production factory: its creation errors composed
// over the manager's, and a relay that stops with no task left.
class OnchainRelayFactoryTest : public OnchainGroupManagerTest {
 protected:
  RavoRlnConfig relayConf(std::vector<std::string> urls, std::string address = kContract) {
    RavoRlnConfig conf;
    conf.ethClientUrls = std::move(urls);
    conf.ethContractAddress = std::move(address);
    conf.chainId = u256(59141);
    conf.epochSizeSec = 10;
    conf.userMessageLimit = 1;
    conf.onFatalErrorAction = [this](std::string m) { fatal.push_back(m); };
    return conf;
  }
  // The wall clock stands still at a fixed time, while sleeps go to the same hand-moved clock as
  // the manager's, so `drive` moves both the relay's waits and the manager's.
  RlnRelayClock relayClock() { return RlnRelayClock{[] { return 1.8e9; }, clock->clock().sleep}; }
  // The counterpart of initError for a whole relay. "not completed" covers a pending future as
  // well as a failed one, and `made` is written only on "ok".
  std::string newError(RavoRlnConfig conf, Rc<RavoRlnRelay>* made = nullptr) {
    auto f = RavoRlnRelay::new_(std::move(conf), std::nullopt, onchainGroupManagerFactory(),
                                relayClock());
    drive(f);
    if (!f.completed()) return "not completed";
    if (f.value().isErr()) return f.value().error();
    if (made) *made = f.value().value();
    return "ok";
  }
};

// The returned text carries three layers, the relay's prefix, that of `init` and the connection's
// own, while the fatal action gets only the innermost.
TEST_F(OnchainRelayFactoryTest, CreationErrorsAndStop) {
  const std::string refused = newError(relayConf({"ws://127.0.0.1:1"}));
  EXPECT_EQ(refused.rfind("could not initialize the group manager: failed to connect to Ethereum "
                          "clients: Failed to connect to the Ethereum client: all failed: "
                          "ws://127.0.0.1:1: ",
                          0),
            0u)
      << refused;
  ASSERT_EQ(fatal.size(), 1u);
  EXPECT_EQ(fatal[0].rfind("Failed to connect to the Ethereum client: all failed: ws://127.0.0.1:1: ",
                           0),
            0u)
      << fatal[0];

  ScriptedEndpoint endpoint(rpcTable({}));
  // The malformed address that makes `init` raise in BadInputsToInit is caught by the relay and
  // returned as an error, under the "mount" prefix and not the "initialize the group manager" one.
  EXPECT_EQ(newError(relayConf({endpoint.url()}, "0x1234")),
            "could not mount the rln-relay protocol: hex string too short");

  Rc<RavoRlnRelay> relay;
  ASSERT_EQ(newError(relayConf({endpoint.url("ws")}), &relay), "ok");
  EXPECT_EQ(relay->rlnRelayMaxMessageLimit(), 20u);
  // The test never calls trackRootChanges: the relay has started tracking itself.
  ASSERT_TRUE(testing::eventually([&] { return !relay->groupManager->validRoots.empty(); }, seconds(20)));
  EXPECT_TRUE(waitFor(relay->isReady()));
  // This manager was made by the factory and is not in managers_, so TearDown will not stop it;
  // the test has to.
  waitFor(relay->stop());
  EXPECT_FALSE(relay->tasksRunning());
  auto* onchain = dynamic_cast<OnchainGroupManager*>(relay->groupManager.get());
  ASSERT_NE(onchain, nullptr);
  // Stopping the relay must stop its manager as well, leaving no task and no sleeper on the clock.
  EXPECT_FALSE(onchain->initialized);
  EXPECT_EQ(clock->sleeping(), 0u);
}

}  // namespace
}  // namespace ravo
