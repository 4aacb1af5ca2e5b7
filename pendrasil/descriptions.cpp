#include "pendrasil/descriptions.h"

#include "pendrasil/names.h"

namespace ravo::pendrasil {

const OptInfo* findOpt(std::span<const OptInfo> opts, std::string_view name) {
  for (const auto& o : opts)
    if (eqIgnoreStyle(o.name, name) || (!o.abbr.empty() && eqIgnoreStyle(o.abbr, name))) return &o;
  return nullptr;
}

const OptInfo* findOpt(std::span<const CmdInfo* const> cmds, std::string_view name) {
  for (auto it = cmds.rbegin(); it != cmds.rend(); ++it)
    if (const OptInfo* o = findOpt((*it)->opts, name)) return o;
  return nullptr;
}

const CmdInfo* findCmd(std::span<const CmdInfo> cmds, std::string_view name) {
  for (const auto& c : cmds)
    if (eqIgnoreStyle(c.name, name)) return &c;
  return nullptr;
}

const OptInfo* getSubCmdDiscriminator(const CmdInfo& cmd) {
  for (auto it = cmd.opts.rbegin(); it != cmd.opts.rend(); ++it) {
    if (it->kind == OptKind::Arg) continue;
    return it->kind == OptKind::Discriminator && it->isCommand ? &*it : nullptr;
  }
  return nullptr;
}

const CmdInfo* findSubCmd(const CmdInfo& cmd, std::string_view name) {
  const OptInfo* d = getSubCmdDiscriminator(cmd);
  return d ? findCmd(d->subCmds, name) : nullptr;
}

int getNextArgIdx(const CmdInfo& cmd, int prevIdx) {
  for (const auto& o : cmd.opts)
    if (o.kind == OptKind::Arg && o.idx > prevIdx) return o.idx;
  return -1;
}

bool isCliSwitch(const OptInfo& opt) {
  return opt.kind == OptKind::CliSwitch || (opt.kind == OptKind::Discriminator && !opt.isCommand);
}

bool hasOpts(const CmdInfo& cmd) {
  for (const auto& o : cmd.opts)
    if (isCliSwitch(o) && !o.isHidden) return true;
  return false;
}

bool hasArgs(const CmdInfo& cmd) {
  return !cmd.opts.empty() && cmd.opts.back().kind == OptKind::Arg;
}

}  // namespace ravo::pendrasil
