/*
 * Finds options and subcommands by name in a tree of command descriptions, and answers questions
 * about their layout. `prepareLookups` fills a map from normalized names to option positions for a
 * command and its subcommands; `findOpt` on a command uses that map, or scans the options when it
 * is empty. Results are pointers into the descriptions, valid while those stay in place.
 */
#include "pendrasil/descriptions.h"

#include "pendrasil/names.h"

namespace ravo::pendrasil {

const OptInfo* findOpt(std::span<const OptInfo> opts, std::string_view name) {
  // Without the test for an empty `abbr`, an option that has none could match an empty name.
  for (const auto& o : opts)
    if (eqIgnoreStyle(o.name, name) || (!o.abbr.empty() && eqIgnoreStyle(o.abbr, name))) return &o;
  return nullptr;
}

// The map stores positions in `opts`, so this must run again after options are added, removed or
// reordered.
void prepareLookups(CmdInfo& cmd) {
  cmd.optsByName.clear();
  for (size_t i = 0; i < cmd.opts.size(); ++i) {
    OptInfo& o = cmd.opts[i];
    cmd.optsByName.emplace(normalizeWord(o.name), i);
    if (!o.abbr.empty()) cmd.optsByName.emplace(normalizeWord(o.abbr), i);
    // The key of an empty prefix is "_" and the name's form.
    o.envName = constructEnvKey("", o.name).substr(1);
    for (auto& sub : o.subCmds) prepareLookups(sub);
  }
}

namespace {

// `normalizeWord` of a name, on the stack when it is short.
class NormalizedName {
 public:
  explicit NormalizedName(std::string_view name) {
    // Dropping underscores can only shorten a name, so a raw length of up to 64 is sure to fit the
    // buffer. `view_` points into this object, which therefore must not be copied.
    if (name.size() > sizeof small_) {
      long_ = normalizeWord(name);
      view_ = long_;
      return;
    }
    size_t n = 0;
    for (char c : name)
      if (c != '_') small_[n++] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    view_ = std::string_view(small_, n);
  }
  std::string_view view() const { return view_; }

 private:
  char small_[64];
  std::string long_;
  std::string_view view_;
};

const OptInfo* findNormalized(const CmdInfo& cmd, const NormalizedName& normalized,
                              std::string_view name) {
  if (cmd.optsByName.empty()) return findOpt(std::span<const OptInfo>(cmd.opts), name);
  auto it = cmd.optsByName.find(normalized.view());
  return it == cmd.optsByName.end() ? nullptr : &cmd.opts[it->second];
}

}  // namespace

const OptInfo* findOpt(const CmdInfo& cmd, std::string_view name) {
  return findNormalized(cmd, NormalizedName(name), name);
}

const OptInfo* findOpt(std::span<const CmdInfo* const> cmds, std::string_view name) {
  NormalizedName normalized(name);
  // Later commands are searched first, so their options hide those of the same name in earlier
  // ones. The name is normalized once for the whole search.
  for (auto it = cmds.rbegin(); it != cmds.rend(); ++it)
    if (const OptInfo* o = findNormalized(**it, normalized, name)) return o;
  return nullptr;
}

const CmdInfo* findCmd(std::span<const CmdInfo> cmds, std::string_view name) {
  for (const auto& c : cmds)
    if (eqIgnoreStyle(c.name, name)) return &c;
  return nullptr;
}

const OptInfo* getSubCmdDiscriminator(const CmdInfo& cmd) {
  // Trailing arguments are skipped and the last other option decides. A command discriminator with
  // a switch declared after it is not found.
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

// Takes the first match in declaration order, not the smallest index, so arguments must be
// declared by rising `idx`. With indexes 0 and 1, starting from -1 gives 0, then 1, then -1 for no
// more.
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
  // Looks at the last option alone, which relies on arguments being placed after all other
  // options.
  return !cmd.opts.empty() && cmd.opts.back().kind == OptKind::Arg;
}

}  // namespace ravo::pendrasil
