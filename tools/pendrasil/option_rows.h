// What the expansions of the option table (ravo_options.def) share: the
// dispatch on a row's command column, the way to reach a row's field in a
// record, and the markers of the default column.
//
// Macros and constants only; included by the modules that expand the table.
#pragma once

// The alternative of a row's command: `root`, `discriminator`, `noCommand`,
// `generateRlnKeystore`. Each alternative is a piece of code without a
// top-level comma.
#define RAVO_BY_COMMAND(command, root, discriminator, noCommand, generateRlnKeystore) \
  RAVO_BY_COMMAND_##command(root, discriminator, noCommand, generateRlnKeystore)
#define RAVO_BY_COMMAND_root(r, d, n, g) r
#define RAVO_BY_COMMAND_discriminator(r, d, n, g) d
#define RAVO_BY_COMMAND_noCommand(r, d, n, g) n
#define RAVO_BY_COMMAND_generateRlnKeystore(r, d, n, g) g

// The field of a row in the record `conf`: a member of the common part, an
// accessor of a command's part (which checks the record's command).
#define RAVO_FIELD_REF(command, conf, field) \
  RAVO_BY_COMMAND(command, (conf).field, (conf).field, (conf).field(), (conf).field())

namespace ravo {

// The default column: the option has no default, or its default is the
// empty list.
struct NoDefault {};
inline constexpr NoDefault noDefault{};
struct EmptyList {};
inline constexpr EmptyList emptyList{};

}  // namespace ravo
