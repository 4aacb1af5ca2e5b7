// The request head parser: its edge cases, agreement with Python's own
// request parser (http.server) on the heads both accept, the heads it must
// refuse, and the two accessors.
#include "httputils/request_parser.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace ravo {
namespace {

// The parser reports positions in these bytes, not copies, so a caller must keep the text at hand
// to turn a part back into characters.
std::span<const uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

using Headers = std::vector<std::pair<std::string, std::string>>;

// What the tests compare, copied into strings so that it outlives the parsed text. The positions
// inside head still refer to that text.
struct Parsed {
  HttpRequestHeader head;
  std::string target;
  Headers headers;
  // Runs parallel to headers, one entry for each field. It is needed because an absent value also
  // turns into "" there.
  std::vector<bool> valueAbsent;
};

// Does not look at the status, so a failed parse also shows what was read before the failure; a
// test that needs a good head has to check head.status itself.
Parsed parse(std::string_view text) {
  Parsed p;
  p.head = parseRequest(bytesOf(text));
  if (!p.head.url.absent()) p.target = toString(text, p.head.url);
  // Fields stay in the order of the text and repeated names stay apart: "A: 1" and "A: 2" give two
  // entries, not one joined value.
  for (const HttpHeader& h : p.head.hdrs) {
    p.headers.emplace_back(toString(text, h.name), toString(text, h.value));
    p.valueAbsent.push_back(h.value.absent());
  }
  return p;
}

bool accepted(std::string_view text) {
  return parseRequest(bytesOf(text)).status == HttpStatus::Success;
}

TEST(HttpRequestParser, EdgeCases) {
  const std::string chat = "GET /chat HTTP/1.1\r\nHost: example.com\r\n\r\n";
  struct Case {
    const char* name;
    // A std::string, not a char pointer, because one row holds a NUL. That row gives its length,
    // 16 + 6 + 4 = 26 bytes; without it the text would end at the NUL.
    std::string text;
    bool ok;
  } cases[] = {
      {"the plain head", chat, true},
      {"a lower-case method", "get /chat HTTP/1.1\r\nHost: x\r\n\r\n", false},
      {"two spaces after the method", "GET  /chat HTTP/1.1\r\n\r\n", false},
      {"a space after the version", "GET /chat HTTP/1.1 \r\n\r\n", false},
      {"lines ending in LF alone", "GET /chat HTTP/1.1\nHost: x\n\n", false},
      {"a TAB after the method", "GET\t/chat HTTP/1.1\r\n\r\n", true},
      {"HTTP/1.2", "GET /chat HTTP/1.2\r\n\r\n", false},
      {"HTTP/1.0", "GET /chat HTTP/1.0\r\n\r\n", true},
      {"HTTP/0.9", "GET /chat HTTP/0.9\r\n\r\n", true},
      {"a continuation line", "GET / HTTP/1.1\r\nA: b\r\n c\r\n\r\n", false},
      {"0xC3 in a value", "GET / HTTP/1.1\r\nA: caf\xc3\xa9\r\n\r\n", true},
      {"0xC3 in the target", "GET /caf\xc3\xa9 HTTP/1.1\r\n\r\n", false},
      {"0xC3 in a name", "GET / HTTP/1.1\r\nA\xc3: b\r\n\r\n", false},
      {"an unknown method", "FETCH / HTTP/1.1\r\n\r\n", false},
      {"no empty line", "GET / HTTP/1.1\r\nA: b\r\n", false},
      {"nothing", "", false},
      {"a name with a separator", "GET / HTTP/1.1\r\nA(b: c\r\n\r\n", false},
      {"an empty name", "GET / HTTP/1.1\r\n: c\r\n\r\n", false},
      {"a caret in the target", "GET /a^b HTTP/1.1\r\n\r\n", false},
      {"a quote in the target", "GET /a\"b HTTP/1.1\r\n\r\n", false},
      {"a NUL in a value", std::string("GET / HTTP/1.1\r\nA: b\0c\r\n\r\n", 26), true},
      {"a lone LF in a value", "GET / HTTP/1.1\r\nA: b\nc\r\n\r\n", false},
  };
  // Taken together, the rows say that methods are case-sensitive, that exactly one blank or TAB
  // ends the method, that lines end in CR LF, and that bytes above 0x7F may stand in a value but
  // not in a name or target.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(accepted(c.text), c.ok);
  }

