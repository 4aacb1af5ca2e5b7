/*
 * Expands the option table several times, so that one row yields an option's setter, completer,
 * description, JSON entry and text form, held in arrays addressed by option index. Setters parse a
 * value text or fall back to the row's default; the JSON functions also check that the record has
 * the field's command. Code that fills a record has to set the command before that command's
 * fields, because changing it discards them.
 */
#include "tools/pendrasil/ravo_node_conf.h"

#include <algorithm>
#include <array>
#include <type_traits>
#include <vector>

#include "foundation/quillspire/levels.h"
#include "pendrasil/loader.h"
#include "ravo_version.h"

namespace ravo {

using pendrasil::OptionType;
using pendrasil::OptionValue;
using pendrasil::parseCmdArgAux;

namespace {

// The table's rows in index order, and no more than there are.
constexpr int kRowIndices[] = {
#define RAVO_OPTION(idx, ...) idx,
#include "tools/pendrasil/ravo_options.def"
};
// Row position doubles as option index in the arrays below, so a missing or extra row has to stop
// the build. Two swapped rows would pass this check and are caught by the next one.
static_assert(std::size(kRowIndices) == kRavoOptionCount, "the option table has 97 rows");
constexpr bool rowsInOrder() {
  for (int i = 0; i < kRavoOptionCount; ++i)
    if (kRowIndices[i] != i) return false;
  return true;
}
static_assert(rowsInOrder(), "the option table's rows are in index order 0 to 96");

template <class T>
struct ListElement;
template <class E>
struct ListElement<std::vector<E>> {
  using type = E;
};

// The emptyList marker counts as a default; only noDefault does not.
template <class D>
constexpr bool isDefault = !std::is_same_v<std::decay_t<D>, NoDefault>;

// The setter of a plain, optional or list field: a value text parsed and
// stored (appended to a list); no text, the default.
template <class T, class Field, class MakeDefault>
void setOption(Field& field, const Opt<std::string_view>& value, MakeDefault&& makeDefault) {
  // The parser runs before the field is touched, so a text it rejects by throwing leaves the field
  // as it was. A list grows by one element per call.
  if (value.isOk()) {
    if constexpr (pendrasil::IsListOption<T>::value)
      field.push_back(parseCmdArgAux<T>(value.value()));
    else
      field = parseCmdArgAux<T>(value.value());
    return;
  }
  using D = std::decay_t<decltype(makeDefault())>;
  // Both markers reset the field, so a value stored earlier does not survive a call without text.
  if constexpr (std::is_same_v<D, NoDefault> || std::is_same_v<D, EmptyList>)
    field = Field{};
  else
    field = makeDefault();
}

// Takes the whole record, since the command is not a field but the choice of the active variant
// part.
template <class MakeDefault>
void setCommand(RavoNodeConf& conf, const Opt<std::string_view>& value, MakeDefault&& makeDefault) {
  conf.setCmd(value.isOk() ? parseCmdArgAux<StartUpCommand>(value.value()) : makeDefault());
}

// Throws a ValueError where the accessor would raise a defect for the same mismatch, so the JSON
// setters call it before they touch the field.
void requireCommand(const RavoNodeConf& conf, StartUpCommand needed, std::string_view field) {
  if (conf.cmd() != needed) throw ValueError(notAccessibleText(field, conf.cmd()));
}

template <class T, class Field>
void setFromJsonText(Field& field, std::string_view text) {
  using V = OptionValue<T>;
  // Lists are assigned whole here, whereas setOption appends.
  if constexpr (pendrasil::IsListOption<T>::value)
    field = pendrasil::parseJsonList<typename ListElement<T>::type>(text);
  else if constexpr (std::is_enum_v<V>)
    field = parseEnum<V>(text);
  else
    field = parseCmdArgAux<T>(text);
}

void setCommandFromJsonText(RavoNodeConf& conf, std::string_view text) {
  // Naming the current command is accepted and changes nothing. A switch would throw away the
  // active part with the fields already set in it.
  StartUpCommand wanted = parseEnum<StartUpCommand>(text);
  if (wanted != conf.cmd())
    throw ValueError("the command of a record can't be changed from '" + toString(conf.cmd()) +
                     "' to '" + toString(wanted) + "'");
}

// ---- text forms ----

template <class V>
std::string valueText(const V& v);

// Calls valueText for each element, which calls back here for nested lists; the declaration above
// makes that recursion possible. An empty list gives "[]".
template <class V>
std::string listText(const std::vector<V>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ", ";
    out += valueText(list[i]);
  }
  return out + "]";
}

template <class V>
std::string valueText(const V& v) {
  if constexpr (pendrasil::IsOptionalOption<V>::value) {
    return v.isOk() ? valueText(v.value()) : std::string("none");
  } else if constexpr (pendrasil::IsListOption<V>::value) {
    return listText(v);
  } else if constexpr (std::is_same_v<V, PrivateKey>) {
    return "<key>";  // keys have no text form; the option is secret anyway
  } else {
    return textOf(v);
  }
}

// Decides what redaction has to cover: an empty string or an absent optional has nothing to hide,
// but a number counts as held even at zero, and a list even when empty.
template <class V>
bool holdsValue(const V& v) {
  if constexpr (std::is_same_v<V, std::string>)
    return !v.empty();
  else if constexpr (pendrasil::IsOptionalOption<V>::value)
    return v.isOk();
  else
    return true;
}

template <class V>
std::string shownText(const V& v, bool secret) {
  // An unset secret stays recognisable: an absent one shows "none" and an empty string stays
  // empty. Text that is not replaced whole still passes through redactUserInfo.
  if (secret && holdsValue(v)) return "<redacted>";
  return pendrasil::redactUserInfo(valueText(v));
}

}  // namespace

