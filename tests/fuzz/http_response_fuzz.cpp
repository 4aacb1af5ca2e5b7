// Hostile response bytes through the HTTP client's reading side: the head
// parser must stay inside the buffer and give consistent pieces, the header
// readers must never fail loudly, and a response read from a pipe (head, then
// the body through the client's own body readers) must end in a value or an
// HTTP error, never a crash or a hang, with every object closed again.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "dravent/apps/http/httpclient.h"
#include "dravent/dravent.h"
#include "fuzz/http_fuzz_support.h"
#include "httputils/response_parser.h"

using namespace ravo;
using ravo::fuzz::check;
using ravo::fuzz::checkPart;

namespace {

// The parser alone: every piece lies inside the head it reported.
bool parseHead(ByteView in) {
  HttpResponseHeader h = parseResponse(in);
  if (h.status != HttpStatus::Success) return false;
  check(h.length >= 1 && static_cast<size_t>(h.length) <= in.size());
  check(h.version != HttpVersion::HttpVersionError);
  check(h.code >= 0 && h.code <= 999);
  checkPart(h.rsn, h.length);
  (void)reason(h, in);
  for (const HttpHeader& hdr : h.hdrs) {
    checkPart(hdr.name, h.length);
    checkPart(hdr.value, h.length);
    std::string value = toString(in, hdr.value);
    ContentTypeData d = parseContentType(value);
    check((d.status == HttpStatus::Success) == getContentType(std::string_view(value)).isOk());
    check(d.status == HttpStatus::Success || (d.params.empty() && toString(d) == "<incomplete>"));
    (void)getTransferEncoding({value});
    (void)getContentEncoding({value});
  }
  return true;
}

// The client reading a response of these bytes from a pipe. It reads the head
// up to the first empty line, which ends every head the parser accepts.
void readResponse(ByteView in, bool parsed) {
  PipeEnds ends = createAsyncPipe();
  (void)setDescriptorBlocking(ends.write, true);
  check(::write(ends.write, in.data(), in.size()) == static_cast<ssize_t>(in.size()));
  ::close(ends.write);

  auto session = HttpSession::create();
  HttpAddress address;
  address.id = "fuzz:80";
  address.hostname = "fuzz";
  address.port = 80;
  auto conn = HttpClientConnection::create(*session, address, fromPipe(ends.read)).value();
  auto request = HttpClientRequest::create(session, address);
  request->connection = conn;
  conn->flags.incl(HttpClientConnectionFlag::Request);
  conn->state = HttpClientConnectionState::RequestBodySent;
  request->state = HttpReqRespState::Finished;

  auto head = getResponse(request);
  pollFor(head);
  if (head.completed()) {
    check(parsed);
    HttpClientResponseRef response = head.value();
    auto body = getBodyBytes(response);
    pollFor(body);
    check(body.completed() || body.failed());
    if (body.completed() && response->bodyFlag == HttpClientBodyFlag::Sized)
      check(body.value().size() == response->contentLength);
    pollFor(closeWait(response));
  } else {
    check(head.failed());
    auto e = head.error();
    try {
      std::rethrow_exception(e);
    } catch (const HttpError&) {
    }
  }
  pollFor(closeWait(request));
  pollFor(closeWait(session));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A pipe holds 64 KiB without a reader; nothing longer is needed here.
  if (size > 60000) return 0;
  ByteView in(data, size);
  readResponse(in, parseHead(in));
  return 0;
}