  Parsed p = parse(chat);
  ASSERT_EQ(p.head.status, HttpStatus::Success);
  EXPECT_EQ(p.head.meth, HttpMethod::MethodGet);
  EXPECT_EQ(p.head.version, HttpVersion::HttpVersion11);
  EXPECT_EQ(p.target, "/chat");
  EXPECT_EQ(p.headers, (Headers{{"Host", "example.com"}}));
  // The length counts the whole head with its empty line: 20 + 19 + 2 = 41 bytes here.
  EXPECT_EQ(p.head.length, static_cast<int64_t>(chat.size()));
  EXPECT_EQ(p.head.state, 0);
}

TEST(HttpRequestParser, ValuesAndLength) {
  // A value keeps its trailing blanks but not the ones after the colon; a
  // field without a value has none; bytes after the empty line are the body's.
  const std::string text =
      "POST /x HTTP/1.1\r\nA:   two  \r\nEmpty:\r\nBlank:   \r\nB:\tv\r\n\r\nbody bytes";
  Parsed p = parse(text);
  ASSERT_EQ(p.head.status, HttpStatus::Success);
  EXPECT_EQ(p.headers, (Headers{{"A", "two  "}, {"Empty", ""}, {"Blank", ""}, {"B", "v"}}));
  // "Blank:" followed by spaces alone counts as having no value, just like "Empty:", because the
  // blanks after the colon are skipped before a value begins.
  EXPECT_EQ(p.valueAbsent, (std::vector<bool>{false, true, true, false}));
  // The 10 is the length of "body bytes". The length therefore tells a caller where the body
  // starts.
  EXPECT_EQ(p.head.length, static_cast<int64_t>(text.size() - 10));
  // The same head without a body must give the same length, so the bytes after the empty line have
  // no influence.
  EXPECT_EQ(parse(text.substr(0, text.size() - 10)).head.length, p.head.length);

  // A failed parse keeps what it had read.
  Parsed half = parse("PUT /y HTTP/1.1\r\nA: b\r\nC d\r\n\r\n");
  // "C d" has a blank where a name may only go on or end in a colon. The finished field A stays,
  // and C is not added, so a filled head proves nothing until its status has been checked.
  EXPECT_EQ(half.head.status, HttpStatus::Failure);
  EXPECT_EQ(half.head.meth, HttpMethod::MethodPut);
  EXPECT_EQ(half.target, "/y");
  EXPECT_EQ(half.headers, (Headers{{"A", "b"}}));
}

TEST(HttpRequestParser, EveryMethod) {
  struct Case {
    const char* token;
    HttpMethod method;
  } cases[] = {{"GET", HttpMethod::MethodGet},         {"POST", HttpMethod::MethodPost},
               {"HEAD", HttpMethod::MethodHead},       {"PUT", HttpMethod::MethodPut},
               {"DELETE", HttpMethod::MethodDelete},   {"TRACE", HttpMethod::MethodTrace},
               {"OPTIONS", HttpMethod::MethodOptions}, {"CONNECT", HttpMethod::MethodConnect},
               {"PATCH", HttpMethod::MethodPatch}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    std::string text = std::string(c.token) + " / HTTP/1.1\r\n\r\n";
    EXPECT_EQ(parse(text).head.meth, c.method);
    // One letter more, as in "GETS", must be refused: the whole token has to match, not just its
    // beginning.
    EXPECT_FALSE(accepted(std::string(c.token) + "S / HTTP/1.1\r\n\r\n"));
  }
}

