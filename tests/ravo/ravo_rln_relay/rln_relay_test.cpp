// The RLN validator's verdicts over a scripted group manager (time, epoch,
// root window, identifier, proof, nullifier log), each with its record and
// metric deltas; the log's band; and proofs over the real prover passing
// from one relay to another; and message ids across a restart.
#include "ravo/ravo_rln_relay/rln_relay.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "bn254/fp.h"
#include "dravent/loop_support.h"
#include "foundation/metrics_support.h"
#include "foundation/quillspire/log_test_support.h"
#include "manual_sleeps.h"
#include "ravo/common/utils/collector.h"
#include "ravo/ravo_rln_relay/protocol_metrics.h"
#include "ravo/ravo_rln_relay/rln_fakes.h"

namespace ravo::testing {
namespace {

constexpr double T0 = 1000000.0;  // a multiple of every epoch size used here

// Time that a test moves by hand. The clock it gives out reads `now` through `this`, so a relay
// already built sees a change at once; for the same reason this object must stay in place and
// outlive the relay.
struct TestClock {
  double now = T0;
  ManualSleeps sleeps;
  RlnRelayClock clock() {
    return RlnRelayClock{[this] { return now; }, sleeps.sleeper("rln test sleep")};
  }
};

RavoRlnConfig config(uint64_t epochSizeSec, uint64_t limit = 10) {
  RavoRlnConfig c;
  c.epochSizeSec = epochSizeSec;
  c.userMessageLimit = limit;
  return c;
}

MerkleNode rootOf(uint8_t b) {
  MerkleNode r{};
  r.fill(b);
  return r;
}

node::Timestamp ns(double seconds) {
  // At T0 the product is 1e15, below 2^53, so a double still holds whole nanoseconds here.
  return static_cast<node::Timestamp>(seconds * 1e9);
}

// A message stamped `at` whose proof names the epoch of `at`, window root 1,
// the message's x and the nullifier `nullifier`.
RavoMessage message(double at, uint64_t epochSizeSec, uint8_t nullifier = 7) {
  RavoMessage m;
  m.payload = {'p'};
  m.contentTopic = "/app/1/chat/proto";
  m.timestamp = ns(at);
  RateLimitProof p;
  // The signal is taken from the message, so the fields it covers must be set before this line.
  // Changing the payload afterwards leaves the x behind, which one row of the verdict table uses.
  p.shareX = signalX(toRLNSignal(m));
  p.merkleRoot = rootOf(1);
  // The division is cut to a whole epoch: T0 - 20.9 with 10 s epochs gives 99997.91 and so epoch
  // 99997, three below the epoch of T0.
  p.epoch = toEpoch(static_cast<uint64_t>(at / static_cast<double>(epochSizeSec)));
  p.rlnIdentifier = DefaultRlnIdentifier;
  p.nullifier.fill(nullifier);
  m.proof = encode(p).buffer;
  return m;
}

RateLimitProof proofOf(const RavoMessage& m) {
  return RateLimitProof::init(m.proof).value();
}

void setProof(RavoMessage& m, const RateLimitProof& p) {
  // `proofOf` returns a decoded copy, so an edited proof reaches the message only through this
  // call.
  m.proof = encode(p).buffer;
}

// The collectors a verdict moves, read before and after.
struct Counts {
  double messages, spam, verified;
  std::map<std::string, double> invalid, errors;
  // Takes one reading of the collectors. Both readings list the same label values, which is what
  // lets `since` look up a key of one in the other; growth under a label value not listed here
  // would go unseen.
  static Counts now() {
    Counts c{parseCollectorIntoF64(rlnMessagesTotal()), parseCollectorIntoF64(rlnSpamMessagesTotal()),
             parseCollectorIntoF64(rlnProofVerificationTotal()), {}, {}};
    for (const char* t : {"invalid_timestamp", "timestamp_mismatch", "invalid_root", "invalid_proof"})
      c.invalid[t] = metricSample(rlnInvalidMessagesTotal(), t);
    for (const char* t : {"proof_verification", "proof_metadata_extraction", "duplicate_check"})
      c.errors[t] = metricSample(rlnErrorsTotal(), t);
    return c;
  }
  // "messages=1 verified=1 invalid_root=1", the non-zero deltas.
  std::string since(const Counts& before) const {
    // The order is fixed: messages, spam, verified, then the invalid types and the error types,
    // each group sorted by name. Expected strings must follow it, and an empty string means that
    // none of the listed collectors moved.
    std::string out;
    auto add = [&out](const std::string& name, double d) {
      if (d != 0) out += (out.empty() ? "" : " ") + name + "=" + std::to_string(static_cast<int>(d));
    };
    add("messages", messages - before.messages);
    add("spam", spam - before.spam);
    add("verified", verified - before.verified);
    for (const auto& [k, v] : invalid) add(k, v - before.invalid.at(k));
    for (const auto& [k, v] : errors) add(k, v - before.errors.at(k));
    return out;
  }
};

// Holds what the validation tests share: the log capture, the clock and the current scripted
// manager. `relay` replaces `gm` with a new manager, so scripts set on an earlier one do not carry
// over to the next relay.
class RlnValidationTest : public ::testing::Test {
 public:
  void SetUp() override { setLogLevel(LogLevel::TRACE); }
  Rc<RavoRlnRelay> relay(uint64_t epochSizeSec = 10) {
    gm = makeRc<ScriptedGroupManager>();
    // Messages from `message` name root 1, which is in this window; root 2 is used where one
    // outside it is needed.
    gm->validRoots = {rootOf(0), rootOf(1)};
    gm->userMessageLimit = 10;
    return makeRc<RavoRlnRelay>(config(epochSizeSec), gm, clock.clock());
  }
  bool logged(const std::string& text) {
    // Looks through what was captured since the last `clear`, so a test that repeats a case has to
    // clear first or an older record could satisfy it.
    for (const auto& line : capture.json())
      if (line.find(text) != std::string::npos) return true;
    return false;
  }
  LogCapture capture;
  TestClock clock;
  Rc<ScriptedGroupManager> gm;
};

const char* verdictName(MessageValidationResult r) {
  switch (r) {
    case MessageValidationResult::Valid: return "Valid";
    case MessageValidationResult::Invalid: return "Invalid";
    case MessageValidationResult::Spam: return "Spam";
  }
  return "?";
}

TEST_F(RlnValidationTest, VerdictTable) {
  struct Row {
    const char* name;
    std::function<RavoMessage(RlnValidationTest&)> make;
    const char* verdict;
    const char* record;  // a text the row's log holds
    const char* deltas;
  };
  const double epochBoundary = T0 + 10;
  const Row rows[] = {
      {"20.9 s old", [](auto&) { return message(T0 - 20.9, 10); }, "Valid", "\"message is valid\"",
       "messages=1 verified=1"},
      {"21 s old", [](auto&) { return message(T0 - 21, 10); }, "Invalid",
       "invalid message: timestamp difference exceeds threshold", "messages=1 invalid_timestamp=1"},
      {"20.9 s ahead", [](auto&) { return message(T0 + 20.9, 10); }, "Valid",
       "\"message is valid\"", "messages=1 verified=1"},
      {"21 s ahead", [](auto&) { return message(T0 + 21, 10); }, "Invalid",
       "\"timeDiff\":21", "messages=1 invalid_timestamp=1"},
      {"timestamp 0",
       [](auto&) {
         RavoMessage m = message(0, 10);
         m.timestamp = 0;
         return m;
       },
       "Invalid", "exceeds threshold", "messages=1 invalid_timestamp=1"},
      {"the epoch of the clock, not of the timestamp",
       [=](RlnValidationTest& t) {
         // The clock stands 0.5 s past the boundary and the message is stamped 0.1 s before it, so
         // its age of 0.6 s is fine. The proof names epoch 100001 while the stamp lies in 100000,
         // and that alone refuses it.
         t.clock.now = epochBoundary + 0.5;
         RavoMessage m = message(epochBoundary - 0.1, 10);
         RateLimitProof p = proofOf(m);
         p.epoch = toEpoch(static_cast<uint64_t>(epochBoundary / 10));
         setProof(m, p);
         return m;
       },
       "Invalid", "invalid message: timestamp mismatches epoch", "messages=1 timestamp_mismatch=1"},
      {"root outside the window",
       [](auto&) {
         RavoMessage m = message(T0, 10);
         RateLimitProof p = proofOf(m);
         // The window holds roots 0 and 1 only. The verified count stays still in the expected
         // deltas, so the root is refused before the pairing is asked.
         p.merkleRoot = rootOf(2);
         setProof(m, p);
         return m;
       },
       "Invalid",
       "\"validRoots\":[\"0000000000000000000000000000000000000000000000000000000000000000\","
       "\"0101010101010101010101010101010101010101010101010101010101010101\"]",
       "messages=1 invalid_root=1"},
      {"another rln identifier",
       [](auto&) {
         RavoMessage m = message(T0, 10);
         RateLimitProof p = proofOf(m);
         // The identifier's last byte is zero padding, so a change there leaves its text as it was
         // and still has to be noticed.
         p.rlnIdentifier[31] = 1;
         setProof(m, p);
         return m;
       },
       "Invalid", "invalid message: rln identifier mismatch", "messages=1 invalid_proof=1"},
      {"the proof of another payload",
       [](auto&) {
         RavoMessage m = message(T0, 10);
         // The x in the proof was made for the payload 'p'. The mismatch is found without a
         // verification, so unlike the last row this one shows no verified delta under the same
         // record.
         m.payload = {'q'};
         return m;
       },
       "Invalid", "invalid message: invalid proof", "messages=1 invalid_proof=1"},
      {"verification error",
       [](RlnValidationTest& t) {
         // A verification that could not be carried out counts under the errors, as
         // proof_verification. The next row answers false instead and counts as an invalid proof;
         // the message is Invalid either way.
         t.gm->verdict = [](ByteView, const RateLimitProof&) -> Result<bool, std::string> {
           return err(std::string("could not verify the proof"));
         };
         return message(T0, 10);
       },
       "Invalid", "invalid message: proof verification failed", "messages=1 verified=1 proof_verification=1"},
      {"invalid proof",
       [](RlnValidationTest& t) {
         t.gm->verdict = [](ByteView, const RateLimitProof&) -> Result<bool, std::string> {
           return ok(false);
         };
         return message(T0, 10);
       },
       "Invalid", "invalid message: invalid proof", "messages=1 verified=1 invalid_proof=1"},
  };
  for (const Row& row : rows) {
    // The order matters. `relay` must come before `make`, since some rows script the manager it
    // creates. The clock is reset before `make` because one row moves it, and the counters are
    // read last so that only the validation lies between the two readings.
    auto r = relay();
    clock.now = T0;
    capture.clear();
    const RavoMessage m = row.make(*this);
    const Counts before = Counts::now();
    EXPECT_STREQ(verdictName(r->validateMessage(m)), row.verdict) << row.name;
    EXPECT_EQ(Counts::now().since(before), row.deltas) << row.name;
    EXPECT_TRUE(logged(row.record)) << row.name;
    EXPECT_TRUE(r->nullifierLog.empty()) << "validateMessage never logs: " << row.name;
  }
}

TEST_F(RlnValidationTest, UndecodableProofIsRejectedAndCountedNowhere) {
  auto r = relay();
  RavoMessage m = message(T0, 10);
  m.proof = {0x0A, 0x80};  // a length cut off
  const Counts before = Counts::now();
  auto v = r->generateRlnValidator(std::nullopt);
  EXPECT_EQ(waitFor(v("/ravo/2/rs/0/0", m)), ValidationResult::Reject);
  // The refusal comes before any counting, so not even the message total moves, and the manager is
  // not asked.
  EXPECT_EQ(Counts::now().since(before), "");
  EXPECT_TRUE(logged("generateRlnValidator reject"));
  EXPECT_EQ(gm->verifications, 0);
}

TEST_F(RlnValidationTest, NullifierLogTellsFirstMessagesFromSpam) {
  auto r = relay();
  std::vector<RavoMessage> spam;
  // The handler writes to the local vector by reference, so its size tells how many times spam was
  // handed on.
  auto v = r->generateRlnValidator([&spam](const RavoMessage& m) { spam.push_back(m); });
  const PubsubTopic topic = "/ravo/2/rs/0/0";
  const RavoMessage first = message(T0, 10, 7);
  const double valid = metricSample(rlnValidMessagesTotal(), topic);
  EXPECT_EQ(waitFor(v(topic, first)), ValidationResult::Accept);
  EXPECT_EQ(metricSample(rlnValidMessagesTotal(), topic), valid + 1);
  // A copy of the logged message is spam without a verification; another
  // proof under the logged nullifier is verified first.
  const Counts before = Counts::now();
  EXPECT_EQ(waitFor(v(topic, first)), ValidationResult::Reject);
  EXPECT_EQ(Counts::now().since(before), "messages=1 spam=1");
  ASSERT_EQ(spam.size(), 1u);
  EXPECT_EQ(spam[0], first);
  EXPECT_TRUE(logged("A spam message is found! yay! discarding:"));
  RavoMessage otherProof = first;
  RateLimitProof p = proofOf(first);
  // One changed proof byte keeps the nullifier, the epoch and the x but makes the message differ
  // from the logged one. It therefore costs a verification before it is called spam, as the
  // verified delta shows.
  p.proof[0] ^= 1;
  setProof(otherProof, p);
  const Counts beforeOther = Counts::now();
  EXPECT_EQ(waitFor(v(topic, otherProof)), ValidationResult::Reject);
  EXPECT_EQ(Counts::now().since(beforeOther), "messages=1 spam=1 verified=1");
  EXPECT_EQ(spam.size(), 2u);

  // Another nullifier in the same epoch is a first message too.
  EXPECT_EQ(waitFor(v(topic, message(T0 + 1, 10, 8))), ValidationResult::Accept);
  // The log has one entry for an epoch, with the nullifiers inside it. T0 and T0 + 1 both fall in
  // epoch 100000, so nullifiers 7 and 8 share that entry.
  ASSERT_EQ(r->nullifierLog.size(), 1u);
  EXPECT_EQ(r->nullifierLog[0].second.size(), 2u);

  // A rejected message leaves no trace: its nullifier stays usable.
  gm->verdict = [](ByteView, const RateLimitProof&) -> Result<bool, std::string> { return ok(false); };
  EXPECT_EQ(waitFor(v(topic, message(T0, 10, 9))), ValidationResult::Reject);
  gm->verdict = [](ByteView, const RateLimitProof&) -> Result<bool, std::string> { return ok(true); };
  EXPECT_EQ(waitFor(v(topic, message(T0, 10, 9))), ValidationResult::Accept);
  // The count stays at 2: the rejected message with nullifier 9 was an invalid proof, and its
  // later acceptance was a first use. Neither goes to the spam handler.
  EXPECT_EQ(spam.size(), 2u);

  // Without a handler spam is rejected all the same.
  auto silent = r->generateRlnValidator(std::nullopt);
  EXPECT_EQ(waitFor(silent(topic, message(T0, 10, 9))), ValidationResult::Reject);
}

// The nullifier plus k·r is the same field element in other bytes: the log
// knows it for the nullifier it is, whatever the manager's verdict.
TEST_F(RlnValidationTest, AReencodedNullifierIsTheSameNullifier) {
  auto r = relay();
  std::vector<RavoMessage> spam;
  auto v = r->generateRlnValidator([&spam](const RavoMessage& m) { spam.push_back(m); });
  const RavoMessage first = message(T0, 10, 7);
  EXPECT_EQ(waitFor(v("/t", first)), ValidationResult::Accept);
  const UInt256 n = UInt256::fromBytesLE(ByteView(proofOf(first).nullifier));
  // 0x0707… + 5·r is still below 2^256.
  for (uint64_t k = 1; k <= 5; ++k) {
    RavoMessage again = first;
    RateLimitProof p = proofOf(first);
    // The sum has to fit in the nullifier's 32 bytes. The modulus starts with 0x3064, so five of
    // them plus 0x0707 reach about 0xF8FB at the top; a sixth would pass 2^256 and no longer stand
    // for the same element.
    p.nullifier = (n + u256(k) * bn254::frModulus()).toBytesLE();
    setProof(again, p);
    // The scripted manager answers true to every proof, so the rejection can only come from the
    // log. That in turn needs the nullifier to be reduced before it is compared.
    EXPECT_EQ(waitFor(v("/t", again)), ValidationResult::Reject) << k;
    EXPECT_EQ(spam.size(), k);
  }
  // None of the five spellings was added as a nullifier of its own.
  EXPECT_EQ(r->nullifierLog.at(0).second.size(), 1u);
}

// The log keeps every epoch of a time the time check accepts (less than 21 s
// away) and no other: at T0, a multiple of every size here.
TEST_F(RlnValidationTest, LogKeepsEveryEpochTheTimeCheckAccepts) {
  // The bounds are the epochs of T0 - 21 and T0 + 21, counted from the epoch of T0. With 10 s
  // epochs these are 99997 and 100002 around 100000, so -3 and 2. With 60 s epochs T0 lies 40 s
  // into its epoch, so 21 s back stays inside it and 21 s ahead reaches the next: 0 and 1.
  struct Row {
    uint64_t epochSize;
    int oldest, newest;  // relative to the epoch of T0
  };
  for (const Row& row : {Row{1, -21, 21}, Row{10, -3, 2}, Row{20, -2, 1}, Row{60, 0, 1},
                         Row{600, 0, 0}}) {
    auto r = relay(row.epochSize);
    const uint64_t cur = static_cast<uint64_t>(T0) / row.epochSize;
    // Fills 25 epochs on both sides, more than the widest row keeps, so that clearing has
    // something to drop at each end.
    for (uint64_t e = cur - 25; e <= cur + 25; ++e) {
      ProofMetadata md;
      md.nullifier.fill(static_cast<uint8_t>(e));
      ASSERT_TRUE(r->updateLog(toEpoch(e), md).isOk());
    }
    r->clearNullifierLog();
    ASSERT_EQ(r->nullifierLog.size(), static_cast<size_t>(row.newest - row.oldest + 1))
        << row.epochSize;
    // `oldest` may be negative. Added to an unsigned epoch it wraps around modulo 2^64, which
    // gives the right smaller number.
    EXPECT_EQ(fromEpoch(r->nullifierLog.front().first), cur + row.oldest) << row.epochSize;
    EXPECT_EQ(fromEpoch(r->nullifierLog.back().first), cur + row.newest) << row.epochSize;
  }

  // A valid message of the epoch before, 20.5 s old: its copy is spam as long
  // as the time check takes it, and stale after.
  auto r = relay(20);
  auto v = r->generateRlnValidator(std::nullopt);
  // With 20 s epochs this stamp falls in epoch 49998, the lowest one the log keeps at T0, while
  // the clock is in 50000.
  const RavoMessage edge = message(T0 - 20.5, 20);
  EXPECT_EQ(waitFor(v("/t", edge)), ValidationResult::Accept);
  EXPECT_EQ(waitFor(v("/t", message(T0, 20, 3))), ValidationResult::Accept);
  ASSERT_EQ(r->nullifierLog.size(), 2u);
  Counts before = Counts::now();
  EXPECT_EQ(waitFor(v("/t", edge)), ValidationResult::Reject);
  // No verified delta: the copy is recognised from the log, which shows that the entry for its
  // epoch outlived the newer message accepted in between.
  EXPECT_EQ(Counts::now().since(before), "messages=1 spam=1");
  clock.now = T0 + 1;
  before = Counts::now();
  EXPECT_EQ(waitFor(v("/t", edge)), ValidationResult::Reject);
  EXPECT_EQ(Counts::now().since(before), "messages=1 invalid_timestamp=1");
  // At T0 + 1 the message is 21.5 s old and the oldest time kept is 999980, the start of epoch
  // 49999. The entry for 49998 is therefore dropped, even though the message that arrived was
  // itself refused.
  ASSERT_EQ(r->nullifierLog.size(), 1u);
  EXPECT_EQ(fromEpoch(r->nullifierLog[0].first), static_cast<uint64_t>(T0) / 20);
}

// Proofs the scripted manager makes: root 1, the epoch asked, and a
// nullifier of the id, so receivers tell messages apart.
void scriptProofs(ScriptedGroupManager& gm, std::vector<std::pair<uint64_t, uint64_t>>* asked) {
  // `asked` may be null when a test does not care about the requests. Otherwise it is kept as a
  // pointer, so the vector must live as long as the manager may be asked for proofs.
  gm.proofs = [asked](ByteView signal, const Epoch& epoch,
                      uint64_t id) -> Result<RateLimitProof, std::string> {
    if (asked) asked->push_back({fromEpoch(epoch), id});
    RateLimitProof p;
    p.shareX = signalX(signal);
    p.merkleRoot = rootOf(1);
    p.epoch = epoch;
    // The id is shifted by one so that id 0 does not give a nullifier of zeros. The epoch's first
    // byte goes into the next line so that the nullifier depends on the epoch as well as on the
    // id.
    p.nullifier.fill(static_cast<uint8_t>(id + 1));
    p.nullifier[1] = epoch[0];
    return ok(p);
  };
}

RavoMessage unproved(double at) {
  RavoMessage m = message(at, 10);
  // The proof is cleared so that whatever the message carries later was put there by
  // `appendRLNProof`.
  m.proof.clear();
  return m;
}

TEST_F(RlnValidationTest, AppendErrorsLeaveTheMessageAlone) {
  // Built without the fixture's `relay` because the limit must be 1. The manager has no `proofs`
  // script yet, so its first request falls through to the base class, which refuses.
  gm = makeRc<ScriptedGroupManager>();
  auto r = makeRc<RavoRlnRelay>(config(10, 1), gm, clock.clock());
  RavoMessage m = unproved(T0);
  // Recognisable bytes in the proof's place show that a failed append neither clears nor replaces
  // what was there.
  m.proof = {1, 2, 3};
  auto failed = r->appendRLNProof(m, T0);
  ASSERT_TRUE(failed.isErr());
  EXPECT_EQ(failed.error(), "could not generate rln-v2 proof: generateProof is not implemented");
  EXPECT_EQ(m.proof, (Bytes{1, 2, 3}));

  // The failed proof used up the epoch's only id.
  scriptProofs(*gm, nullptr);
  auto refused = r->appendRLNProof(m, T0);
  ASSERT_TRUE(refused.isErr());
  // Ids start at 0, so a limit of 1 allows id 0 alone. The failed attempt took it and did not give
  // it back, and the next request, for id 1, is refused before the manager is asked, although it
  // could now make a proof.
  EXPECT_EQ(refused.error(),
            "could not get new message id to generate an rln proof: NonceLimitReached: Nonce limit "
            "reached. Please wait for the next epoch. requested nonce: 1 & nonceLimit: 1");
  EXPECT_EQ(m.proof, (Bytes{1, 2, 3}));
}

TEST_F(RlnValidationTest, AppendProvesTheEpochOfTheMessagesOwnTimestamp) {
  auto r = relay();
  std::vector<std::pair<uint64_t, uint64_t>> asked;
  scriptProofs(*gm, &asked);
  const double boundary = T0 + 10;
  // The boundary is 1000010 s, the start of epoch 100001, so `before` is 100000.
  const uint64_t before = static_cast<uint64_t>(boundary / 10) - 1;

  // Stamped 1 ms before the boundary, proved after it: receivers accept.
  clock.now = boundary + 0.5;
  RavoMessage late = unproved(boundary - 0.001);
  // The caller passes the boundary as its time, which is in the new epoch, but the stamp is 1 ms
  // earlier. Proving the caller's epoch would make the proof disagree with the stamp, and
  // receivers would refuse it as a timestamp mismatch.
  ASSERT_TRUE(r->appendRLNProof(late, boundary).isOk());
  EXPECT_EQ(proofOf(late).epoch, toEpoch(before));
  EXPECT_EQ(r->validateMessage(late), MessageValidationResult::Valid);

  // Stamped 30 s ago, or not at all: the caller's epoch and its counter,
  // and the caller's own validation refuses the message.
  RavoMessage old = unproved(boundary - 30);
  RavoMessage unstamped = unproved(boundary);
  unstamped.timestamp = 0;
  // Pointers, so that the proof lands in the two messages themselves and not in copies.
  for (RavoMessage* m : {&old, &unstamped}) {
    ASSERT_TRUE(r->appendRLNProof(*m, boundary).isOk());
    // Appending succeeds even for a stamp that is out of range; the epoch is then taken from the
    // time the caller gave.
    EXPECT_EQ(fromEpoch(proofOf(*m).epoch), before + 1);
    const Counts c = Counts::now();
    EXPECT_EQ(r->validateMessage(*m), MessageValidationResult::Invalid);
    EXPECT_EQ(Counts::now().since(c), "messages=1 invalid_timestamp=1");
  }
  // Ids are counted per epoch: the late message takes id 0 of the old one, and the two badly
  // stamped messages take ids 0 and 1 of the new one.
  const std::vector<std::pair<uint64_t, uint64_t>> expected = {
      {before, 0}, {before + 1, 0}, {before + 1, 1}};
  EXPECT_EQ(asked, expected);

  // A message stamped in the new epoch continues its counter.
  RavoMessage fresh = unproved(boundary + 0.2);
  ASSERT_TRUE(r->appendRLNProof(fresh, boundary).isOk());
  // Id 2 follows, because the two messages that failed validation had already used up 0 and 1.
  EXPECT_EQ(asked.back(), (std::pair<uint64_t, uint64_t>{before + 1, 2}));
}

// Over the real prover: two members of one local group, each behind a relay.
TEST_F(RlnValidationTest, RealProofsPassBetweenRelaysAndARepeatedIdCostsTheSecret) {
  setLogLevel(LogLevel::NONE);
  LocalGroup group;
  const LocalMember a = group.add(1, 0, 5);
  const LocalMember b = group.add(2, 1, 5);
  // A `ProverGroupManager` copies the group's root into its window when it is built. Both members
  // must be added before this, or the windows would hold a root from before the last one joined.
  auto gmA = makeRc<ProverGroupManager>(group, a);
  auto gmB = makeRc<ProverGroupManager>(group, b);
  auto sender = makeRc<RavoRlnRelay>(config(10, 5), gmA, clock.clock());
  auto receiver = makeRc<RavoRlnRelay>(config(10, 5), gmB, clock.clock());
  auto validate = receiver->generateRlnValidator(std::nullopt);

  RavoMessage first = unproved(T0);
  ASSERT_TRUE(sender->appendRLNProof(first, T0).isOk());
  EXPECT_EQ(waitFor(validate("/t", first)), ValidationResult::Accept);

  // Another message with the same epoch and id, made through the manager.
  RavoMessage second = unproved(T0 + 1);
  second.payload = {'x'};
  // Going to the manager directly passes by the relay's id counter, which would have given id 1.
  // This is how the test gets a second proof for id 0 in the same epoch.
  auto again = gmA->generateProof(toRLNSignal(second), proofOf(first).epoch, 0, DefaultRlnIdentifier);
  ASSERT_TRUE(again.isOk()) << again.error();
  setProof(second, again.value());
  // The nullifier depends on the secret, the epoch and the id but not on the message, so it
  // repeats here while the shares differ.
  EXPECT_EQ(receiver->validateMessage(second), MessageValidationResult::Spam);

  Bytes secret;
  RateLimitProof p1 = proofOf(first), p2 = again.value();
  // `first` was decoded from its wire form, which carries no external nullifier. Both proofs have
  // the same epoch and identifier, so the value of the second is right for the first too.
  p1.externalNullifier = p2.externalNullifier;
  // The shares of the two proofs are two points on one line, and two points fix the line and with
  // it the secret. The call needs both proofs to belong to the same external nullifier.
  ASSERT_TRUE(rlnRecoverIdSecret(group.rln.get(), proofValues(p1), proofValues(p2), secret));
  EXPECT_EQ(secret, bytesOf(a.idSecretHash));
}

// The same message again in its epoch with the nullifier written as n + r:
// the prover refuses the value, so it never reaches the log as a new one.
TEST_F(RlnValidationTest, RealProofWithAReencodedNullifierIsRefused) {
  setLogLevel(LogLevel::NONE);
  LocalGroup group;
  const LocalMember a = group.add(1, 0, 5);
  const LocalMember b = group.add(2, 1, 5);
  auto sender = makeRc<RavoRlnRelay>(config(10, 5), makeRc<ProverGroupManager>(group, a), clock.clock());
  auto receiver = makeRc<RavoRlnRelay>(config(10, 5), makeRc<ProverGroupManager>(group, b), clock.clock());
  auto validate = receiver->generateRlnValidator(std::nullopt);

  RavoMessage first = unproved(T0);
  ASSERT_TRUE(sender->appendRLNProof(first, T0).isOk());
  EXPECT_EQ(waitFor(validate("/t", first)), ValidationResult::Accept);
  RavoMessage again = first;
  RateLimitProof p = proofOf(first);
  // The nullifier is below r and r is below 2^254, so the sum fits in 32 bytes and only its
  // spelling changes.
  p.nullifier = (UInt256::fromBytesLE(ByteView(p.nullifier)) + bn254::frModulus()).toBytesLE();
  setProof(again, p);
  const Counts before = Counts::now();
  EXPECT_EQ(waitFor(validate("/t", again)), ValidationResult::Reject);
  // The message gets past the copy check because its proof bytes differ, and the real prover then
  // reports an error instead of a false verdict. It is therefore counted as a failed verification
  // and not as spam.
  EXPECT_EQ(Counts::now().since(before), "messages=1 verified=1 proof_verification=1");
  EXPECT_EQ(receiver->nullifierLog.at(0).second.size(), 1u);
}

// A group manager factory over scripted managers, recording what it made.
struct ScriptedFactory {
  // The last manager made, kept so that a test can look at it after the relay has taken it over.
  Rc<ScriptedGroupManager> made;
  // Runs at the end of `make`, after the defaults, so it can override them and takes effect before
  // the relay initialises the manager.
  std::function<void(ScriptedGroupManager&)> script;
  bool raise = false;
  Future<void> tracking;
  GroupManagerFactory factory(TestClock& clock) {
    GroupManagerFactory f;
    f.make = [this](const RavoRlnConfig& conf, RlnHandle rln, std::optional<RegistrationHandler>,
                    const RlnRelayClock&) -> Rc<GroupManager> {
      // Thrown in place of making a manager, so `made` stays empty and the script does not run.
      if (raise) throw ValueError("Invalid hex string");
      made = makeRc<ScriptedGroupManager>();
      made->rlnInstance = std::move(rln);
      made->userMessageLimit = conf.userMessageLimit;
      made->rlnRelayMaxMessageLimit = 100;
      if (script) script(*made);
      return made;
    };
    // Captures this factory and the clock by reference; both must outlive the relay that uses the
    // result.
    f.trackRootChanges = [this, &clock](Rc<GroupManager>) -> Future<void> {
      // The sleep starts when tracking is requested. A test finds it among the clock's running
      // sleeps and can check `tracking` for its cancellation.
      auto sleeping = clock.sleeps.sleeper("root tracking")(seconds(5));
      tracking = [](Future<void, CancelOnly> s) -> Future<void> { co_await s; }(sleeping);
      return tracking;
    };
    return f;
  }
};

// A node restarted inside the 600 s epoch of the preset: its ids go on after
// the last one used, and never come twice. Over the relay's own creation,
// with the record beside the keystore.
TEST(RlnRelayLifecycle, ARestartedNodeNeverRepeatsAMessageId) {
  // The process id keeps test processes that run at the same time out of each other's directories.
  const std::string dir = ::testing::TempDir() + "rln_restart_" + std::to_string(getpid()) + "/";
  std::filesystem::create_directories(dir);
  TestClock clock;
  // 1000100 lies in epoch 1666, which ends at 1000200. That leaves 100 s, so the two steps of 30 s
  // below stay in the same epoch and the ids must go on.
  clock.now = T0 + 100;
  RavoRlnConfig conf = config(600, 4);
  // The path of the keystore decides where the record of used ids is kept; the file itself is not
  // created here.
  conf.creds = some(RlnRelayCreds{dir + "keystore.json", "password"});
  std::vector<std::pair<uint64_t, uint64_t>> asked;
  ScriptedFactory f;
  f.script = [&asked](ScriptedGroupManager& gm) {
    gm.idCredentials = IdentityCredential{};
    // The commitment is part of the record's file name. It is the same at each start, so the
    // restarted relay finds the record of the one before.
    gm.idCredentials->idCommitment = Bytes(32, 5);
    scriptProofs(gm, &asked);
  };
  auto start = [&] {
    auto made = waitFor(RavoRlnRelay::new_(conf, std::nullopt, f.factory(clock), clock.clock()));
    EXPECT_TRUE(made.isOk()) << made.error();
    return made.value();
  };
  auto publish = [&](Rc<RavoRlnRelay>& r) {
    RavoMessage m = unproved(clock.now);
    return r->appendRLNProof(m, clock.now);
  };
  const uint64_t epoch = static_cast<uint64_t>(T0 + 100) / 600;

  Rc<RavoRlnRelay> first = start();
  ASSERT_TRUE(publish(first).isOk());
  ASSERT_TRUE(publish(first).isOk());
  waitFor(first->stop());
  // The name joins the keystore's path, a fixed middle part and the commitment in hex.
  const std::string record = dir + "keystore.json.message-ids-" + inHex(Bytes(32, 5));
  EXPECT_TRUE(std::filesystem::exists(record));

  clock.now += 30;
  Rc<RavoRlnRelay> second = start();
  ASSERT_TRUE(publish(second).isOk());
  ASSERT_TRUE(publish(second).isOk());
  // The limit of 4 covers both runs: ids 0 and 1 went to the first relay, 2 and 3 to this one, so
  // a fifth request finds none left.
  auto fifth = publish(second);
  ASSERT_TRUE(fifth.isErr());
  EXPECT_THAT(fifth.error(), ::testing::HasSubstr("NonceLimitReached"));
  waitFor(second->stop());
  const std::vector<std::pair<uint64_t, uint64_t>> expected = {{epoch, 0}, {epoch, 1}, {epoch, 2}, {epoch, 3}};
  EXPECT_EQ(asked, expected);

  // An unreadable record: no proof until the epoch after the gap.
  std::ofstream(record, std::ios::trunc) << "garbage";
  clock.now += 30;
  Rc<RavoRlnRelay> third = start();
  auto refused = publish(third);
  // With the used ids unknown, starting again at 0 could repeat one of them, so the relay refuses
  // to prove in this epoch.
  ASSERT_TRUE(refused.isErr());
  EXPECT_THAT(refused.error(), ::testing::HasSubstr("MessageIdsUnknown"));
  // One second into epoch 1667, in which the node has used no id yet.
  clock.now = static_cast<double>(epoch + 1) * 600 + 1;
  ASSERT_TRUE(publish(third).isOk());
  EXPECT_EQ(asked.back(), (std::pair<uint64_t, uint64_t>{epoch + 1, 0}));
  // Four proofs before the damage and one after it: the two refused requests did not reach the
  // manager.
  EXPECT_EQ(asked.size(), 5u);
  waitFor(third->stop());
  std::filesystem::remove_all(dir);
}

TEST(RlnRelayLifecycle, EpochGaps) {
  // The gap is 20 s divided by the epoch size and rounded up: 20 / 10 = 2, while 20 / 21 and 20 /
  // 600 both become 1.
  const std::pair<uint64_t, uint64_t> rows[] = {{1, 20}, {10, 2}, {20, 1}, {21, 1}, {600, 1}};
  for (auto [size, gap] : rows) EXPECT_EQ(rlnMaxEpochGap(size), gap) << size;
  TestClock clock;
  for (auto [size, gap] : rows) {
    RavoRlnRelay r(config(size), makeRc<ScriptedGroupManager>(), clock.clock());
    EXPECT_EQ(r.rlnMaxTimestampGap, 20u);
    EXPECT_EQ(r.rlnMaxEpochGap, gap);
  }
}

TEST(RlnRelayLifecycle, CreationErrors) {
  TestClock clock;
  // The start of the text tells the stage: a bad epoch size or an exception from the factory is a
  // failure to mount, and an error from the manager's `init` is a failure to initialise. The
  // exception comes back as an error result and does not escape.
  struct Row {
    const char* name;
    uint64_t epochSize;
    bool raise;
    Result<void, std::string> init;
    const char* error;
  };
  const Row rows[] = {
      {"epoch size 0", 0, false, ok(), "could not mount the rln-relay protocol: epoch size must be positive"},
      {"factory raises", 10, true, ok(), "could not mount the rln-relay protocol: Invalid hex string"},
      {"init fails", 10, false, err(std::string("failed to connect to Ethereum clients")),
       "could not initialize the group manager: failed to connect to Ethereum clients"},
  };
  for (const Row& row : rows) {
    ScriptedFactory f;
    f.raise = row.raise;
    const Result<void, std::string> init = row.init;
    f.script = [init](ScriptedGroupManager& gm) { gm.initResult = init; };
    auto made = waitFor(RavoRlnRelay::new_(config(row.epochSize), std::nullopt, f.factory(clock),
                                           clock.clock()));
    ASSERT_TRUE(made.isErr()) << row.name;
    EXPECT_EQ(made.error(), row.error) << row.name;
    // Root tracking would leave a sleep running, so an empty list shows that no background work
    // was started for a relay nobody holds.
    EXPECT_TRUE(clock.sleeps.running().empty()) << "no task after a failed creation: " << row.name;
  }
}

TEST(RlnRelayLifecycle, TasksRunFromCreationToStop) {
  LogCapture capture;
  setLogLevel(LogLevel::INFO);
  TestClock clock;
  // 3.4 s into a 10 s epoch, so the monitor's first wait is the 6.6 s up to the boundary.
  clock.now = T0 + 3.4;
  ScriptedFactory f;
  // The configuration says 10 and the script changes the manager's limit to 7. A gauge of 7 shows
  // that the relay takes the number from the manager.
  f.script = [](ScriptedGroupManager& gm) { gm.userMessageLimit = 7; };
  setGauge(rlnRemainingProofsPerEpoch(), {}, 0);
  auto made = waitFor(RavoRlnRelay::new_(config(10), std::nullopt, f.factory(clock), clock.clock()));
  ASSERT_TRUE(made.isOk()) << made.error();
  Rc<RavoRlnRelay> relay = made.value();
  EXPECT_TRUE(f.made->initialized);
  EXPECT_EQ(parseCollectorIntoF64(rlnRemainingProofsPerEpoch()), 7);
  ASSERT_EQ(clock.sleeps.running().size(), 2u) << "root tracking and the epoch monitor";
  // 6.6 s, give or take the truncation of a float's last millisecond.
  EXPECT_NEAR(clock.sleeps.asked[1].nanos(), milliseconds(6600).nanos(), 1e6);

  // A value that is neither 0 nor the limit, as if some ids had been used, so that the reset at
  // the boundary is visible.
  setGauge(rlnRemainingProofsPerEpoch(), {}, 3);
  // Wake the monitor (the second sleep) at the boundary.
  clock.now = T0 + 10;
  clock.sleeps.sleeps[1].complete();
  // The monitor resumes on the loop and not inside `complete`, so its next sleep has to be waited
  // for.
  ASSERT_TRUE(eventually([&] { return clock.sleeps.asked.size() == 3; }));
  EXPECT_EQ(clock.sleeps.asked[2], milliseconds(10000));
  EXPECT_EQ(parseCollectorIntoF64(rlnRemainingProofsPerEpoch()), 7);

  EXPECT_TRUE(waitFor(relay->isReady()));
  EXPECT_EQ(relay->rlnRelayMaxMessageLimit(), 100u);
  EXPECT_TRUE(relay->tasksRunning());
  waitFor(relay->stop());
  EXPECT_EQ(f.made->stops, 1);
  EXPECT_FALSE(relay->tasksRunning());
  EXPECT_TRUE(f.tracking.cancelled());
  // Stopping must end the sleeps under both tasks too, or a timer would be left holding on to a
  // stopped relay.
  EXPECT_TRUE(clock.sleeps.running().empty());
  bool stopping = false;
  for (const auto& line : capture.json()) stopping |= line.find("stopping rln-relay") != std::string::npos;
  EXPECT_TRUE(stopping);
}

TEST(RlnRelayLifecycle, StopPassesOnTheManagersFailureAfterEndingTheTasks) {
  TestClock clock;
  ScriptedFactory f;
  f.script = [](ScriptedGroupManager& gm) { gm.stopFails = "scripted stop failure"; };
  auto made = waitFor(RavoRlnRelay::new_(config(10), std::nullopt, f.factory(clock), clock.clock()));
  ASSERT_TRUE(made.isOk()) << made.error();
  auto stopping = made.value()->stop();
  // Waits for the end without reading the result, because the failure itself is what the test
  // looks at next.
  EXPECT_TRUE(eventually([&] { return stopping.finished(); }));
  ASSERT_TRUE(stopping.failed());
  EXPECT_EQ(errorMsg(stopping.error()), "scripted stop failure");
  // The tasks are over although the manager's stop failed, so the failure does not leave the relay
  // half running.
  EXPECT_FALSE(made.value()->tasksRunning());
}

TEST(RlnRelayLifecycle, ReadinessTurnsErrorsIntoFalse) {
  LogCapture capture;
  setLogLevel(LogLevel::ERROR);
  TestClock clock;
  auto gm = makeRc<ScriptedGroupManager>();
  auto relay = makeRc<RavoRlnRelay>(config(10), gm, clock.clock());
  // The first gives a future that fails and the second throws before there is a future. `isReady`
  // has to turn both into false and log the reason at a level that ERROR still lets through.
  for (auto readiness : {ScriptedReadiness::Fails, ScriptedReadiness::Raises}) {
    capture.clear();
    gm->readiness = readiness;
    EXPECT_FALSE(waitFor(relay->isReady()));
    bool logged = false;
    for (const auto& line : capture.json()) {
      logged |= line.find("could not check if the rln-relay protocol is ready") != std::string::npos &&
                line.find("OnchainGroupManager is not initialized") != std::string::npos;
    }
    EXPECT_TRUE(logged);
  }
  // A plain false from the manager, to go with the two false answers made from errors.
  gm->readiness = ScriptedReadiness::NotReady;
  EXPECT_FALSE(waitFor(relay->isReady()));
}

}  // namespace
}  // namespace ravo::testing
