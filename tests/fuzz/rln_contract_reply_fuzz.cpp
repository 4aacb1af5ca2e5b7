// The membership contract's readers on arbitrary input: the integer and
// membership replies on the raw bytes, and the registration event on a
// receipt read from the text as an endpoint would send it, and on one built
// from the bytes directly (logs of any count, topics and data of any length).
// None may crash or read past its input; each answer is checked against the
// rule it implements.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ravo/ravo_rln_relay/group_manager/on_chain/rpc_wrapper.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void checkEvent(const ravo::ReceiptObject& receipt) {
  auto index = ravo::readRegistrationEvent(receipt);
  if (index.isErr()) return;
  check(receipt.logs.size() >= 3);
  const auto& entry = receipt.logs[2];
  check(!entry.topics.empty() &&
        entry.topics[0] == ravo::eventTopic(ravo::kMembershipRegisteredSignature));
  check(entry.data.data.size() >= 96);
  uint64_t low = 0;
  for (size_t i = 88; i < 96; ++i) low = (low << 8) | entry.data.data[i];
  check(index.value() == low);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ravo::ByteView bytes(data, size);
  auto value = ravo::readUintReply(bytes);
  check(value.has_value() == (size > 0));
  if (value) check(*value == ravo::UInt256::fromBytesBE(bytes.first(size < 32 ? size : 32)));
  check(ravo::readMembershipReply(bytes) == (size == 32 && data[31] == 1));

  try {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    checkEvent(ravo::decodeWeb3<ravo::ReceiptObject>(text));
  } catch (const ravo::CatchableError&) {
  }

  // The bytes as a receipt: a log count, then per log a topic flag and a data
  // length byte, the data taken from what follows.
  ravo::ReceiptObject receipt;
  size_t at = 0;
  const size_t logs = size > 0 ? data[at++] % 5 : 0;
  for (size_t i = 0; i < logs; ++i) {
    ravo::LogObject log;
    if (at < size && (data[at++] & 1)) {
      ravo::Hash32 topic = ravo::eventTopic(ravo::kMembershipRegisteredSignature);
      if (at < size && (data[at++] & 1)) topic.data[data[at - 1] % 32] ^= 1;
      log.topics.push_back(topic);
    }
    size_t n = at < size ? data[at++] : 0;
    n = n < size - at ? n : size - at;
    log.data.data.assign(data + at, data + at + n);
    at += n;
    receipt.logs.push_back(std::move(log));
  }
  checkEvent(receipt);
  return 0;
}
