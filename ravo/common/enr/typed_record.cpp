#include "ravo/common/enr/typed_record.h"

namespace ravo {

Result<RecordId, std::string> toRecordId(std::string_view scheme) {
  if (scheme == "v4") return ok(RecordId::V4);
  return err(std::string("unknown identity scheme"));
}

Result<TypedRecord, std::string> toTyped(const Record& record) {
  auto id = record.tryGet<std::string>("id");
  if (!id) return err(std::string("missing id scheme field"));
  auto scheme = toRecordId(*id);
  if (scheme.isErr()) return err(std::move(scheme.error()));
  return ok(TypedRecord{record});
}

}  // namespace ravo
