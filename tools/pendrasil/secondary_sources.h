// Secondary option sources: loaded configuration sources (a configuration
// file would be one) that fill the options the command line and the
// environment left out, before the defaults do. `SecondarySources` carries the
// loaded source records, first loaded first consulted, and one setter per
// option index that copies the option's value from the first record holding
// one.
//
// Nothing in the node loads a source: the loader's caller may pass a procedure
// that adds records, the library passes none, so every setter finds nothing
// and each option falls through to its default.
//
// A `SecondarySources` lives for one load, on the loading thread; its records
// must not change while a setter walks them.
#pragma once

#include <array>
#include <type_traits>
#include <vector>

#include "foundation/results.h"
#include "tools/pendrasil/ravo_node_conf.h"

namespace ravo {

namespace secondary_detail {
// What a source holds for an option: the option's value, or for an optional
// option the inner value.
template <class T>
struct SourceValue {
  using type = pendrasil::OptionValue<T>;
};
template <class T>
struct SourceValue<Opt<T>> {
  using type = pendrasil::OptionValue<T>;
};
}  // namespace secondary_detail

template <class T>
using SourceValue = typename secondary_detail::SourceValue<T>::type;

// The keystore command's options of a source.
struct GenerateRlnKeystoreSource {
#define RAVO_OPTION(idx, optName, field, T, def, helpDefault, hidden, command, secret, help) \
  RAVO_BY_COMMAND(command, , , , Opt<SourceValue<T>> field;)
#include "tools/pendrasil/ravo_options.def"
};

// One loaded source: a value or none per option (by field name; "cmd" is never
// taken from a source).
struct SourceRecord {
#define RAVO_OPTION(idx, optName, field, T, def, helpDefault, hidden, command, secret, help) \
  RAVO_BY_COMMAND(command, Opt<SourceValue<T>> field;, , Opt<SourceValue<T>> field;, )
#include "tools/pendrasil/ravo_options.def"
  Opt<GenerateRlnKeystoreSource> generateRlnKeystore;
};

class SecondarySources;

// Stores the option's value from the first record that has one (an optional
// field as present, a list field replaced whole) and answers true; false, the
// field untouched, when no record has one.
using SecondarySourceSetter = bool (*)(RavoNodeConf& conf, const SecondarySources& sources);

#define RAVO_OPTION(idx, optName, field, T, def, helpDefault, hidden, command, secret, help)     \
  RAVO_BY_COMMAND(command,                                                                       \
                  bool field##CFSetter(RavoNodeConf& conf, const SecondarySources& sources);     \
                  , , bool field##CFSetter(RavoNodeConf& conf, const SecondarySources& sources); \
                  , bool field##CFSetter(RavoNodeConf& conf, const SecondarySources& sources);)
#include "tools/pendrasil/ravo_options.def"
// The slot of "cmd": always false.
bool defaultConfigFileSetter(RavoNodeConf& conf, const SecondarySources& sources);

class SecondarySources {
 public:
  // No records; the setters in option-index order.
  SecondarySources();

  std::vector<SourceRecord> data;
  const std::array<SecondarySourceSetter, kRavoOptionCount> setters;
};

}  // namespace ravo
