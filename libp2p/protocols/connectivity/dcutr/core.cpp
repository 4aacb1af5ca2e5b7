#include "libp2p/protocols/connectivity/dcutr/core.h"

#include <cstddef>
#include <utility>

#include "dravent/transports/ipnet.h"
#include "libp2p/wire.h"

namespace ravo::dcutr {

namespace {

size_t varintSize(uint64_t n) {
  size_t size = 1;
  for (; n > 0x7f; n >>= 7) ++size;
  return size;
}

// How many of `addrs`, from the front, fit in one message of `msgType`.
size_t fittingCount(MsgType msgType, const std::vector<MultiAddress>& addrs) {
  size_t total = 1 + varintSize(static_cast<uint64_t>(msgType));
  for (size_t i = 0; i < addrs.size(); ++i) {
    const size_t len = addrs[i].data.buffer.size();
    total += 1 + varintSize(len) + len;
    if (total > static_cast<size_t>(DcutrMaxMessageSize)) return i;
  }
  return addrs.size();
}

const MaPattern HostTcpP2p = mapOr(mapAnd(TCP_DNS, P2PPattern), mapAnd(TCP_IP, P2PPattern));

// A host and tcp port that a dial can reach.
bool dialable(const MultiAddress& hostPort) {
  auto port = hostPort.getPart(1);
  if (port.isErr()) return false;
  auto portBytes = port.value().protoAddress();
  if (portBytes.isErr() || portBytes.value() == Bytes{0, 0}) return false;
  auto host = hostPort.protoCode();
  if (host.isErr()) return false;
  if (host.value() != codec("ip4") && host.value() != codec("ip6")) return true;  // a name
  auto ta = initTAddress(hostPort);
  if (ta.isErr()) return false;
  return !isAnyLocal(ta.value()) && !isMulticast(ta.value()) && !isBroadcast(ta.value());
}

}  // namespace

logform::DcutrMsg logForm(const DcutrMsg& msg) {
  logform::DcutrMsg out{msg.msgType, {}};
  for (const auto& a : msg.addrs) out.addrs.push_back(toString(a));
  return out;
}

ProtoBuffer encode(const DcutrMsg& msg) {
  ProtoBuffer pb = initProtoBuffer();
  write(pb, 1, static_cast<uint64_t>(msg.msgType));
  for (const auto& a : msg.addrs) write(pb, 2, ByteView(a.data.buffer));
  finish(pb);
  return pb;
}

DcutrMsg decode(ByteView payload) {
  const ProtoBuffer pb = initProtoBuffer(payload);
  uint32_t type = 0;
  DcutrMsg msg;
  if (getField(pb, 1, type).isErr() || getRepeatedField(pb, 2, msg.addrs).isErr() ||
      (type != static_cast<uint32_t>(MsgType::Connect) &&
       type != static_cast<uint32_t>(MsgType::Sync)))
    throw DcutrError("Received malformed message");
  msg.msgType = static_cast<MsgType>(type);
  return msg;
}

Future<void, LPStreamErrors> send(Rc<Connection> conn, MsgType msgType,
                                  std::vector<MultiAddress> addrs) {
  addrs.erase(addrs.begin() + static_cast<std::ptrdiff_t>(fittingCount(msgType, addrs)), addrs.end());
  DcutrMsg msg{msgType, std::move(addrs)};
  Bytes payload = encode(msg).buffer;
  co_await conn->writeLp(std::move(payload));
}

Future<DcutrMsg, Raises<CancelledError, LPStreamError, DcutrError>> receive(Rc<Connection> conn,
                                                                           LoopClock clock,
                                                                           Duration limit) {
  auto reading = conn->readLp(DcutrMaxMessageSize);
  const bool inTime = co_await finishedWithin(std::move(clock), FutureBaseRef(reading), limit);
  if (!inTime) throw DcutrError("Timeout exceeded while reading a Dcutr message");
  Bytes payload = co_await reading;
  co_return decode(payload);
}

std::vector<MultiAddress> getHolePunchableAddrs(std::span<const MultiAddress> addrs) {
  std::vector<MultiAddress> out;
  for (const auto& a : addrs) {
    if (!match(TCP, a) && !match(HostTcpP2p, a)) continue;
    auto hostPort = a.getParts(0, 1);
    if (hostPort.isOk() && dialable(hostPort.value())) out.push_back(std::move(hostPort.value()));
  }
  return out;
}

}  // namespace ravo::dcutr
