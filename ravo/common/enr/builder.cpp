#include "ravo/common/enr/builder.h"

#include "foundation/errors.h"

namespace ravo {

EnrBuilder EnrBuilder::init(const EthPrivateKey& key, uint64_t seqNumber) {
  EnrBuilder b;
  b.seqNumber = seqNumber;
  b.privateKey = key;
  return b;
}

EnrBuilder EnrBuilder::init(const PrivateKey& key, uint64_t seqNumber) {
  if (key.scheme() != PKScheme::Secp256k1) raiseDefect("Defect", "invalid private key scheme");
  auto raw = getRawBytes(key);
  if (raw.isErr()) raiseDefect("Defect", "Private key is valid");
  auto secret = EthPrivateKey::fromRaw(raw.value());
  if (secret.isErr()) raiseDefect("Defect", "Raw private key is of valid length");
  return init(secret.value(), seqNumber);
}

void EnrBuilder::addFieldPair(FieldPair pair) {
  fields.push_back(std::move(pair));
}

void EnrBuilder::addFieldPair(std::string key, ByteView value) {
  fields.push_back({std::move(key), Field::ofBytes(Bytes(value.begin(), value.end()))});
}

void EnrBuilder::withIpAddressAndPorts(std::optional<IpAddress> ip, std::optional<uint16_t> tcp,
                                       std::optional<uint16_t> udp) {
  if (ip)
    addAddressAndPorts(*ip, tcp, udp);
  else
    addPorts(tcp, udp);
}

void EnrBuilder::addAddressAndPorts(const IpAddress& ip, std::optional<uint16_t> tcp,
                                    std::optional<uint16_t> udp) {
  ipAddress = ip;
  addPorts(tcp, udp);
}

void EnrBuilder::addPorts(std::optional<uint16_t> tcp, std::optional<uint16_t> udp) {
  tcpPort = tcp;
  udpPort = udp;
}

Result<Record, std::string> EnrBuilder::build() const {
  return Record::init(seqNumber, privateKey, ipAddress, tcpPort, udpPort, fields);
}

}  // namespace ravo