void RavoNodeConf::setCmd(StartUpCommand command) {
  // Without this return, setting the same command again would emplace a fresh part and wipe its
  // fields.
  if (command == cmd()) return;
  // cmd() casts the variant's index to the enumeration, so the order of the alternatives has to
  // match the enumerators' values 0 and 1.
  if (command == StartUpCommand::generateRlnKeystore)
    parts_.emplace<GenerateRlnKeystoreConf>();
  else
    parts_.emplace<NoCommandConf>();
}

// Never returns, which is what lets part() dereference its pointer after the mismatch branch.
void RavoNodeConf::fieldDefect(const char* field) const {
  raiseDefect("FieldDefect", notAccessibleText(field, cmd()));
}

std::string notAccessibleText(std::string_view field, StartUpCommand current) {
  return "field '" + std::string(field) +
         "' is not accessible for type 'RavoNodeConf' using 'cmd = " + toString(current) + "'";
}

std::vector<EthRpcUrl> defaultEthClientUrls() {
  return {EthRpcUrl{"http://127.0.0.1:8540/"}};
}

std::string defaultAgentString() {
  return "velnar-" + std::string(ravoGitVersion);
}

std::string defaultRetentionPolicy() {
  // The product is 172800, so the text is "time:172800".
  constexpr int64_t twoDays = 2 * 24 * 60 * 60;
  return "time:" + std::to_string(twoDays);
}

// ---- setters and completers ----

#define RAVO_OPTION(idx, optName, field, T, def, helpDefault, hidden, command, secret, help) \
  void field##Setter(RavoNodeConf& conf, const Opt<std::string_view>& value) {               \
    RAVO_BY_COMMAND(command, setOption<T>(conf.field, value, [] { return def; });            \
                    , setCommand(conf, value, [] { return def; });                           \
                    , setOption<T>(conf.field(), value, [] { return def; });                 \
                    , setOption<T>(conf.field(), value, [] { return def; });)                \
  }                                                                                          \
  std::vector<std::string> field##Complete(std::string_view partial) {                       \
    return OptionType<T>::complete(partial);                                                 \
  }
#include "tools/pendrasil/ravo_options.def"

// ---- tables ----

