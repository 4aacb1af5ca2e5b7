/*
 * Turns header text into extension objects in two steps. `parseExt` drives a lexer that stays one
 * token ahead and collects names with their parameters; `selectExt` runs it over every offer, then
 * asks the matching factory to build each extension. Since parsing is finished before the first
 * factory is called, a syntax error leaves the caller's extension list untouched. A factory that
 * declines an offer only causes that offer to be skipped.
 */
#include "websocket/extensions.h"

#include "foundation/quillspire/log.h"
#include "httputils/httputils.h"

namespace ravo {

RAVO_LOG_TOPICS("websock ws-server");

namespace {

enum class TokenKind : uint8_t { Error, Semicolon, Comma, Equal, Token, Quoted, End };

bool nameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         c == '\'' || c == '-' || c == '.' || c == '_';
}

// The double quote (0x22) and the backslash (0x5C) are left out because `quoted` gives them their
// own meaning; control characters other than tab, and bytes from 0x7F up, make the string an
// error.
bool quotedChar(char c) {
  const auto b = static_cast<uint8_t>(c);
  return b == '\t' || b == ' ' || b == 0x21 || (b >= 0x23 && b <= 0x5B) || (b >= 0x5D && b <= 0x7E);
}

// `kind` and `text` describe the token read last. The next call overwrites both, so a caller
// copies `text` before it moves on.
struct Lexer {
  std::string_view value;
  size_t pos = 0;
  std::string text;
  TokenKind kind = TokenKind::End;

  TokenKind next() {
    while (pos < value.size() && (value[pos] == ' ' || value[pos] == '\t')) ++pos;
    text.clear();
    if (pos >= value.size()) return kind = TokenKind::End;
    const char c = value[pos];
    if (c == '"') {
      ++pos;
      return kind = quoted();
    }
    if (nameChar(c)) {
      while (pos < value.size() && nameChar(value[pos])) text += value[pos++];
      return kind = TokenKind::Token;
    }
    if (c == ';' || c == ',' || c == '=') {
      ++pos;
      return kind = c == ';' ? TokenKind::Semicolon : c == ',' ? TokenKind::Comma : TokenKind::Equal;
    }
    // `pos` stays on the offending character, so another call would report the same error again.
    return kind = TokenKind::Error;
  }

  // Entered with `pos` just past the opening quote. Reaching the end of the value before a closing
  // quote is an error; "a\"b" in quotes yields the four characters' meaning a"b, without the
  // backslash.
  TokenKind quoted() {
    while (pos < value.size()) {
      const char c = value[pos];
      if (c == '\\') {
        if (++pos >= value.size()) return TokenKind::Error;
        text += value[pos++];
      } else if (c == '"') {
        ++pos;
        return TokenKind::Quoted;
      } else if (quotedChar(c)) {
        text += c;
        ++pos;
      } else {
        return TokenKind::Error;
      }
    }
    return TokenKind::Error;
  }
};

}  // namespace

// An empty value is valid and adds nothing. For "A; x=1, b" the list gains "a" with x set to "1",
// then "b" without parameters.
bool parseExt(std::string_view value, std::vector<AppExt>& list) {
  Lexer lex;
  lex.value = value;
  lex.next();
  for (;;) {
    if (lex.kind == TokenKind::End) return true;
    if (lex.kind != TokenKind::Token) return false;
    // Lowered here because `getFactory` and `contains` compare names exactly.
    AppExt ext{toLowerAscii(lex.text), {}};
    lex.next();
    while (lex.kind == TokenKind::Semicolon) {
      if (lex.next() != TokenKind::Token) return false;
      // The value starts empty, so x and x="" give the same parameter.
      ExtParam param{lex.text, ""};
      lex.next();
      if (lex.kind == TokenKind::Equal) {
        lex.next();
        if (lex.kind != TokenKind::Token && lex.kind != TokenKind::Quoted) return false;
        param.value = lex.text;
        lex.next();
      }
      ext.params.push_back(std::move(param));
      // A parameter must be followed by a separator or the end, which refuses "a; x y".
      if (lex.kind != TokenKind::Semicolon && lex.kind != TokenKind::Comma &&
          lex.kind != TokenKind::End)
        return false;
    }
    list.push_back(std::move(ext));
    if (lex.kind == TokenKind::End) return true;
    // A comma promises another extension, so a trailing one is a syntax error.
    if (lex.kind == TokenKind::Comma && lex.next() != TokenKind::Token) return false;
  }
}

// The result points into `factories` and is valid while that vector is unchanged. With duplicate
// names the first entry wins.
const ExtFactoryProc* getFactory(const std::vector<ExtFactory>& factories, std::string_view name) {
  for (const auto& f : factories)
    if (f.name == name) return &f.factory;
  return nullptr;
}

bool contains(const std::vector<ExtRef>& extensions, std::string_view name) {
  for (const auto& e : extensions)
    if (e->name == name) return true;
  return false;
}

WebSocketError toException(const std::string& message) {
  return WebSocketError(message);
}

std::string selectExt(bool isServer, std::vector<ExtRef>& extensions,
                      const std::vector<ExtFactory>& factories,
                      const std::vector<std::string>& offers) {
  std::vector<AppExt> list;
  for (const auto& offer : offers)
    if (!parseExt(offer, list)) throw WSExtError("extension syntax error: " + offer);
  std::string response;
  for (const auto& offer : list) {
    // The list grows within this loop, so a repeated name acts as a fallback that counts only if
    // the earlier offer was declined. A server given "permessage-deflate;
    // server_max_window_bits=8, permessage-deflate" declines the first and takes the second.
    if (contains(extensions, offer.name)) {
      RAVO_TRACE("extension fallback not accepted", (ext, offer.name));
      continue;
    }
    const ExtFactoryProc* factory = getFactory(factories, offer.name);
    if (!factory) {
      RAVO_TRACE("no extension factory", (ext, offer.name));
      continue;
    }
    auto made = (*factory)(isServer, offer.params);
    if (made.isErr()) {
      RAVO_TRACE("skip extension", (ext, offer.name), (msg, made.error()));
      continue;
    }
    ExtRef ext = made.value();
    if (!ext) raiseAssert("An extension factory reported success without an extension");
    if (!response.empty()) response += ", ";
    response += ext->toHttpOptions();
    RAVO_TRACE("extension accepted", (ext, ext->name));
    // Order matters: sending runs the extensions in this order, receiving in reverse.
    extensions.push_back(std::move(ext));
  }
  return response;
}

}  // namespace ravo
