// Parsed hostile heads into the server side of the upgrade. The first byte
// picks the server's protocols, its extension factories and its hooks (one
// refuses heads that carry "X-Refuse", one echoes "X-Echo" into the answer);
// then comes the head, and after a NUL what the peer sends once upgraded. The upgrade ends with a session whose 101 answer is a whole,
// well-formed head and which then receives as any session does, or with an
// error of the library and at most a bare error response; never a crash.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/blanks.h"
#include "fuzz/ws_fuzz_support.h"
#include "httputils/request_parser.h"
#include "websocket/deflate.h"
#include "websocket/handshake.h"

using namespace ravo;

namespace {

// Every line ends in CR LF, and nothing follows the empty line.
void checkHead(std::string_view head) {
  const size_t end = head.find("\r\n\r\n");
  fuzz::check(end != std::string_view::npos && end + 4 == head.size());
  for (size_t i = 0; i < head.size(); ++i) {
    fuzz::check(head[i] != '\0');
    if (head[i] == '\n') fuzz::check(i > 0 && head[i - 1] == '\r');
    if (head[i] == '\r') fuzz::check(i + 1 < head.size() && head[i + 1] == '\n');
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  // The head is the input up to its first NUL, each line ended with CR LF
  // and the empty line added, so that the fuzzer spends its time on what the
  // lines hold; what follows the NUL comes after the upgrade.
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t cut = std::min(input.find('\0'), input.size());
  std::vector<uint8_t> head;
  for (char ch : input.substr(0, cut)) {
    if (ch == '\n' && (head.empty() || head.back() != '\r')) head.push_back('\r');
    head.push_back(static_cast<uint8_t>(ch));
  }
  for (char ch : std::string_view("\r\n\r\n")) head.push_back(static_cast<uint8_t>(ch));
  if (head.size() > static_cast<size_t>(MaxHttpHeadersSize)) return 0;
  const HttpRequestHeader parsed = parseRequest(head);
  // The HTTP server answers these itself and never upgrades them.
  if (parsed.status == HttpStatus::Failure) return 0;

  const std::string_view after = input.substr(std::min(cut + 1, input.size()));
  auto stream = fuzz::inputStream(reinterpret_cast<const uint8_t*>(after.data()), after.size());
  auto request = makeRequest(parsed, head, stream);

  auto ws = makeRc<WSServer>();
  ws->frameSize = 4096;
  if (mode & 1) ws->protocols = {"chat", "superchat", ""};
  if (mode & 2) ws->factories.push_back(deflateFactory(0, 1 << 16));
  std::vector<Hook> hooks;
  if (mode & 4) {
    Hook h;
    h.verify = [](const HttpTable& headers) -> Future<Result<void, std::string>, Raises<>> {
      if (headers.contains("X-Refuse")) co_return err(std::string("refused"));
      co_return ok();
    };
    h.append = [echo = request->headers.getString("X-Echo")](HttpTable& out) -> Result<void, std::string> {
      if (!echo.empty()) out.add("X-Echo", echo);
      return ok();
    };
    hooks.push_back(std::move(h));
  }

  auto upgrade = handleRequest(ws, request, WebSocketVersion, hooks);
  pollFor(upgrade);
  const std::string& written = fuzz::writtenTo(stream);
  if (upgrade.failed()) {
    try {
      std::rethrow_exception(upgrade.error());
    } catch (const CatchableError&) {
    }
    // A refusal answers with nothing or with a bare error response: a status
    // line, no header fields, and the status text again as the body.
    if (!written.empty()) {
      fuzz::check(written.rfind("HTTP/1.1 4", 0) == 0);
      const size_t end = written.find("\r\n\r\n");
      fuzz::check(end != std::string::npos);
      checkHead(std::string_view(written).substr(0, end + 4));
      const std::string_view status = std::string_view(written).substr(9, end - 9);
      fuzz::check(std::string_view(written).substr(end + 4) == status);
    }
    waitFor(closeWait(stream));
    return 0;
  }

  fuzz::check(written.rfind("HTTP/1.1 101 Switching Protocols\r\n", 0) == 0);
  checkHead(written);
  const std::string accept = acceptValue(stripBlanks(request->headers.getString("Sec-WebSocket-Key")));
  fuzz::check(written.find("\r\n" + normalizeHeaderName("Sec-WebSocket-Accept") + ": " + accept +
                           "\r\n") != std::string::npos);

  WSSessionRef session = upgrade.value();
  fuzz::check(session->readyState == ReadyState::Open);
  for (int i = 0; i < 100 && session->readyState == ReadyState::Open; ++i) {
    auto msg = session->recvMsg(1 << 14);
    pollFor(msg);
    if (msg.failed()) {
      fuzz::check(session->readyState == ReadyState::Closed);
      break;
    }
    fuzz::check(msg.value().size() <= (1 << 14));
  }
  waitFor(session->close());
  waitFor(closeWait(stream));
  fuzz::check(session->readyState == ReadyState::Closed);
  return 0;
}
