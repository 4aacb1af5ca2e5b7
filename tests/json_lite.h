// A minimal JSON reader for the test-vector files (Wycheproof, RFC vectors):
// objects, arrays, strings with escapes, numbers, true/false/null. Test-only; it
// trusts its input and aborts the test on a parse error.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace ravo::testing {

struct Json {
  enum Kind { Null, Bool, Number, String, Array, Object } kind = Null;
  bool b = false;
  double num = 0;
  std::string str;
  std::vector<Json> arr;
  std::map<std::string, Json> obj;

  const Json& operator[](const std::string& key) const {
    static const Json null;
    auto it = obj.find(key);
    return it == obj.end() ? null : it->second;
  }
  const Json& operator[](size_t i) const { return arr.at(i); }
  bool has(const std::string& key) const { return obj.count(key) != 0; }
  size_t size() const { return kind == Array ? arr.size() : obj.size(); }
  auto begin() const { return arr.begin(); }
  auto end() const { return arr.end(); }
  long long integer() const { return static_cast<long long>(num); }

  static Json parse(const std::string& text) {
    size_t at = 0;
    Json j = value(text, at);
    return j;
  }

 private:
  static void ws(const std::string& t, size_t& at) {
    while (at < t.size() && (t[at] == ' ' || t[at] == '\n' || t[at] == '\r' || t[at] == '\t')) ++at;
  }
  static void put(std::string& out, unsigned cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  static std::string string(const std::string& t, size_t& at) {
    std::string out;
    ++at;  // opening quote
    while (t.at(at) != '"') {
      char c = t[at++];
      if (c != '\\') {
        out += c;
        continue;
      }
      char e = t.at(at++);
      switch (e) {
        case 'n':
          out += '\n';
          break;
        case 't':
          out += '\t';
          break;
        case 'r':
          out += '\r';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'u': {
          unsigned cp = std::stoul(t.substr(at, 4), nullptr, 16);
          at += 4;
          if (cp >= 0xD800 && cp < 0xDC00 && t.compare(at, 2, "\\u") == 0) {
            unsigned lo = std::stoul(t.substr(at + 2, 4), nullptr, 16);
            at += 6;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          put(out, cp);
          break;
        }
        default:
          out += e;
      }
    }
    ++at;
    return out;
  }
  static Json value(const std::string& t, size_t& at) {
    ws(t, at);
    Json j;
    char c = t.at(at);
    if (c == '{') {
      j.kind = Object;
      ++at;
      ws(t, at);
      if (t[at] == '}') return ++at, j;
      while (true) {
        ws(t, at);
        std::string key = string(t, at);
        ws(t, at);
        ++at;  // colon
        j.obj[key] = value(t, at);
        ws(t, at);
        if (t.at(at++) == '}') return j;
      }
    }
    if (c == '[') {
      j.kind = Array;
      ++at;
      ws(t, at);
      if (t[at] == ']') return ++at, j;
      while (true) {
        j.arr.push_back(value(t, at));
        ws(t, at);
        if (t.at(at++) == ']') return j;
      }
    }
    if (c == '"') {
      j.kind = String;
      j.str = string(t, at);
      return j;
    }
    if (t.compare(at, 4, "true") == 0) return at += 4, j.kind = Bool, j.b = true, j;
    if (t.compare(at, 5, "false") == 0) return at += 5, j.kind = Bool, j;
    if (t.compare(at, 4, "null") == 0) return at += 4, j;
    j.kind = Number;
    char* endp = nullptr;
    j.num = std::strtod(t.c_str() + at, &endp);
    if (endp == t.c_str() + at) ADD_FAILURE() << "bad JSON at offset " << at;
    at = static_cast<size_t>(endp - t.c_str());
    return j;
  }
};

}  // namespace ravo::testing
