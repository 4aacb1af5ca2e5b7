/*
 * Walks one JSON object for a caller that names its members, recording each in a bit set that
 * serves both to refuse repeats and to report what was present.
 */
#include "ravo/ravo_api/rest/member_reader.h"

#include <string>

#include "foundation/quillspire/log.h"

namespace ravo {

uint64_t readStrictMembers(JsonReader& r, std::string_view typeName,
                           std::span<const std::string_view> names,
                           const std::function<void(size_t)>& readMember) {
  if (r.tokKind() != JsonValueKind::Object) r.raiseUnexpectedValue("'{' expected");
  uint64_t seen = 0;
  std::string name;
  r.walkObject([&] {
    name.clear();
    r.scanString(name, r.conf.stringLengthLimit);
    if (r.isErr()) return;
    r.scanColon();
    if (r.isErr()) return;
    size_t i = 0;
    while (i < names.size() && names[i] != name) ++i;
    if (i == names.size()) {
      RAVO_DEBUG("JSON field not recognized by the current version of velnar. Consider upgrading",
                 (fieldName, name), (typeName, typeName));
      r.raiseUnexpectedField(name, typeName);
    }
    // One bit per name, so `names` may hold at most 64 entries; a larger shift of a 64-bit value
    // is undefined.
    if (seen & (uint64_t{1} << i))
      r.raiseUnexpectedField("Multiple `" + name + "` fields found", typeName);
    seen |= uint64_t{1} << i;
    readMember(i);
  });
  // The early returns above only leave the walk's callback. The error they saw is raised here, so
  // no partial set is returned for it.
  if (r.isErr()) r.raiseUnexpectedValue(errorText(r.err));
  return seen;
}

bool isBlankText(std::string_view text) {
  return text.find_first_not_of("\t\n\v\f\r ") == std::string_view::npos;
}

}  // namespace ravo
