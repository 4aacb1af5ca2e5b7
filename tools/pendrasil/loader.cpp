#include "tools/pendrasil/loader.h"

#include "foundation/quillspire/log.h"

namespace ravo {

RAVO_LOG_TOPICS("cli");

namespace {

class ConfTarget final : public pendrasil::LoadTarget {
 public:
  ConfTarget(RavoNodeConf& conf, SecondarySources& sources, const SecondarySourcesProc& proc)
      : conf_(conf), sources_(sources), proc_(proc) {}

  void set(int idx, const Opt<std::string_view>& value) override {
    ravoNodeFieldSetters()[static_cast<size_t>(idx)](conf_, value);
  }
  bool setFromSecondarySources(int idx) override {
    // The setters read only the records: without any, each answers false, and
    // the defaults load of every node skips 97 calls.
    if (sources_.data.empty()) return false;
    return sources_.setters[static_cast<size_t>(idx)](conf_, sources_);
  }
  bool loadSecondarySources() override {
    if (!proc_) return false;
    proc_(conf_, sources_);
    return true;
  }

 private:
  RavoNodeConf& conf_;
  SecondarySources& sources_;
  const SecondarySourcesProc& proc_;
};

}  // namespace

RavoNodeConf loadImpl(const pendrasil::LoadSettings& settings, const pendrasil::LoaderIo& io,
                      SecondarySources& sources, const SecondarySourcesProc& proc,
                      pendrasil::LoadOutcome* outcome) {
  RavoNodeConf conf;
  ConfTarget target(conf, sources, proc);
  auto result = pendrasil::loadOptions(ravoNodeRootCmd(), ravoNodeOptRows(), target, settings, io);
  if (outcome != nullptr) *outcome = result;
  // A completion request sets nothing: `conf` is still the fresh record.
  // Without a sources procedure nothing reads the file: say so rather than
  // let its settings be silently ignored.
  if (conf.configFile.isOk() && !proc)
    RAVO_WARN("No configuration file is read; its settings are ignored",
              (configFile, conf.configFile.value()));
  return conf;
}

Result<RavoNodeConf, std::string> defaultRavoNodeConf() {
  pendrasil::LoaderIo io = pendrasil::LoaderIo::library();
  pendrasil::LoadSettings settings;
  settings.quitOnFailure = true;
  settings.envVarsPrefix = io.appInvocation;
  SecondarySources sources;
  try {
    return ok(loadImpl(settings, io, sources));
  } catch (const CatchableError& e) {
    return err("exception in defaultRavoNodeConf: " + e.msg());
  }
}

}  // namespace ravo
