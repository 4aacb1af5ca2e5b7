// Small helpers of the keystore: the key-presence test used when a keystore
// is loaded. Pure; any thread.
#pragma once

#include <initializer_list>
#include <string_view>

#include "foundation/json_serialization/json_node.h"

namespace ravo::keystore {

// Whether `obj` has a member of each name, tested in order (stopping at the
// first missing); true for no names. A value that is not an object has none.
bool hasKeys(const JsonNode& obj, std::initializer_list<std::string_view> keys);

}  // namespace ravo::keystore
