// The option parsers take text from command lines, environment variables and
// the host's JSON configuration: whatever the text, every value parser, the
// JSON-array list parsers, the JSON-key setters, the command-line tokenizer,
// the completion lexer and the loader must end with a value or a
// `ValueError` (the loader: `ConfigurationError`), never a crash, a hang or
// another error. The first byte picks what gets the rest.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "pendrasil/cli_parser.h"
#include "pendrasil/shell_completion.h"
#include "tools/pendrasil/loader.h"

using namespace ravo;

namespace {

template <class F>
void refusedOnlyByValueError(F&& f) {
  try {
    f();
  } catch (const ValueError&) {
  }
}

void valueParsers(std::string_view text) {
  using namespace pendrasil;
  refusedOnlyByValueError([&] { (void)parseBool(text); });
  refusedOnlyByValueError([&] { (void)parseInt64(text); });
  refusedOnlyByValueError([&] { (void)parseUInt64(text); });
  refusedOnlyByValueError([&] { (void)OptionType<uint16_t>::parse(text); });
  refusedOnlyByValueError([&] { (void)OptionType<uint32_t>::parse(text); });
  refusedOnlyByValueError([&] { (void)OptionType<LogLevel>::parse(text); });
  refusedOnlyByValueError([&] { (void)parseEnum<LogLevel>(text); });
  refusedOnlyByValueError([&] { (void)parsePort(text); });
  refusedOnlyByValueError([&] { (void)OptionType<IpAddress>::parse(text); });
  refusedOnlyByValueError([&] { (void)parseEthRpcUrl(text); });
  refusedOnlyByValueError([&] { (void)parseProtectedShard(text); });
  refusedOnlyByValueError([&] { (void)parseNodeKey(text); });
  refusedOnlyByValueError([&] { (void)parseMixNodePubInfo(text); });
  (void)isNumber(text);
  (void)decodeHexPrefix(text);
}

void jsonLists(std::string_view text) {
  using namespace pendrasil;
  refusedOnlyByValueError([&] { (void)parseJsonList<std::string>(text); });
  refusedOnlyByValueError([&] { (void)parseJsonList<uint16_t>(text); });
  refusedOnlyByValueError([&] { (void)parseJsonList<IpAddress>(text); });
  refusedOnlyByValueError([&] { (void)parseJsonList<EthRpcUrl>(text); });
  refusedOnlyByValueError([&] { (void)parseJsonList<ProtectedShard>(text); });
  refusedOnlyByValueError([&] { (void)parseJsonList<MixNodePubInfo>(text); });
}

// Every JSON key but the input file (no file-system probing).
void jsonKeys(std::string_view text) {
  RavoNodeConf conf;
  for (const auto& f : ravoNodeConfFields())
    if (f.field != "configFile") refusedOnlyByValueError([&] { f.setFromText(conf, text); });
}

std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out(1);
  for (char c : text) {
    if (c == '\n')
      out.emplace_back();
    else
      out.back() += c;
  }
  return out;
}

void tokenizer(std::string_view text) {
  auto cmds = words(text);
  size_t budget = 2 * text.size() + cmds.size() + 4;  // each token consumes something
  pendrasil::OptParser p = pendrasil::initOptParser(cmds, {}, {}, true);
  for (p.next(); p.kind != pendrasil::CmdLineKind::cmdEnd; p.next())
    if (budget-- == 0) std::abort();
  pendrasil::ShellLexer lexer(text, pendrasil::kCompletionWordBreaks, true);
  size_t lexBudget = text.size() + 2;
  while (lexer.getTok())
    if (lexBudget-- == 0) std::abort();
}

void loader(std::string_view text) {
  pendrasil::LoaderIo io;  // no environment, nothing written, failures raised
  pendrasil::LoadSettings settings;
  settings.cmdLine = words(text);
  settings.version = "v0";
  SecondarySources sources;
  try {
    (void)loadImpl(settings, io, sources);
  } catch (const pendrasil::ConfigurationError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 5) {
    case 0:
      valueParsers(text);
      break;
    case 1:
      jsonLists(text);
      break;
    case 2:
      jsonKeys(text);
      break;
    case 3:
      tokenizer(text);
      break;
    case 4:
      loader(text);
      break;
  }
  return 0;
}
