// The two JSON forms of a witness. The structural form mirrors the record with
// every field element as its 32 encoding bytes ("path_elements" carries its
// 8-byte count first, "identity_path_index" its bytes alone); the bigint form
// shows every value in decimal under the circuit's input names. Both are
// objects ordered by key (members sorted bytewise). Only the structural form
// is read back; unlike the byte readers, that reader refuses values of r or
// more.
//
// Stateless; use from any thread.
#pragma once

#include "foundation/json_serialization/json_node.h"
#include "rln/src/protocol/formats.h"

namespace ravo::rln {

ProtocolResult<JsonNode> rln_witness_to_json(const RLNWitnessInput& w);
ProtocolResult<JsonNode> rln_witness_to_bigint_json(const RLNWitnessInput& w);
// An object with the seven keys of the structural form (others are ignored),
// or an array of the seven values in the record's declared order.
ProtocolResult<RLNWitnessInput> rln_witness_from_json(const JsonNode& json);

}  // namespace ravo::rln
