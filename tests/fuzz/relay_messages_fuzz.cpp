// Hop, stop and v1 relay messages and reservation vouchers come from any peer:
// whatever the bytes, the decoders end with a record or nothing, never a crash,
// and a decoded message encodes to bytes that decode to the same message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "libp2p/protocols/connectivity/relay/messages.h"

using namespace ravo;
using namespace ravo::relay;

namespace {

template <class M, class Decode>
void roundTrips(const M& msg, Decode decode) {
  auto again = decode(encode(msg).buffer);
  if (!again.isOk() || !(again.value() == msg)) std::abort();
}

// A v1 peer read without an id is written with an empty one, which reads as
// no valid id: such messages do not come back and are not compared.
bool hasEmptyId(const Opt<RelayPeer>& p) { return p.isOk() && p.value().peerId.data.empty(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteView bytes(data, size);
  if (auto hop = decodeHopMessage(bytes); hop.isOk()) roundTrips(hop.value(), decodeHopMessage);
  if (auto stop = decodeStopMessage(bytes); stop.isOk())
    roundTrips(stop.value(), decodeStopMessage);
  if (auto v1 = decodeRelayMessage(bytes); v1.isOk()) {
    if (!hasEmptyId(v1.value().srcPeer) && !hasEmptyId(v1.value().dstPeer))
      roundTrips(v1.value(), decodeRelayMessage);
  }
  if (auto voucher = decodeVoucher(bytes); voucher.isOk()) {
    auto again = decodeVoucher(encode(voucher.value()));
    if (!again.isOk() || !(again.value() == voucher.value())) std::abort();
  }
  // Most inputs fail before the signature; the checks after it run on the
  // envelopes the fuzzer finds.
  (void)SignedVoucher::decode(bytes);
  return 0;
}
