#include "ravo/ravo_api/rest/rest_serdes.h"

namespace ravo {

bool isJsonOrTextBody(const ContentBody& body) {
  return body.contentType == MediaType::init(JsonMediaType) ||
         body.contentType == MediaType::init(TextMediaType);
}

}  // namespace ravo
