// What the node's discv5 service does with records other nodes hand it and
// with texts operators give it: any discovered record goes through the shard
// predicate and a pass's accounting and conversion, and any text through the
// bootstrap-text parser and the JSON bootstrap update. None may crash, and the
// error counter may gain no "type" outside its fixed set, whatever a peer
// writes into its record.
//
// Random bytes almost never carry a valid signature, so the input also becomes
// the "rs" and "ravo2" values of a record signed here, which takes it past the
// signature check into the field readers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "libp2p/crypto/rng.h"
#include "ravo/discovery/ravo_discv5.h"

namespace {

using namespace ravo;

const EthPrivateKey& key() {
  static const EthPrivateKey k = EthPrivateKey::fromRaw(Bytes(32, 9)).value();
  return k;
}

Rc<RavoDiscoveryV5>& service() {
  static Rc<RavoDiscoveryV5> s = [] {
    RavoDiscoveryV5Config conf;
    conf.address = parseIpAddress("127.0.0.1");
    conf.privateKey = key();
    return RavoDiscoveryV5::create(newRng().value(), conf, std::nullopt, nullptr, nullptr).value();
  }();
  return s;
}

const RavoDiscv5Predicate& predicate() {
  static const RavoDiscv5Predicate p(
      {Record::init(1, EthPrivateKey::fromRaw(Bytes(32, 7)).value()).value()},
      RelayShards::init(1, std::vector<uint16_t>{0, 3}).value());
  return p;
}

void checkErrorTypes() {
  static const std::set<std::string> allowed{"ParseFailure",
                                             "NoShardInfo",
                                             "LookupFailure",
                                             "enr: no secp256k1 key in record",
                                             "enr: could not determine transport protocol",
                                             "enr: no addresses in record"};
  discv5Errors().collect([](std::string_view, std::span<const std::string>,
                            std::span<const std::string> values, double, Timestamp) {
    for (const auto& v : values)
      if (!allowed.contains(v)) std::abort();
  });
  discv5DiscoveredPerShard().collect([](std::string_view, std::span<const std::string>,
                                        std::span<const std::string> values, double, Timestamp) {
    for (const auto& v : values)
      if (v.size() > 4 || std::stoi(v) > MaxShardIndex) std::abort();
  });
}

void throughAPass(const Record& record) {
  std::vector<Record> retained;
  if (predicate()(record)) retained.push_back(record);
  // Without a predicate every record is retained.
  retained.push_back(record);
  for (const auto& r : retained) countRetainedRecord(r);
  auto pass = convertDiscovered(retained);
  if (pass.peers.size() + pass.wrongRecords.size() != retained.size()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ByteView bytes(data, size);
  if (auto decoded = Record::fromBytes(bytes); decoded.isOk()) throughAPass(decoded.value());

  const size_t half = size / 2;
  auto built =
      Record::init(1, key(), parseIpAddress("127.0.0.1"),
                   size > 0 && data[0] & 1 ? std::optional<uint16_t>(1) : std::nullopt, 2,
                   {{"ravo2", Field::ofBytes(Bytes(data, data + std::min<size_t>(half, 1)))},
                    {"rs", Field::ofBytes(Bytes(data + std::min<size_t>(half, 1),
                                                data + std::min(size, half + 200)))}});
  if (built.isOk()) throughAPass(built.value());

  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<Record> list;
  addBootstrapNode(text, list);
  if (list.size() > 1) std::abort();
  const auto before = service()->bootstrapRecords();
  auto updated = service()->updateBootstrapRecords(std::string_view(text));
  if (updated.isErr() && service()->bootstrapRecords() != before) std::abort();
  checkErrorTypes();
  return 0;
}