TEST(HttpRequestParser, Accessors) {
  const std::string text =
      "POST / HTTP/1.1\r\ncontent-LENGTH: 7\r\nContent-Length: 9\r\nX-Empty:\r\n\r\n";
  // Passing true lets the head be read by itself, as the subscripts and the one-argument
  // contentLength below do. The heads parsed without it are read together with their buffer.
  HttpRequestHeader head = parseRequest(bytesOf(text), true);
  // Names match in any case, and of two fields with the same name the first wins: 7, not 9.
  EXPECT_EQ(head["content-length"], "7");
  EXPECT_EQ(head["CONTENT-LENGTH"], "7");
  // A field with no value and a name that is not there both give "", so the subscript cannot tell
  // whether a field was sent.
  EXPECT_EQ(head["x-empty"], "");
  EXPECT_EQ(head["content-lengt"], "");
  EXPECT_EQ(headerValue(head, bytesOf(text), "Content-Length"), "7");
  EXPECT_EQ(contentLength(head), 7);

  struct Case {
    const char* value;  // nullptr: no field
    // No field or a blank one counts as 0, and anything but digits between blanks as -1, so a
    // caller has to test for a negative length before using it as a size. The largest int64_t
    // still passes and one more is refused. The last row is 2 to the power 64, which would wrap
    // round to a harmless-looking 0 in 64-bit arithmetic.
    int64_t length;
  } cases[] = {
      {nullptr, 0},
      {"", 0},
      {"   ", 0},
      {" 42 ", 42},
      {"\t42\t", 42},
      {"4 2", -1},
      {"+1", -1},
      {"-1", -1},
      {"0x10", -1},
      {"007", 7},
      {"9223372036854775807", 9223372036854775807},
      {"9223372036854775808", -1},
      {"18446744073709551616", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(none)");
    std::string head2 = "GET / HTTP/1.1\r\n";
    // No blank is added after the colon, so each row tests exactly the blanks it holds.
    if (c.value) head2 += "Content-Length:" + std::string(c.value) + "\r\n";
    head2 += "\r\n";
    EXPECT_EQ(contentLength(parseRequest(bytesOf(head2)), bytesOf(head2)), c.length);
  }

  // The empty line is missing, so the parse fails although the Content-Length field itself is
  // complete. The result must be -1, neither the 3 that was read nor the 0 that stands for no
  // body.
  HttpRequestHeader failed = parseRequest(bytesOf("GET / HTTP/1.1\r\nContent-Length: 3\r\n"));
  EXPECT_EQ(contentLength(failed, bytesOf("GET / HTTP/1.1\r\nContent-Length: 3\r\n")), -1);
  EXPECT_EQ(failed["content-length"], "");
}

// ---- Python's http.server as an independent parse of the same bytes ----

// Reads one hex-encoded head per line; prints "refused", or "ok" and the
// method, target, version and every header name and value, each as "x" and
// its hex form.
const char* kPythonParser = R"PY(
import binascii, http.server, io, sys
class Head(http.server.BaseHTTPRequestHandler):
    def __init__(self, raw):
        self.rfile = io.BytesIO(raw)
        self.wfile = io.BytesIO()
        self.client_address = ('127.0.0.1', 0)
        self.raw_requestline = self.rfile.readline(65537)
        self.ok = self.parse_request()
    def send_error(self, code, message=None, explain=None):
        pass
    def log_message(self, *args):
        pass
def x(text):
    return 'x' + text.encode('latin-1').hex()
for line in sys.stdin:
    head = Head(binascii.unhexlify(line.strip()))
    if not head.ok:
        print('refused')
        continue
    out = ['ok', x(head.command), x(head.path), x(head.request_version)]
    for name, value in head.headers.items():
        out += [x(name), x(value)]
    print(' '.join(out), flush=True)
)PY";

std::string hexOf(std::string_view s) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  // Unsigned, because a plain char may be negative for bytes such as 0xC3, and the shift would
  // then give an index before the digits.
  for (unsigned char c : s) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Python's line for each head, in order.
