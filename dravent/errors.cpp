/*
 * Classifies a stored exception by rethrowing it, and turns runtime type information into short
 * class names.
 */
#include "dravent/errors.h"

#include <cxxabi.h>

#include <cstdlib>
#include <typeinfo>

namespace ravo {

bool isAsyncTimeout(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const AsyncTimeoutError&) {
    return true;
  } catch (...) {
    return false;
  }
}

std::string typeNameOf(const std::type_info& t) {
  int status = 0;
  char* d = abi::__cxa_demangle(t.name(), nullptr, nullptr, &status);
  // A failed demangling falls back to the raw name; on success "ravo::AsyncError" is cut to
  // "AsyncError".
  std::string name = (status == 0 && d) ? d : t.name();
  std::free(d);
  auto colon = name.rfind("::");
  return colon == std::string::npos ? name : name.substr(colon + 2);
}

}  // namespace ravo
