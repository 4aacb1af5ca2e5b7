/*
 * Copies option values from loaded source records into the node's record, through one setter per
 * option placed at its option index. A setter walks the records in load order and stops at the
 * first that holds a value, so an earlier record wins over a later one.
 */
#include "tools/pendrasil/secondary_sources.h"

namespace ravo {

namespace {

template <class Field, class V>
void storeFromSource(Field& field, const V& value) {
  // A source holds the inner value of an optional option, so it is wrapped here unless both types
  // already agree.
  if constexpr (pendrasil::IsOptionalOption<Field>::value && !std::is_same_v<Field, V>)
    field = some(value);
  else
    field = value;
}

template <class GetValue, class Store>
bool setFromFirstSource(const SecondarySources& sources, GetValue&& get, Store&& store) {
  for (const auto& record : sources.data) {
    const auto* value = get(record);
    // Null means the record has no keystore group, none that it lacks this value; either way the
    // search goes on.
    if (value != nullptr && value->isOk()) {
      store(value->value());
      return true;
    }
  }
  return false;
}

}  // namespace

// The field is reached only inside the store callback, so a record with the other command raises
// its defect only when a source holds a value.
#define RAVO_CF_SETTER_(command, field)                                                    \
  bool field##CFSetter(RavoNodeConf& conf, const SecondarySources& sources) {              \
    return setFromFirstSource(                                                             \
        sources, [](const SourceRecord& r) { return RAVO_CF_SOURCE_##command(r, field); }, \
        [&](const auto& v) { storeFromSource(RAVO_FIELD_REF(command, conf, field), v); }); \
  }
#define RAVO_CF_SOURCE_root(r, field) &(r).field
#define RAVO_CF_SOURCE_noCommand(r, field) &(r).field
#define RAVO_CF_SOURCE_generateRlnKeystore(r, field) \
  ((r).generateRlnKeystore.isOk() ? &(r).generateRlnKeystore.value().field : nullptr)
#define RAVO_OPTION(idx, optName, field, T, def, helpDefault, hidden, command, secret, help)   \
  RAVO_BY_COMMAND(command, RAVO_CF_SETTER_(command, field), , RAVO_CF_SETTER_(command, field), \
                  RAVO_CF_SETTER_(command, field))
#include "tools/pendrasil/ravo_options.def"
#undef RAVO_CF_SETTER_
#undef RAVO_CF_SOURCE_root
#undef RAVO_CF_SOURCE_noCommand
#undef RAVO_CF_SOURCE_generateRlnKeystore

// Keeps the position of "cmd" filled, so that later setters stay at their own index.
bool defaultConfigFileSetter(RavoNodeConf&, const SecondarySources&) {
  return false;
}

SecondarySources::SecondarySources()
    : setters{{
#define RAVO_OPTION(idx, optName, field, T, def, helpDefault, hidden, command, secret, help) \
  RAVO_BY_COMMAND(command, &field##CFSetter, &defaultConfigFileSetter, &field##CFSetter,     \
                  &field##CFSetter),
#include "tools/pendrasil/ravo_options.def"
      }} {
}

}  // namespace ravo
