// A relay message's proof field comes from any peer: whatever its bytes, the
// RateLimitProof decoder gives a record or the reader's error, and the RLN
// validator's checks before the proof (time, epoch, root window, identifier)
// end with a verdict. The group manager here rejects every proof, so a
// message the fuzzer builds can never be judged valid.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "ravo/ravo_rln_relay/rln_relay.h"

using namespace ravo;

namespace {

constexpr double Now = 1000000.0;

class RejectingManager : public GroupManager {
 public:
  RejectingManager() {
    MerkleNode root{};
    root.fill(1);
    validRoots = {MerkleNode{}, root};
  }
  Result<bool, std::string> verifyProof(ByteView, const RateLimitProof&) override { return ok(false); }
};

RavoRlnRelay& relay() {
  static Rc<RavoRlnRelay> r = [] {
    RavoRlnConfig conf;
    conf.epochSizeSec = 10;
    conf.userMessageLimit = 1;
    RlnRelayClock clock{[] { return Now; }, [](Duration d) { return sleepAsync(d); }};
    return makeRc<RavoRlnRelay>(conf, makeRc<RejectingManager>(), clock);
  }();
  return *r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteView input(data, size);
  auto decoded = RateLimitProof::init(input);
  if (decoded.isOk()) {
    // What decodes encodes to the fixed seven fields and decodes the same.
    const Bytes again = encode(decoded.value()).buffer;
    if (again.size() != 335) std::abort();
    auto twice = RateLimitProof::init(again);
    if (twice.isErr() || !(twice.value() == decoded.value())) std::abort();
  }

  RavoMessage msg;
  msg.payload = {1, 2};
  msg.contentTopic = "/app/1/chat/proto";
  msg.timestamp = static_cast<node::Timestamp>(Now * 1e9);
  msg.proof.assign(input.begin(), input.end());
  const MessageValidationResult verdict = relay().validateMessage(msg);
  if (verdict != MessageValidationResult::Invalid) std::abort();
  if (decoded.isErr() && verdict != MessageValidationResult::Invalid) std::abort();
  if (!relay().nullifierLog.empty()) std::abort();
  return 0;
}
