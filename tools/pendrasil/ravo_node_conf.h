// `RavoNodeConf`, the node's option record, and the option table derived from
// ravo_options.def: the option and command descriptions, one setter and one
// completer per option, and the index of JSON keys through which the C
// interface's configuration sets single fields.
//
// A record has a common part (options 0 to 11, plain members), the command
// `cmd()`, and the part of its command: options 14 to 96 for `noCommand`,
// option 13 for `generateRlnKeystore`. Only the fields of the record's own
// command exist; they are reached through accessors of the same names
// (`conf.tcpPort()`), and reaching one of the other command is a defect. A
// fresh record holds every field zero, empty or absent, with `noCommand`.
//
// The record is a plain value; the tables are constants, built on first use,
// that any thread may read.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "foundation/enums.h"
#include "foundation/results.h"
#include "pendrasil/descriptions.h"
#include "pendrasil/parsers.h"
#include "tools/pendrasil/option_rows.h"
#include "tools/pendrasil/value_parsers.h"

namespace ravo {

enum class StartUpCommand : uint8_t { noCommand = 0, generateRlnKeystore = 1 };
RAVO_ENUM_NAMES(StartUpCommand, noCommand, generateRlnKeystore)

}  // namespace ravo

namespace ravo::pendrasil {
template <>
struct OptionType<StartUpCommand> : EnumOptionType<StartUpCommand> {
  static std::string name() { return "StartUpCommand"; }
};
}  // namespace ravo::pendrasil

namespace ravo {

inline constexpr int kRavoOptionCount = 97;

// The fields of a `noCommand` record.
struct NoCommandConf {
#define RAVO_OPTION(idx, optName, field, T, def, helpDefault, hidden, command, secret, help) \
  RAVO_BY_COMMAND(command, , , pendrasil::OptionValue<T> field{};, )
#include "tools/pendrasil/ravo_options.def"
};

// The fields of a `generateRlnKeystore` record.
struct GenerateRlnKeystoreConf {
#define RAVO_OPTION(idx, optName, field, T, def, helpDefault, hidden, command, secret, help) \
  RAVO_BY_COMMAND(command, , , , pendrasil::OptionValue<T> field{};)
#include "tools/pendrasil/ravo_options.def"
};

class RavoNodeConf {
 public:
#define RAVO_OPTION(idx, optName, field, T, def, helpDefault, hidden, command, secret, help) \
  RAVO_BY_COMMAND(command, pendrasil::OptionValue<T> field{};, , , )
#include "tools/pendrasil/ravo_options.def"

  StartUpCommand cmd() const {
    return static_cast<StartUpCommand>(parts_.index());
  }
  // Another command gives the record that command's part, every field zero,
  // empty or absent; the same command changes nothing.
  void setCmd(StartUpCommand command);

#define RAVO_CONF_ACCESSOR_(Part, T, field)        \
  pendrasil::OptionValue<T>& field() {             \
    return part<Part>(#field).field;               \
  }                                                \
  const pendrasil::OptionValue<T>& field() const { \
    return part<Part>(#field).field;               \
  }
#define RAVO_OPTION(idx, optName, field, T, def, helpDefault, hidden, command, secret, help) \
  RAVO_BY_COMMAND(command, , , RAVO_CONF_ACCESSOR_(NoCommandConf, T, field),                 \
                  RAVO_CONF_ACCESSOR_(GenerateRlnKeystoreConf, T, field))
#include "tools/pendrasil/ravo_options.def"
#undef RAVO_CONF_ACCESSOR_

 private:
  template <class Part>
  Part& part(const char* field) {
    Part* p = std::get_if<Part>(&parts_);
    if (p == nullptr) [[unlikely]]
      fieldDefect(field);
    return *p;
  }
  template <class Part>
  const Part& part(const char* field) const {
    return const_cast<RavoNodeConf*>(this)->part<Part>(field);
  }
  [[noreturn]] void fieldDefect(const char* field) const;

  std::variant<NoCommandConf, GenerateRlnKeystoreConf> parts_;
};

// "field '<field>' is not accessible for type 'RavoNodeConf' using 'cmd = <command>'".
std::string notAccessibleText(std::string_view field, StartUpCommand current);

// The computed defaults of the table.
std::vector<EthRpcUrl> defaultEthClientUrls();  // http://127.0.0.1:8540/
std::string defaultAgentString();               // "velnar-" and the build's version
std::string defaultRetentionPolicy();           // "time:" and two days in seconds

// One setter per option: with a value text it stores the parsed value (a list
// appends it), without one the option's default; `ValueError` with the
// parser's message, the field unchanged. A field of the other command is a
// defect.
using FieldSetter = void (*)(RavoNodeConf& conf, const Opt<std::string_view>& value);
#define RAVO_OPTION(idx, optName, field, T, def, helpDefault, hidden, command, secret, help) \
  void field##Setter(RavoNodeConf& conf, const Opt<std::string_view>& value);
#include "tools/pendrasil/ravo_options.def"

// One completer per option: the candidates of its type for a partial value.
#define RAVO_OPTION(idx, optName, field, T, def, helpDefault, hidden, command, secret, help) \
  std::vector<std::string> field##Complete(std::string_view partial);
#include "tools/pendrasil/ravo_options.def"

// The root command of the table: options 0 to 12, 12 being the discriminator
// "cmd" whose sub-commands are "noCommand" (options 14 to 96, the default)
// and "generateRlnKeystore" (option 13).
const pendrasil::CmdInfo& ravoNodeRootCmd();
// The description of option `idx`.
const pendrasil::OptInfo& ravoNodeOptInfo(int idx);
// By option index.
std::span<const pendrasil::OptRow> ravoNodeOptRows();
std::span<const FieldSetter> ravoNodeFieldSetters();

// The JSON configuration's road to a field: the field name as key, and the
// setter from the value text. Lists take a JSON array text whose list
// replaces the field; the log level, log format and command an enumerator
// name with the case of its first character kept; every other type its
// option parser. A field of the record's other command fails with
// `notAccessibleText`, and "cmd" refuses to change the command.
struct ConfField {
  std::string_view field;
  int idx;
  void (*setFromText)(RavoNodeConf& conf, std::string_view text);
};
// In declaration order.
std::span<const ConfField> ravoNodeConfFields();
// The entry of a field name (exact, case-sensitive); null for none.
const ConfField* findConfField(std::string_view field);

// The text form of option `idx`'s field: lists "[a, b]", absent values
// "none", a secret option's value "<redacted>"; none when the field belongs
// to the record's other command.
Opt<std::string> fieldText(const RavoNodeConf& conf, int idx);

}  // namespace ravo