std::vector<std::string> pythonParse(const std::vector<std::string>& heads) {
  // mkdtemp writes the final name over the X characters, so this must be a writable array and not
  // a pointer to a literal.
  char dir[] = "/tmp/ravo_reqparse_XXXXXX";
  if (mkdtemp(dir) == nullptr) return {};
  std::string base = dir;
  // The temporary stream closes at the end of this statement, which puts the script on disk before
  // python3 is started.
  std::ofstream(base + "/parse.py") << kPythonParser;
  {
    // The inner block closes the file before the command reads it; otherwise the last heads could
    // still sit in the stream's buffer.
    std::ofstream in(base + "/heads.txt");
    // Heads contain CR LF themselves, so only a form such as hex lets each one take a single line.
    for (const auto& h : heads) in << hexOf(h) << "\n";
  }
  // Error output joins the normal output, so a missing python3 or a traceback shows up as a wrong
  // number of lines or a line that does not match.
  std::string cmd = "python3 " + base + "/parse.py < " + base + "/heads.txt 2>&1";
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    pclose(p);
  }
  // The files go first because rmdir removes only an empty directory.
  std::remove((base + "/parse.py").c_str());
  std::remove((base + "/heads.txt").c_str());
  rmdir(dir);
  std::vector<std::string> lines;
  std::istringstream s(out);
  for (std::string line; std::getline(s, line);) lines.push_back(line);
  return lines;
}

// Our parse in Python's line form.
std::string ourLine(const std::string& text) {
  Parsed p = parse(text);
  if (p.head.status != HttpStatus::Success) return "refused";
  // For "GET / HTTP/1.1" the line starts "ok x474554 x2f x485454502f312e31". The leading x keeps
  // an empty value visible as a word of its own.
  std::string line = "ok x" + hexOf(toString(p.head.meth)) + " x" + hexOf(p.target) + " x" +
                     hexOf(toString(p.head.version));
  for (const auto& [name, value] : p.headers) line += " x" + hexOf(name) + " x" + hexOf(value);
  return line;
}

TEST(HttpRequestParser, AgreesWithPythonsParser) {
  struct Case {
    std::string text;
    // Python refuses HTTP/2.0 heads, which are ours to refuse later.
    bool pythonAccepts = true;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\n"},
      {"POST /submit?x=1&y=%20 HTTP/1.1\r\nContent-Length: 3\r\n\r\n"},
      {"HEAD /h HTTP/1.0\r\n\r\n"},
      {"PUT /p HTTP/1.1\r\nA: 1\r\nA: 2\r\n\r\n"},
      {"DELETE /d HTTP/0.9\r\n\r\n"},
      {"TRACE /t HTTP/1.1\r\n\r\n"},
      {"OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n"},
      {"PATCH /q HTTP/1.1\r\n\r\n"},
      {"GET /x HTTP/2.0\r\n\r\n", false},
      {"GET http://example.com:8080/a/b?c=d HTTP/1.1\r\n\r\n"},
      {"GET https://[::1]/p HTTP/1.1\r\n\r\n"},
      {"GET /a;b,c@d=e!$'()*+ HTTP/1.1\r\n\r\n"},
      {"GET\t/tab HTTP/1.1\r\nX-Tab:\tvalue\r\n\r\n"},
      {"GET / HTTP/1.1\r\nX-Empty:\r\nX-Blank: \r\n\r\n"},
      {"GET / HTTP/1.1\r\nX-High: caf\xc3\xa9 \xff\x80\r\n\r\n"},
      {"GET / HTTP/1.1\r\nX-Trail: v  \r\nx.y_z~!#$%&'*+-^`|: w\r\n\r\n"},
      {"GET / HTTP/1.1\r\nX-Odd: a\"<>\\{}\x01\x7f:\r\n\r\n"},
  };
  std::vector<std::string> heads;
  for (const Case& c : cases) heads.push_back(c.text);
  std::vector<std::string> python = pythonParse(heads);
  // Has to end the test on a mismatch, since the loop below indexes both lists with the same i.
  ASSERT_EQ(python.size(), heads.size()) << "python3 failed";
  for (size_t i = 0; i < heads.size(); ++i) {
    SCOPED_TRACE(heads[i]);
    std::string ours = ourLine(heads[i]);
    // Each head here must pass our parser; otherwise two refusals would count as agreement.
    ASSERT_NE(ours, "refused");
    if (cases[i].pythonAccepts)
      EXPECT_EQ(ours, python[i]);
    else
      EXPECT_EQ(python[i], "refused");
  }
}

}  // namespace
}  // namespace ravo
