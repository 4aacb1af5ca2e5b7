// The pub/sub RPC decoder on arbitrary frames: it must return (never crash or
// read past the frame), agree with the field-by-field reference reader on the
// records or the first error, and whatever decodes must re-encode to bytes that
// decode to the same records. Within the frame's budget, measuring finds what
// decoding counts, or the error decoding meets, and the frame decodes within
// exactly that.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "libp2p/protocols/pubsub/rpc/protobuf.h"
#include "libp2p/protocols/pubsub/rpc_reference.h"

using namespace ravo;

namespace {

// What the wire cannot tell apart: an IWANT or IDONTWANT without ids is not
// written, and neither is a control part that writes nothing.
RPCMsg normalised(RPCMsg rpc) {
  if (rpc.control) {
    auto drop = [](std::vector<ControlIWant>& v) {
      std::erase_if(v, [](const ControlIWant& w) { return w.messageIDs.empty(); });
    };
    drop(rpc.control->iwant);
    drop(rpc.control->idontwant);
    if (*rpc.control == ControlMessage{}) rpc.control.reset();
  }
  return rpc;
}

// A prune peer without an id is written with an empty id field, which no
// reader accepts: such records cannot travel twice.
bool travels(const RPCMsg& rpc) {
  if (!rpc.control) return true;
  for (const auto& p : rpc.control->prune)
    for (const auto& peer : p.peers)
      if (peer.peerId.data.empty()) return false;
  return true;
}

}  // namespace

// The bounded decoding beside its measure.
void checkMeasure(ByteView frame) {
  const int64_t budget = decodeBudget(static_cast<int64_t>(frame.size()));
  int64_t counted = -1;
  auto bounded = decodeRpcMsg(frame, budget, &counted);
  auto measured = measureRpcMsg(frame, budget);
  if (bounded.isOk() != measured.isOk()) std::abort();
  if (bounded.isErr()) {
    if (bounded.error() != measured.error()) std::abort();
    return;
  }
  if (measured.value() != counted) std::abort();
  if (decodeRpcMsg(frame, counted).isErr()) std::abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteView frame(data, size);
  checkMeasure(frame);
  auto decoded = decodeRpcMsg(frame);
  auto reference = testing::referenceDecodeRpcMsg(frame);
  if (decoded.isOk() != reference.isOk()) std::abort();
  if (decoded.isErr()) {
    if (decoded.error() != reference.error()) std::abort();
    return 0;
  }
  if (!(decoded.value() == reference.value())) std::abort();
  if (!travels(decoded.value())) return 0;
  auto again = decodeRpcMsg(encodeRpcMsg(decoded.value(), false));
  if (again.isErr() || !(normalised(again.value()) == normalised(decoded.value()))) std::abort();
  return 0;
}
