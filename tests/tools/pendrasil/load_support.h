// Runs the node's option loader over a command line and an environment of the
// test's own, catching the end that help, version and failures ask for.
#pragma once

#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tools/pendrasil/loader.h"

namespace ravo::testing {

struct LoadEnd {
  int status;
  std::string failure;
};

struct NodeLoad {
  RavoNodeConf conf;
  std::optional<LoadEnd> end;  // set when the load ended early
  std::string out, err;
};

inline NodeLoad loadNode(std::vector<std::string> words,
                         std::map<std::string, std::string> env = {},
                         const std::string& prefix = "app", std::string version = "") {
  NodeLoad load;
  std::ostringstream out, err;
  pendrasil::LoaderIo io;
  io.getEnv = [&env](const std::string& k) -> std::optional<std::string> {
    auto it = env.find(k);
    return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  io.out = &out;
  io.err = &err;
  io.exit = [](int status, const std::string& failure) { throw LoadEnd{status, failure}; };
  io.appInvocation = prefix;
  pendrasil::LoadSettings settings;
  settings.cmdLine = std::move(words);
  settings.version = std::move(version);
  settings.envVarsPrefix = prefix;
  SecondarySources sources;
  try {
    load.conf = loadImpl(settings, io, sources);
  } catch (const LoadEnd& e) {
    load.end = e;
  }
  load.out = out.str();
  load.err = err.str();
  return load;
}

// The text of a field by its JSON key.
inline std::string textOfField(const RavoNodeConf& conf, std::string_view field) {
  const ConfField* f = findConfField(field);
  if (f == nullptr) return "<no such field>";
  auto text = fieldText(conf, f->idx);
  return text.isOk() ? text.value() : "<not accessible>";
}

}  // namespace ravo::testing
