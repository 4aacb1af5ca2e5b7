// `toRavoConf`: the only road from a node's option record to its validated
// configuration. The option record (the library's defaults record with the
// host's JSON configuration written over it) is copied, option by option, onto
// a fresh configuration builder and its sub-builders; the network preset that
// the preset option and the cluster id select is handed over; the builder's
// `build` makes the `RavoConf` (ravo/factory/conf_builder/conf_builder.h).
//
// Runs on the calling thread (in the library, the node's worker thread while
// the node is created); the record is only read, and the result is owned by
// the caller. A record of the keystore-generation command is misuse: its node
// fields do not exist, and reading them is a defect.
#pragma once

#include <string>

#include "foundation/results.h"
#include "ravo/factory/ravo_conf.h"
#include "tools/pendrasil/ravo_node_conf.h"

namespace ravo {

// The builder's result, unchanged; "Error determining cluster from preset: "
// followed by the preset's error when the preset is refused, before anything
// is built. Not read: "config-file", "rln-relay-eth-private-key",
// "keep-alive", "dns-discovery" (DNS discovery follows the URL alone).
Result<RavoConfRef, std::string> toRavoConf(const RavoNodeConf& conf);

}  // namespace ravo
