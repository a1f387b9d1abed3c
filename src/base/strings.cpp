#include "base/strings.hpp"

#include <vector>

#include "base/utf8.hpp"

namespace quillmere {
namespace {

size_t runeAt(std::string_view s, size_t i, char32_t& cp) {
  return utf8::decodeRune(s, i, cp);
}

bool isUnicodeSpace(char32_t c) {
  return c == ' ' || (c >= '\t' && c <= '\r') || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    char32_t cp;
    size_t n = runeAt(s, start, cp);
    if (n == 0 || !isUnicodeSpace(cp)) break;
    start += n;
  }
  size_t end = s.size();
  while (end > start) {
    // walk back to the start of the last rune
    size_t b = end - 1;
    while (b > start && (static_cast<unsigned char>(s[b]) & 0xC0) == 0x80 && end - b < 4) --b;
    char32_t cp;
    size_t n = runeAt(s, b, cp);
    if (n == 0 || b + n != end || !isUnicodeSpace(cp)) break;
    end = b;
  }
  return s.substr(start, end - start);
}

std::string goQuote(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  auto appendHex = [&](std::string& out, uint32_t v, int digits) {
    for (int sh = (digits - 1) * 4; sh >= 0; sh -= 4) out += hex[(v >> sh) & 0xF];
  };
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    char32_t cp = 0;
    size_t n = runeAt(s, i, cp);
    if (n == 0) {  // a byte that is not part of valid UTF-8
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[i]), 2);
      ++i;
      continue;
    }
    switch (cp) {
      case U'"':
        out += "\\\"";
        break;
      case U'\\':
        out += "\\\\";
        break;
      case U'\a':
        out += "\\a";
        break;
      case U'\b':
        out += "\\b";
        break;
      case U'\f':
        out += "\\f";
        break;
      case U'\n':
        out += "\\n";
        break;
      case U'\r':
        out += "\\r";
        break;
      case U'\t':
        out += "\\t";
        break;
      case U'\v':
        out += "\\v";
        break;
      default:
        if (cp < 0x20 || cp == 0x7F) {
          out += "\\x";
          appendHex(out, cp, 2);
        } else if (utf8::isPrintable(cp)) {
          out.append(s.substr(i, n));
        } else if (cp <= 0xFFFF) {
          out += "\\u";
          appendHex(out, cp, 4);
        } else {
          out += "\\U";
          appendHex(out, cp, 8);
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

std::string cleanPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

std::string hexEncode(std::string_view bytes) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += hex[c >> 4];
    out += hex[c & 0xF];
  }
  return out;
}

bool hasPrefix(std::string_view s, std::string_view p) {
  return s.substr(0, p.size()) == p;
}

std::string quoteShell(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\"'\"'";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

}  // namespace quillmere
