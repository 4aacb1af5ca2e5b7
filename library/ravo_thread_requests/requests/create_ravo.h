// The node's option record from the host's JSON configuration: the defaults
// (changed by the host's environment), then each member that names a field,
// in the record's declaration order, parsed by the field's value parser; then
// the validated configuration. On the worker thread; keeps nothing.
#pragma once

#include <string>
#include <string_view>

#include "foundation/results.h"
#include "tools/pendrasil/ravo_node_conf.h"
#include "tools/pendrasil/to_ravo_conf.h"

namespace ravo::library {

// The record, or the creation's failure text. `ignoredKeys`, when given,
// receives the members that name no field, joined by "," (never their values).
Result<RavoNodeConf, std::string> ravoNodeConfFromJson(std::string_view configJson,
                                                       std::string* ignoredKeys = nullptr);

// The record's validated configuration with the REST server switched off; the
// failure text starts "Configuration error: ".
Result<RavoConfRef, std::string> libraryRavoConf(const RavoNodeConf& conf);

// The expected-type text of a key, as the failure texts spell it.
std::string_view expectedTypeText(std::string_view key);

}  // namespace ravo::library
