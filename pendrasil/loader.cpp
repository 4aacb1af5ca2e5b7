/*
 * Runs one load as a `Load` object that lives for a single call. `run` answers a completion
 * request first, then walks the command line word by word, activating sub-commands and setting
 * options, and last fills what is still unset for each active command. Values from the command
 * line and the environment go through `apply`, which counts them per option index; a nonzero count
 * keeps later sources from overwriting a value. Failures, help and version output leave through
 * `fail` and `end`, which never return. The rest supplies the process's side: environment lookup,
 * terminal width, executable name and the masking of values in failure texts.
 */
#include "pendrasil/loader.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <utility>
#include <vector>

#include "foundation/quillspire/log.h"
#include "pendrasil/cli_parser.h"
#include "pendrasil/help.h"
#include "pendrasil/names.h"

namespace ravo::pendrasil {

RAVO_LOG_TOPICS("cli");

namespace {

std::optional<int64_t> fdColumns(int fd) {
  winsize ws{};
  // The call fails on a descriptor that is no terminal, and a terminal of unknown size reports 0
  // columns; both count as no answer.
  if (::ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return std::nullopt;
}

std::optional<int64_t> processTerminalWidth() {
  for (int fd : {0, 1, 2})
    if (auto w = fdColumns(fd)) return w;
  // The controlling terminal still answers when all three standard streams are redirected.
  int tty = ::open("/dev/tty", O_RDONLY | O_CLOEXEC);
  if (tty < 0) return std::nullopt;
  auto w = fdColumns(tty);
  ::close(tty);
  return w;
}

// One load: the state that lives for one call.
class Load {
 public:
  // The arguments are kept by reference and must outlive the object. Every option's `idx` has to
  // be below `rows.size()`, as it indexes both `rows_` and `counters_`.
  Load(const CmdInfo& root, std::span<const OptRow> rows, LoadTarget& target,
       const LoadSettings& settings, const LoaderIo& io)
      : root_(root),
        rows_(rows),
        target_(target),
        settings_(settings),
        io_(io),
        out_(io.out ? *io.out : discard_),
        err_(io.err ? *io.err : discard_),
        counters_(rows.size(), 0),
        active_{&root},
        nextArgIdx_(getNextArgIdx(root, -1)) {
    constructEnvKey(envKey_, settings.envVarsPrefix, "");
    envPrefixLength_ = envKey_.size();
  }

  LoadOutcome run() {
    if (settings_.completion && io_.getEnv) {
      std::vector<std::string> words = splitCompletionLine(io_.getEnv);
      // No words means that no completion was requested, and the load goes on as usual.
      if (!words.empty()) {
        runCompletion(words, root_, rows_, out_);
        out_.flush();
        return LoadOutcome::completed;
      }
    }
    OptParser parser = initOptParser(settings_.cmdLine, {}, {}, true);
    for (parser.next(); parser.kind != CmdLineKind::cmdEnd; parser.next()) {
      if (parser.kind == CmdLineKind::cmdLongOption || parser.kind == CmdLineKind::cmdShortOption)
        handleOption(parser.key, parser.val);
      else if (parser.kind == CmdLineKind::cmdArgument)
        handleArgument(parser.key);
    }
    // A nonzero count means the discriminator already has a value, which the default must not
    // replace. This comes before the missing options are processed, so that the default
    // sub-command's own options are filled too.
    if (const OptInfo* d = getSubCmdDiscriminator(*active_.back());
        d != nullptr && d->defaultSubCmd >= 0 && counters_[static_cast<size_t>(d->idx)] == 0)
      activate(*d, d->subCmds[static_cast<size_t>(d->defaultSubCmd)]);
    try {
      // Runs after the command line, so the target already holds the values given there. Errors
      // other than `ConfigurationError` pass through to the caller.
      target_.loadSecondarySources();
    } catch (const ConfigurationError& e) {
      fail("Failed to load secondary sources: '" + e.msg() + "'");
    }
    // The list of active commands does not change from here on.
    for (const CmdInfo* cmd : active_) processMissingOpts(*cmd);
    return LoadOutcome::loaded;
  }

 private:
  void handleOption(std::string_view key, std::string_view value) {
    // Checked before the lookup, so "help" wins over an option of that name. The screen is that of
    // the command reached so far: after a sub-command word it shows that sub-command, before it
    // the parent.
    helpOrVersion(key);
    const OptInfo* opt = findOpt(std::span<const CmdInfo* const>(active_), key);
    if (opt == nullptr) {
      const OptInfo* d = getSubCmdDiscriminator(*active_.back());
      if (d != nullptr && d->defaultSubCmd >= 0) {
        const CmdInfo& sub = d->subCmds[static_cast<size_t>(d->defaultSubCmd)];
        opt = findOpt(sub, key);
        // An option that only the default sub-command knows selects it. From then on bare words
        // are matched against that sub-command, no longer against its siblings.
        if (opt != nullptr) activate(*d, sub);
      }
    }
    if (opt == nullptr) fail("Unrecognized option '" + std::string(key) + "'");
    apply(*opt, value);
  }

  void handleArgument(std::string_view word) {
    const CmdInfo& current = *active_.back();
    if (const OptInfo* d = getSubCmdDiscriminator(current)) {
      // Only a command with sub-commands treats a bare "help" or "version" specially; elsewhere
      // the word is an ordinary positional value.
      helpOrVersion(word);
      if (const CmdInfo* sub = findCmd(d->subCmds, word)) {
        activate(*d, *sub);
        return;
      }
    }
    // A word that names no sub-command is taken as a positional value, if the command still has a
    // place for one.
    if (nextArgIdx_ < 0) fail(noMoreArgsError(current, io_.appInvocation));
    const OptInfo* arg = optionAt(current, nextArgIdx_);
    apply(*arg, word);
    // An option that takes several values keeps its place and receives all further positional
    // words. With a single-valued option followed by such a one, the words a, b, c give a to the
    // first, b and c to the second.
    if (!rows_[static_cast<size_t>(arg->idx)].acceptsMultipleValues)
      nextArgIdx_ = getNextArgIdx(current, nextArgIdx_);
  }

  // `idx` is a position in the whole setter table, not in `cmd.opts`, hence the search.
  static const OptInfo* optionAt(const CmdInfo& cmd, int idx) {
    for (const auto& o : cmd.opts)
      if (o.idx == idx) return &o;
    raiseAssert("positional index outside its command");
  }

  void helpOrVersion(std::string_view word) {
    if (eqIgnoreStyle(word, "help")) {
      HelpAppInfo info{io_.appInvocation, settings_.copyrightBanner};
      showHelp(out_, info, active_, terminalWidth(io_));
      out_.flush();
      end(0, "");
    }
    // Without a version text the word is left to the normal option lookup.
    if (!settings_.version.empty() && eqIgnoreStyle(word, "version")) {
      out_ << settings_.version << '\n' << ansi::reset;
      out_.flush();
      end(0, "");
    }
  }

  void activate(const OptInfo& discriminator, const CmdInfo& cmd) {
    // The setter receives the sub-command's description, or its name when there is none.
    apply(discriminator, cmd.desc.empty() ? cmd.name : cmd.desc);
    active_.push_back(&cmd);
    // Positional words now belong to the new command; those its parent did not get are left to
    // `processMissingOpts`.
    nextArgIdx_ = getNextArgIdx(cmd, -1);
  }

  void apply(const OptInfo& opt, std::string_view value) {
    try {
      target_.set(opt.idx, some(value));
    } catch (const CatchableError& e) {
      fail("Error while processing the " + std::string(ansi::blue) + opt.name + "=" +
           shownValue(value, rows_[static_cast<size_t>(opt.idx)].secret) +
           std::string(ansi::reset) + " parameter: " + e.msg());
    }
    // Reached only when the setter succeeded.
    ++counters_[static_cast<size_t>(opt.idx)];
  }

  void processMissingOpts(const CmdInfo& cmd) {
    for (const auto& opt : cmd.opts) {
      auto idx = static_cast<size_t>(opt.idx);
      // Already given on the command line, which takes precedence over every other source.
      if (counters_[idx] != 0) continue;
      if (opt.envName.empty()) {
        constructEnvKey(envKey_, settings_.envVarsPrefix, opt.name);
      } else {
        // The prefix's part, made once per load, and the option's ready form.
        envKey_.resize(envPrefixLength_);
        envKey_ += opt.envName;
      }
      // A variable that is set but empty still counts as a value and reaches the setter.
      if (auto value = io_.getEnv ? io_.getEnv(envKey_) : std::nullopt) {
        RAVO_INFO("Option taken from the environment", (variable, envKey_));
        apply(opt, *value);
        continue;
      }
      try {
        // Values from secondary sources and defaults are not counted; only `apply` counts.
        if (target_.setFromSecondarySources(opt.idx)) continue;
        if (opt.hasDefault) {
          target_.set(opt.idx, none());
          continue;
        }
      } catch (const ValueError& e) {
        fail("Option '" + opt.name + "' failed to parse: '" + e.msg() + "'");
      }
      // An option with a default never gets here, so the check concerns those without one; if
      // input is not required either, the target keeps what it held.
      if (rows_[idx].requiresInput)
        fail("The required option '" + opt.name + "' was not specified");
    }
  }

  [[noreturn]] void fail(const std::string& msg) {
    // Raises before anything is written or the exit hook is called.
    if (!settings_.quitOnFailure) throw ConfigurationError(msg);
    err_ << msg << ansi::reset << '\n';
    suggestCallingHelp(err_, io_.appInvocation);
    end(1, msg);
  }

  [[noreturn]] void end(int status, const std::string& failure) {
    // The hook may be unset or may return; the throw covers both. Help and version end here
    // whatever `quitOnFailure` says, with an empty text.
    if (io_.exit) io_.exit(status, failure);
    throw ConfigurationError(failure);
  }

  const CmdInfo& root_;
  std::span<const OptRow> rows_;
  LoadTarget& target_;
  const LoadSettings& settings_;
  const LoaderIo& io_;
  // Where output goes that nobody takes: a stream without a buffer drops
  // every write. One per load, as writing sets its state.
  std::ostream discard_{nullptr};
  std::ostream& out_;
  std::ostream& err_;
  std::vector<int64_t> counters_;
  // Root first, innermost last; never empty. The pointers lead into the caller's description tree.
  std::vector<const CmdInfo*> active_;
  // The `idx` of the option that takes the next positional word, negative when none is left.
  int nextArgIdx_;
  std::string envKey_;  // reused for every option's variable name
  size_t envPrefixLength_ = 0;
};

}  // namespace

LoadOutcome loadOptions(const CmdInfo& root, std::span<const OptRow> rows, LoadTarget& target,
                        const LoadSettings& settings, const LoaderIo& io) {
  return Load(root, rows, target, settings, io).run();
}

std::string redactUserInfo(std::string_view text) {
  std::string out;
  size_t i = 0;
  for (size_t scheme; (scheme = text.find("://", i)) != std::string_view::npos;) {
    size_t start = scheme + 3;
    // The "user" of a DNS node list URL is the list's public key, no secret.
    if (scheme >= 7 && text.substr(scheme - 7, 7) == "enrtree") {
      out.append(text.substr(i, start - i));
      i = start;
      continue;
    }
    // The authority part ends at the first of these characters, or with the text.
    size_t end = text.find_first_of("/?#\" \t\r\n", start);
    if (end == std::string_view::npos) end = text.size();
    // The last "@" before `end` closes the user information, so a password containing "@" is
    // masked whole: "u:p@q@host" becomes "<redacted>@host". The search can also hit an "@" ahead
    // of `start`, which the check below rules out.
    size_t at = text.rfind('@', end == 0 ? 0 : end - 1);
    out.append(text.substr(i, start - i));
    if (at != std::string_view::npos && at >= start && at < end) {
      out += "<redacted>";
      i = at;
    } else {
      i = start;
    }
  }
  out.append(text.substr(i));
  return out;
}

std::string shownValue(std::string_view value, bool secret) {
  return secret ? std::string("<redacted>") : redactUserInfo(value);
}

namespace {
std::string readExecutableName() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  // `readlink` writes no terminating zero, so the length comes from its result.
  std::string_view path(buf, static_cast<size_t>(n));
  // Without a slash `npos` + 1 wraps to 0 and the whole path is the name. Only the last extension
  // goes, "a.b.c" giving "a.b", and a leading dot is kept.
  std::string_view name = path.substr(path.rfind('/') + 1);
  if (size_t dot = name.rfind('.'); dot != std::string_view::npos && dot > 0)
    name = name.substr(0, dot);
  return std::string(name);
}
}  // namespace

std::string executableName() {
  // A process keeps its executable until it runs another, which starts it
  // anew: the link is read once, not at every node's defaults load.
  static const std::string name = readExecutableName();
  return name;
}

int64_t terminalWidth(const LoaderIo& io) {
  if (io.getEnv) {
    if (auto columns = io.getEnv("COLUMNS");
        columns && !columns->empty() && columns->size() < 10 &&
        columns->find_first_not_of("0123456789") == std::string::npos) {
      // At most nine digits and nothing else get here, so the conversion can neither fail nor
      // overflow. A 0 falls through to the terminal.
      int64_t w = std::stoll(*columns);
      if (w > 0) return w;
    }
  }
  if (io.terminalWidth)
    if (auto w = io.terminalWidth()) return *w;
  return 80;
}

namespace {

// The process's environment for one load. A load asks for every option's
// variable, all named after the executable, and a getenv per option scans the
// whole environment each time: the variables with that prefix are taken in one
// scan as the lookup is made, and other names still go to getenv.
EnvLookup processEnvironment(const std::string& appInvocation) {
  struct Prefixed {
    std::string prefix;
    std::vector<std::pair<std::string, std::string>> vars;  // in the environment's order
  };
  // Shared because copies of the returned function must use the same snapshot.
  auto env = std::make_shared<Prefixed>();
  constructEnvKey(env->prefix, appInvocation, "");
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    if (!text.starts_with(env->prefix)) continue;
    const size_t eq = text.find('=');
    if (eq == std::string_view::npos) continue;
    env->vars.emplace_back(text.substr(0, eq), text.substr(eq + 1));
  }
  return [env](const std::string& name) -> std::optional<std::string> {
    // Names outside the prefix see the environment as it is at the call; names with it see the
    // state when the lookup was made.
    if (!name.starts_with(env->prefix)) {
      const char* v = std::getenv(name.c_str());
      return v ? std::optional<std::string>(v) : std::nullopt;
    }
    // getenv answers the first of repeated names.
    for (const auto& [n, v] : env->vars)
      if (n == name) return v;
    return std::nullopt;
  };
}

}  // namespace

LoaderIo LoaderIo::process() {
  LoaderIo io;
  io.appInvocation = executableName();
  io.getEnv = processEnvironment(io.appInvocation);
  io.out = &std::cout;
  io.err = &std::cerr;
  io.exit = [](int status, const std::string&) {
    std::cout.flush();
    std::cerr.flush();
    // `std::exit` does not unwind the stack, so objects local to the running load are not
    // destroyed.
    std::exit(status);
  };
  io.terminalWidth = &processTerminalWidth;
  return io;
}

LoaderIo LoaderIo::library() {
  // Keeps the environment lookup and the executable's name. Without an exit hook `Load::end`
  // throws, and without streams the output goes to the load's discarding stream.
  LoaderIo io = process();
  io.out = nullptr;
  io.err = nullptr;
  io.exit = nullptr;
  io.terminalWidth = nullptr;
  return io;
}

}  // namespace ravo::pendrasil
