// ravo_options: the node's option loader as a command-line program. It loads
// the option record from its arguments, the environment (RAVO_OPTIONS_<OPTION>)
// and the defaults, and prints the record as "field = value" lines, secrets
// redacted. --help, --version, failures and bash completion (COMP_LINE and
// COMP_POINT) behave as a command-line program's: they write to standard
// output or error and exit with status 0 or 1.
//
// The tests run completion, help and failures through it with an environment
// of their own.
#include <iostream>

#include "ravo_version.h"
#include "tools/pendrasil/loader.h"

int main(int argc, char** argv) {
  using namespace ravo;
  pendrasil::LoaderIo io = pendrasil::LoaderIo::process();
  pendrasil::LoadSettings settings;
  settings.cmdLine.assign(argv + (argc > 0 ? 1 : 0), argv + argc);
  settings.version = std::string(ravoGitVersion);
  settings.quitOnFailure = true;
  settings.envVarsPrefix = io.appInvocation;
  settings.completion = true;
  SecondarySources sources;
  pendrasil::LoadOutcome outcome = pendrasil::LoadOutcome::loaded;
  RavoNodeConf conf = loadImpl(settings, io, sources, nullptr, &outcome);
  if (outcome == pendrasil::LoadOutcome::completed) return 0;
  for (int i = 0; i < kRavoOptionCount; ++i)
    if (auto text = fieldText(conf, i); text.isOk())
      std::cout << ravoNodeConfFields()[static_cast<size_t>(i)].field << " = " << text.value()
                << '\n';
  return 0;
}