namespace {

constexpr std::array<pendrasil::OptRow, kRavoOptionCount> kRows = {{
#define RAVO_OPTION(idx, optName, field, T, def, helpDefault, hidden, command, secret, help)      \
  {optName, &field##Complete, OptionType<T>::requiresInput, OptionType<T>::acceptsMultipleValues, \
   secret},
#include "tools/pendrasil/ravo_options.def"
}};

constexpr std::array<FieldSetter, kRavoOptionCount> kSetters = {{
#define RAVO_OPTION(idx, optName, field, ...) &field##Setter,
#include "tools/pendrasil/ravo_options.def"
}};

// The pointers in byIndex refer to options stored inside root. Moving the tree keeps those
// elements in place, but a copy's pointers would still refer to the tree it was copied from.
struct OptionTree {
  pendrasil::CmdInfo root;
  std::vector<const pendrasil::OptInfo*> byIndex;
};

OptionTree buildTree() {
  using pendrasil::OptInfo;
  using pendrasil::OptKind;
  pendrasil::CmdInfo root, noCommand, keystore;
  noCommand.name = "noCommand";
  keystore.name = "generateRlnKeystore";
  auto describe = [](int idx, const char* name, std::string typeName, bool hasDefault,
                     const char* helpDefault, bool hidden, const char* help) {
    OptInfo o;
    o.name = name;
    o.desc = help;
    o.typeName = std::move(typeName);
    o.idx = idx;
    o.isHidden = hidden;
    o.hasDefault = hasDefault;
    o.defaultInHelpText = helpDefault;
    return o;
  };
// Root and discriminator rows both go to root. The default appears only inside decltype, so
// computed defaults are not evaluated here; just their presence is recorded.
#define RAVO_OPTION(idx, optName, field, T, def, helpDefault, hidden, command, secret, help)  \
  RAVO_BY_COMMAND(command, root, root, noCommand, keystore)                                   \
      .opts.push_back(describe(idx, optName, OptionType<T>::name(), isDefault<decltype(def)>, \
                               helpDefault, hidden, help));
#include "tools/pendrasil/ravo_options.def"
  for (auto& o : root.opts) {
    if (o.name != "cmd") continue;
    o.kind = OptKind::Discriminator;
    o.isCommand = true;
    o.isImplicitlySelectable = false;
    // Has to happen before the index is built, because storing the commands here can give their
    // options new addresses. Position 0 is noCommand, which defaultSubCmd then names.
    o.subCmds = {std::move(noCommand), std::move(keystore)};
    o.defaultSubCmd = 0;
  }
  OptionTree tree{std::move(root), std::vector<const OptInfo*>(kRavoOptionCount)};
  // Receives itself as an argument because a lambda cannot name itself. Descending into the
  // sub-commands fills slots 13 to 96; the root's own options fill 0 to 12.
  auto index = [&](const pendrasil::CmdInfo& cmd, auto& self) -> void {
    for (const auto& o : cmd.opts) {
      tree.byIndex[static_cast<size_t>(o.idx)] = &o;
      for (const auto& sub : o.subCmds) self(sub, self);
    }
  };
  index(tree.root, index);
  pendrasil::prepareLookups(tree.root);
  return tree;
}

const OptionTree& optionTree() {
  // Initialised once even when several threads make the first call, and never moved afterwards, so
  // references into the tree stay valid while the program runs.
  static const OptionTree tree = buildTree();
  return tree;
}

// The two directions treat a field of the other command differently: writing throws a ValueError,
// reading answers none. The command itself can be read from any record.
#define RAVO_OPTION(idx, optName, field, T, def, helpDefault, hidden, command, secret, help) \
  void field##FromText(RavoNodeConf& conf, std::string_view text) {                          \
    RAVO_BY_COMMAND(command, setFromJsonText<T>(conf.field, text);                           \
                    , setCommandFromJsonText(conf, text);                                    \
                    , requireCommand(conf, StartUpCommand::noCommand, #field);               \
                    setFromJsonText<T>(conf.field(), text);                                  \
                    , requireCommand(conf, StartUpCommand::generateRlnKeystore, #field);     \
                    setFromJsonText<T>(conf.field(), text);)                                 \
  }                                                                                          \
  Opt<std::string> field##Text(const RavoNodeConf& conf) {                                   \
    RAVO_BY_COMMAND(command, return some(shownText(conf.field, secret));                     \
                    , return some(toString(conf.cmd()));                                     \
                    , if (conf.cmd() != StartUpCommand::noCommand) return none();            \
                    return some(shownText(conf.field(), secret));                            \
                    , if (conf.cmd() != StartUpCommand::generateRlnKeystore) return none();  \
                    return some(shownText(conf.field(), secret));)                           \
  }
#include "tools/pendrasil/ravo_options.def"

// Keys are the record's field names, not the option names: "tcpPort" here, "tcp-port" on the
// command line.
constexpr std::array<ConfField, kRavoOptionCount> kConfFields = {{
#define RAVO_OPTION(idx, optName, field, ...) {#field, idx, &field##FromText},
#include "tools/pendrasil/ravo_options.def"
}};

constexpr std::array<Opt<std::string> (*)(const RavoNodeConf&), kRavoOptionCount> kFieldTexts = {{
#define RAVO_OPTION(idx, optName, field, ...) &field##Text,
#include "tools/pendrasil/ravo_options.def"
}};

}  // namespace

const pendrasil::CmdInfo& ravoNodeRootCmd() {
  return optionTree().root;
}

const pendrasil::OptInfo& ravoNodeOptInfo(int idx) {
  RAVO_ASSERT(idx >= 0 && idx < kRavoOptionCount, "option index outside the table");
  return *optionTree().byIndex[static_cast<size_t>(idx)];
}

std::span<const pendrasil::OptRow> ravoNodeOptRows() {
  return kRows;
}

std::span<const FieldSetter> ravoNodeFieldSetters() {
  return kSetters;
}

std::span<const ConfField> ravoNodeConfFields() {
  return kConfFields;
}

const ConfField* findConfField(std::string_view field) {
  // A host's configuration names a few dozen fields, each looked up in a table
  // of a hundred: by name, in an index sorted once.
  static const std::vector<const ConfField*> byName = [] {
    std::vector<const ConfField*> v;
    v.reserve(kConfFields.size());
    for (const auto& f : kConfFields) v.push_back(&f);
    std::stable_sort(v.begin(), v.end(),
                     [](const ConfField* a, const ConfField* b) { return a->field < b->field; });
    return v;
  }();
  // Finds the first name not less than the key, so an unknown name lands on a neighbour or at the
  // end; the return has to tell both from a hit.
  auto it =
      std::lower_bound(byName.begin(), byName.end(), field,
                       [](const ConfField* f, std::string_view name) { return f->field < name; });
  return it != byName.end() && (*it)->field == field ? *it : nullptr;
}

// An absent optional gives the text "none", while a field of the other command gives an Opt
// without a text.
Opt<std::string> fieldText(const RavoNodeConf& conf, int idx) {
  RAVO_ASSERT(idx >= 0 && idx < kRavoOptionCount, "option index outside the table");
  return kFieldTexts[static_cast<size_t>(idx)](conf);
}

}  // namespace ravo
