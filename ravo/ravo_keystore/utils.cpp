/*
 * Checks the node's type before each lookup, so `find` runs only on objects.
 */
#include "ravo/ravo_keystore/utils.h"

namespace ravo::keystore {

bool hasKeys(const JsonNode& obj, std::initializer_list<std::string_view> keys) {
  for (std::string_view k : keys)
    if (!obj.isObject() || !obj.find(k)) return false;
  return true;
}

}  // namespace ravo::keystore
