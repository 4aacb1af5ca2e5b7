// The option loader: fills an option record from a command line, the
// environment, optional secondary sources and the defaults of its option
// table, and answers "help", "version" and shell completion on the way.
//
// The loader is generic over the record: a record type's table supplies its
// descriptions (pendrasil/descriptions.h) and implements `LoadTarget`, whose
// `set` runs the option's setter. For each option that got no value on the
// command line it tries, in order, the environment variable
// `constructEnvKey(envVarsPrefix, name)`, the option's secondary-source setter
// and the option's default.
//
// What the loader touches of the process comes in through `LoaderIo`: the
// environment lookup, standard output and error, the terminal width and the
// end of the process. The loader never ends its process itself: after help,
// version output or a reported failure it calls `exit`, which the
// command-line tool makes exit(3); the library gives no hook and no streams,
// so nothing is written and the call fails with `ConfigurationError`
// carrying the failure text. Tests pass an environment of their own and never
// touch the real one.
//
// Each call owns all of its state; the loader runs on the calling thread and
// keeps nothing between calls.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/errors.h"
#include "foundation/results.h"
#include "pendrasil/descriptions.h"
#include "pendrasil/shell_completion.h"

namespace ravo::pendrasil {

// The loader's recoverable error; its message is the failure text.
RAVO_ERROR_CLASS(ConfigurationError, CatchableError);

// Ends the load after help or version output (status 0) or a reported failure
// (status 1, with the failure text). It should not return; when it does, the
// loader raises `ConfigurationError` with the failure text (empty after help
// or version).
using ExitHook = std::function<void(int status, const std::string& failure)>;

struct LoaderIo {
  EnvLookup getEnv;
  std::ostream* out = nullptr;  // help, version and completion output
  std::ostream* err = nullptr;  // failures and the help hint
  ExitHook exit;
  std::string appInvocation;  // the executable's file name, no directory or extension
  // The terminal's width when "COLUMNS" holds none; nothing when there is no
  // terminal (then 80).
  std::function<std::optional<int64_t>()> terminalWidth;

  // The running process: its environment, std::cout and std::cerr, exit(3)
  // after flushing, and the executable's name.
  static LoaderIo process();
  // A library inside a host process: the real environment, and nothing
  // written, nothing ended; failures come back as `ConfigurationError`.
  static LoaderIo library();
};

struct LoadSettings {
  std::vector<std::string> cmdLine;  // without the program name
  std::string version;               // answers --version when not empty
  std::string copyrightBanner;
  bool quitOnFailure = true;  // report failures through `exit`; else raise at once
  std::string envVarsPrefix;
  bool completion = false;  // answer a completion request of the environment
};

// What the loader asks of the record being filled.
class LoadTarget {
 public:
  virtual ~LoadTarget() = default;
  // Runs the setter of option `idx` with a value text, or with none to store
  // the default; raises `ValueError` with the parser's message.
  virtual void set(int idx, const Opt<std::string_view>& value) = 0;
  // The option's secondary-source setter: true when a source held a value.
  virtual bool setFromSecondarySources(int idx) = 0;
  // The secondary-sources procedure, when there is one (it may raise
  // `ConfigurationError`); false when there is none.
  virtual bool loadSecondarySources() = 0;
};

enum class LoadOutcome : uint8_t { loaded, completed };

// Loads into `target` (which the caller has reset). Returns `completed` when a
// completion request was answered instead, with nothing set.
LoadOutcome loadOptions(const CmdInfo& root, std::span<const OptRow> rows, LoadTarget& target,
                        const LoadSettings& settings, const LoaderIo& io);

// How a value appears in failure texts: "<redacted>" for a secret option, and
// the user information of URLs ("scheme://user:password@") masked (not the
// public key of an "enrtree://" node list).
std::string shownValue(std::string_view value, bool secret);
std::string redactUserInfo(std::string_view text);

// The file name of the running executable without directory and extension;
// empty when it cannot be determined. Read at the first call.
std::string executableName();

// "COLUMNS" when it holds a positive number; else the terminal's width; else 80.
int64_t terminalWidth(const LoaderIo& io);

}  // namespace ravo::pendrasil
