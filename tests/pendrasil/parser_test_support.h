// The message of the `ValueError` an action raises, for tables of parser
// refusals.
#pragma once

#include <string>

#include "foundation/errors.h"

namespace ravo::testing {

// "" when the action succeeds.
template <class F>
std::string valueErrorOf(F&& action) {
  try {
    action();
  } catch (const ValueError& e) {
    return e.msg();
  }
  return "";
}

}  // namespace ravo::testing
