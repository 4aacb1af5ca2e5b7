// `EnrBuilder`: gathers the node's own record (sequence number, signing key,
// address and ports, extra fields) and hands it to the record layer in one step.
// The configuration makes one from the node key with sequence number 1, sets the
// announced address and ports, adds the capability byte, the multiaddresses and
// the shard field, and calls `build`. The record layer sorts the pairs, so the
// order of adding does not matter.
//
// A value owned by its user; `build` leaves it unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "discovery/eth/p2p/discoveryv5/enr.h"
#include "libp2p/crypto/crypto.h"

namespace ravo {

struct EnrBuilder {
  uint64_t seqNumber = 1;
  EthPrivateKey privateKey;
  std::optional<IpAddress> ipAddress;
  std::optional<uint16_t> tcpPort;
  std::optional<uint16_t> udpPort;
  std::vector<FieldPair> fields;

  static EnrBuilder init(const EthPrivateKey& key, uint64_t seqNumber = 1);
  // Only secp256k1 keys: another scheme is a defect ("invalid private key
  // scheme"), and so is a key whose bytes do not make a secret.
  static EnrBuilder init(const PrivateKey& key, uint64_t seqNumber = 1);

  void addFieldPair(FieldPair pair);
  // A byte field: the form of every node field.
  void addFieldPair(std::string key, ByteView value);

  // The address with both ports when one is given; otherwise only the ports
  // (an earlier address stays).
  void withIpAddressAndPorts(std::optional<IpAddress> ip = std::nullopt,
                             std::optional<uint16_t> tcp = std::nullopt,
                             std::optional<uint16_t> udp = std::nullopt);
  void addAddressAndPorts(const IpAddress& ip, std::optional<uint16_t> tcp,
                          std::optional<uint16_t> udp);
  void addPorts(std::optional<uint16_t> tcp, std::optional<uint16_t> udp);

  // The signed record, or the record layer's error text unchanged.
  Result<Record, std::string> build() const;
};

}  // namespace ravo
