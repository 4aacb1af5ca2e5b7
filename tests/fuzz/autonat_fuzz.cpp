// AutoNAT v1 requests and answers come from any connected peer. Decoding one
// must never crash, and what it accepts must hold together: valid addresses,
// a status of the five on the wire, and parts that encode and decode back to
// the same values.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "libp2p/protocols/connectivity/autonat/types.h"

using namespace ravo;
using namespace ravo::autonat;

namespace {

bool samePeerInfo(const AutonatPeerInfo& a, const AutonatPeerInfo& b) {
  if (a.id.isOk() != b.id.isOk() || a.addrs != b.addrs) return false;
  return a.id.isErr() || a.id.value() == b.id.value();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto decoded = decode({data, size});
  if (decoded.isErr()) return 0;
  const AutonatMsg& msg = decoded.value();
  if (msg.dial.isOk()) {
    const auto& dial = msg.dial.value();
    if (dial.peerInfo.isOk())
      for (const auto& a : dial.peerInfo.value().addrs)
        if (!a.validate()) std::abort();
    auto again = decode(encode(dial).buffer);
    if (again.isErr() || again.value().msgType != MsgType::Dial || again.value().dial.isErr())
      std::abort();
    const auto& back = again.value().dial.value();
    if (back.peerInfo.isOk() != dial.peerInfo.isOk()) std::abort();
    if (dial.peerInfo.isOk() && !samePeerInfo(dial.peerInfo.value(), back.peerInfo.value()))
      std::abort();
  }
  if (msg.response.isOk()) {
    const auto& r = msg.response.value();
    switch (r.status) {
      case ResponseStatus::Ok:
      case ResponseStatus::DialError:
      case ResponseStatus::DialRefused:
      case ResponseStatus::BadRequest:
      case ResponseStatus::InternalError:
        break;
      default:
        std::abort();
    }
    if (r.ma.isOk() && !r.ma.value().validate()) std::abort();
    auto again = decode(encode(r).buffer);
    if (again.isErr() || again.value().msgType != MsgType::DialResponse ||
        again.value().response.isErr())
      std::abort();
    const auto& back = again.value().response.value();
    if (back.status != r.status || back.text != r.text || back.ma != r.ma) std::abort();
  }
  return 0;
}
