// AutoNAT v2 messages come from any connected peer, and dial-back messages
// from whoever answers at a tested address. Decoding one must never crash, and
// what it accepts must hold together: a request with at least one valid
// address, and payloads that encode and decode back to the same values.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <variant>

#include "libp2p/protocols/connectivity/autonatv2/types.h"

using namespace ravo;
using namespace ravo::autonatv2;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ByteView input(data, size);
  if (auto back = decodeDialBack(input); back.isOk()) {
    auto again = decodeDialBack(encode(back.value()).buffer);
    if (again.isErr() || again.value().nonce != back.value().nonce) std::abort();
  }
  if (auto r = decodeDialBackResponse(input); r.isOk()) {
    auto again = decodeDialBackResponse(encode(r.value()).buffer);
    if (again.isErr() || again.value().status != r.value().status) std::abort();
  }
  auto msg = decodeAutonatV2Msg(input);
  if (msg.isErr()) return 0;
  auto again = decodeAutonatV2Msg(encode(msg.value()).buffer);
  if (again.isErr() || again.value().msgType() != msg.value().msgType()) std::abort();
  if (const auto* req = std::get_if<DialRequest>(&msg.value().payload)) {
    if (req->addrs.empty()) std::abort();
    for (const auto& a : req->addrs)
      if (!a.validate()) std::abort();
    const auto& back = std::get<DialRequest>(again.value().payload);
    if (back.addrs != req->addrs || back.nonce != req->nonce) std::abort();
  } else if (const auto* resp = std::get_if<DialResponse>(&msg.value().payload)) {
    if (!(std::get<DialResponse>(again.value().payload) == *resp)) std::abort();
  } else if (const auto* dd = std::get_if<DialDataRequest>(&msg.value().payload)) {
    const auto& back = std::get<DialDataRequest>(again.value().payload);
    if (back.addrIdx != dd->addrIdx || back.numBytes != dd->numBytes) std::abort();
  } else {
    const auto& filler = std::get<DialDataResponse>(msg.value().payload);
    if (std::get<DialDataResponse>(again.value().payload).data != filler.data) std::abort();
  }
  return 0;
}
