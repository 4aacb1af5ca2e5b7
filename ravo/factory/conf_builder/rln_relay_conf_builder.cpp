/*
 * Validates the RLN relay settings one after another, then copies them into the finished
 * configuration. The first problem ends the build, so several mistakes come to light one build at
 * a time. The copying at the end reads options with `value()` and relies on the checks before it
 * having passed.
 */
#include "ravo/factory/conf_builder/rln_relay_conf_builder.h"

#include "discovery/eth/common/addresses.h"
#include "foundation/errors.h"

namespace ravo {

Result<Opt<RlnRelayConf>, std::string> RlnRelayConfBuilder::build() const {
  using R = Result<Opt<RlnRelayConf>, std::string>;
  auto fail = [](const char* text) -> R { return err(std::string(text)); };
  if (!enabled.get(false)) return ok(Opt<RlnRelayConf>());
  if (chainId.isErr()) return fail("RLN Relay Chain Id is not specified");
  Opt<RlnRelayCreds> creds;
  // The pair is handed on when both halves are set; with neither, `creds` stays empty and the
  // build goes on.
  if (credPath.isOk() && credPassword.isOk())
    creds = some(RlnRelayCreds{credPath.value(), credPassword.value()});
  else if (credPath.isOk())
    return fail("RLN Relay Credential Password is not specified but path is");
  else if (credPassword.isOk())
    return fail("RLN Relay Credential Path is not specified but password is");
  if (dynamic.isErr()) return fail("rlnRelay.dynamic is not specified");
  // An unset list and an empty one fail alike, so the later `value()` is sure to find a list.
  if (ethClientUrls.get({}).empty()) return fail("rlnRelay.ethClientUrls is not specified");
  if (ethContractAddress.get("").empty())
    return fail("rlnRelay.ethContractAddress is not specified");
  // Checked now: the group manager parses it only once an endpoint answered,
  // so a node whose endpoint is down would never say that the address is bad.
  try {
    (void)EthAddress::fromHex(ethContractAddress.value());
  } catch (const CatchableError& e) {
    return err("rlnRelay.ethContractAddress is not \"0x\" and 40 hexadecimal digits: " +
               e.msg());
  }
  if (epochSizeSec.isErr()) return fail("rlnRelay.epochSizeSec is not specified");
  if (userMessageLimit.isErr()) return fail("rlnRelay.userMessageLimit is not specified");
  RlnRelayConf conf;
  conf.dynamic = dynamic.value();
  conf.credIndex = credIndex;
  conf.ethContractAddress = ethContractAddress.value();
  conf.ethClientUrls = ethClientUrls.value();
  conf.chainId = chainId.value();
  conf.creds = std::move(creds);
  conf.epochSizeSec = epochSizeSec.value();
  conf.userMessageLimit = userMessageLimit.value();
  return ok(some(std::move(conf)));
}

}  // namespace ravo
