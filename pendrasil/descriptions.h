// The option and command descriptions that the loader, shell completion and
// help output walk: one `OptInfo` per option, one `CmdInfo` per command, and
// one `OptRow` per option index with what the loader needs besides the
// description (the completer and the per-type flags). A record type's option
// table builds them once and hands out constant references; the loader keeps
// the state of a load (counters, active commands) apart from them.
//
// A command's options are in table order; a discriminator option selects one
// of its sub-commands. The lookups compare names style-insensitively
// (pendrasil/names.h).
//
// Constant after construction; any thread may read them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "foundation/enums.h"

namespace ravo::pendrasil {

enum class OptKind : uint8_t {
  Discriminator = 0,  // selects a variant: a sub-command or a group of options
  CliSwitch = 1,      // given by its name, with its value
  Arg = 2,            // a positional argument
};
RAVO_ENUM_NAMES(OptKind, Discriminator, CliSwitch, Arg)

struct CmdInfo;

// Hashes texts and views alike, so a lookup needs no text of its own.
struct NameHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

struct OptInfo {
  std::string name;  // the command-line name
  std::string abbr;  // a short alternative name, may be empty
  std::string desc;  // help text; "%t" stands for the type name
  std::string typeName;
  std::string separator;  // a heading printed before the option in help
  std::string longDesc;   // further description lines
  int idx = -1;           // position in the setter table and the counters
  bool isHidden = false;  // left out of help output
  bool hasDefault = false;
  std::string defaultInHelpText;  // the default shown in help, may be empty
  OptKind kind = OptKind::CliSwitch;
  // The name as its environment variable ends: upper-cased, "-" and blanks
  // made "_" (`constructEnvKey`); filled by `prepareLookups`.
  std::string envName;
  // Only for `Discriminator`:
  bool isCommand = false;  // its values are chosen by bare command words
  bool isImplicitlySelectable = false;
  std::vector<CmdInfo> subCmds;
  int defaultSubCmd = -1;  // index into `subCmds`, -1 for none
};

struct CmdInfo {
  std::string name;
  std::string desc;
  bool isHidden = false;
  std::vector<OptInfo> opts;  // table order; positional arguments last
  // `normalizeWord` of each option's name and abbreviation to its position in
  // `opts` (the first in table order); filled by `prepareLookups`, and the
  // lookups search `opts` one by one while it is empty.
  std::unordered_map<std::string, size_t, NameHash, std::equal_to<>> optsByName;
};

// Fills the lookup aids, `optsByName` and `envName`, of the command and of
// every command below it; the tree must not change afterwards.
void prepareLookups(CmdInfo& cmd);

// Candidates completing a partial value (pendrasil/shell_completion.h).
using Completer = std::vector<std::string> (*)(std::string_view partial);

// The setter-table entry of one option index, besides its setter, which only
// the record type knows.
struct OptRow {
  std::string_view name;
  Completer completer = nullptr;
  bool requiresInput = false;
  bool acceptsMultipleValues = false;
  // Its value is never shown: failure texts and logs say "<redacted>".
  bool secret = false;
};

// The first option of the list whose name or abbreviation equals `name`.
const OptInfo* findOpt(std::span<const OptInfo> opts, std::string_view name);
// The command's first option of that name or abbreviation.
const OptInfo* findOpt(const CmdInfo& cmd, std::string_view name);
// Searched from the innermost command to the root.
const OptInfo* findOpt(std::span<const CmdInfo* const> cmds, std::string_view name);
const CmdInfo* findCmd(std::span<const CmdInfo> cmds, std::string_view name);
// The command's sub-command discriminator: the last option that is not a
// positional argument, when it is a command discriminator.
const OptInfo* getSubCmdDiscriminator(const CmdInfo& cmd);
const CmdInfo* findSubCmd(const CmdInfo& cmd, std::string_view name);
// The `idx` of the command's first positional option after `prevIdx`; -1.
int getNextArgIdx(const CmdInfo& cmd, int prevIdx);

// Help's predicates: a switch is a `CliSwitch` or a discriminator that is not
// a command; `hasOpts` when one is visible; `hasArgs` when the last option is
// positional.
bool isCliSwitch(const OptInfo& opt);
bool hasOpts(const CmdInfo& cmd);
bool hasArgs(const CmdInfo& cmd);

}  // namespace ravo::pendrasil
