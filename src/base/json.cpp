#include "base/json.hpp"

#include <openssl/evp.h>

#include <cctype>

#include "base/utf8.hpp"

namespace quillmere::json {

const Error ErrUnexpectedEnd = Error::sentinel("unexpected end of JSON input");
const Error ErrTrailingData = Error::sentinel("json: data after the value");

namespace {

Error syntaxError(std::string_view s, size_t pos, std::string_view context) {
  if (pos >= s.size()) return ErrUnexpectedEnd;
  unsigned char c = static_cast<unsigned char>(s[pos]);
  std::string shown;
  if (c == '\'') {
    shown = "'\\''";
  } else if (c == '"') {
    shown = "'\"'";
  } else if (c < 0x20 || c >= 0x7f) {
    shown = fmt::format("'\\x{:02x}'", c);
  } else {
    shown = fmt::format("'{}'", static_cast<char>(c));
  }
  return Error::make(fmt::format("invalid character {} {}", shown, context));
}

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

Result<size_t> scanString(std::string_view s, size_t pos) {
  // s[pos] == '"'
  size_t i = pos + 1;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"') return i + 1;
    if (c < 0x20) return fail(syntaxError(s, i, "in string literal"));
    if (c == '\\') {
      if (i + 1 >= s.size()) return fail(ErrUnexpectedEnd);
      char e = s[i + 1];
      if (e == 'u') {
        for (size_t k = 0; k < 4; ++k) {
          if (i + 2 + k >= s.size()) return fail(ErrUnexpectedEnd);
          if (!std::isxdigit(static_cast<unsigned char>(s[i + 2 + k]))) {
            return fail(syntaxError(s, i + 2 + k, "in \\u hexadecimal character escape"));
          }
        }
        i += 6;
        continue;
      }
      if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
        return fail(syntaxError(s, i + 1, "in string escape code"));
      }
      i += 2;
      continue;
    }
    ++i;
  }
  return fail(ErrUnexpectedEnd);
}

Result<size_t> scanNumber(std::string_view s, size_t pos) {
  size_t i = pos;
  if (s[i] == '-') ++i;
  if (i >= s.size()) return fail(ErrUnexpectedEnd);
  if (s[i] == '0') {
    ++i;
  } else if (s[i] >= '1' && s[i] <= '9') {
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
  } else {
    return fail(syntaxError(s, i, "in numeric literal"));
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (i >= s.size()) return fail(ErrUnexpectedEnd);
    if (!std::isdigit(static_cast<unsigned char>(s[i])))
      return fail(syntaxError(s, i, "after decimal point in numeric literal"));
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (i >= s.size()) return fail(ErrUnexpectedEnd);
    if (!std::isdigit(static_cast<unsigned char>(s[i])))
      return fail(syntaxError(s, i, "in exponent of numeric literal"));
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
  }
  return i;
}

// After an object's '{' or ',': the key, its colon; returns the offset just past the colon.
Result<size_t> scanKey(std::string_view s, size_t i) {
  i = skipSpace(s, i);
  if (i >= s.size()) return fail(ErrUnexpectedEnd);
  if (s[i] != '"') return fail(syntaxError(s, i, "looking for beginning of object key string"));
  i = skipSpace(s, TRY(scanString(s, i)));
  if (i >= s.size()) return fail(ErrUnexpectedEnd);
  if (s[i] != ':') return fail(syntaxError(s, i, "after object key"));
  return i + 1;
}

Result<size_t> scanScalar(std::string_view s, size_t pos) {
  char c = s[pos];
  if (c == '"') return scanString(s, pos);
  if (c == 't' || c == 'f' || c == 'n') {
    std::string_view word = c == 't' ? "true" : c == 'f' ? "false" : "null";
    for (size_t k = 0; k < word.size(); ++k) {
      if (pos + k >= s.size()) return fail(ErrUnexpectedEnd);
      if (s[pos + k] != word[k])
        return fail(syntaxError(s, pos + k, "in literal " + std::string(word) + " (expecting '" + word[k] + "')"));
    }
    return pos + word.size();
  }
  if (c == '-' || (c >= '0' && c <= '9')) return scanNumber(s, pos);
  return fail(syntaxError(s, pos, "looking for beginning of value"));
}

// One value, containers tracked on an explicit stack of their opening brackets, so that deep
// nesting costs heap, not thread stack.
Result<size_t> scanAt(std::string_view s, size_t pos) {
  std::string open;
  for (;;) {
    // A value starts here.
    if (open.size() > kMaxDepth) return fail(Error::make("exceeded max depth"));
    pos = skipSpace(s, pos);
    if (pos >= s.size()) return fail(ErrUnexpectedEnd);
    size_t end;
    char c = s[pos];
    if (c == '{' || c == '[') {
      size_t i = skipSpace(s, pos + 1);
      if (i < s.size() && s[i] == (c == '{' ? '}' : ']')) {
        end = i + 1;
      } else {
        open.push_back(c);
        pos = c == '{' ? TRY(scanKey(s, i)) : i;
        continue;
      }
    } else {
      end = TRY(scanScalar(s, pos));
    }
    // The value ended: close what it completes, or move on to the next member.
    for (;;) {
      if (open.empty()) return end;
      bool object = open.back() == '{';
      size_t i = skipSpace(s, end);
      if (i >= s.size()) return fail(ErrUnexpectedEnd);
      if (s[i] == ',') {
        pos = object ? TRY(scanKey(s, i + 1)) : i + 1;
        break;
      }
      if (s[i] != (object ? '}' : ']'))
        return fail(syntaxError(s, i, object ? "after object key:value pair" : "after array element"));
      open.pop_back();
      end = i + 1;
    }
  }
}

std::pair<char32_t, size_t> decodeRune(std::string_view s, size_t i) {
  char32_t cp = 0;
  size_t n = utf8::decodeRune(s, i, cp);
  return {cp, n};
}

void appendUtf8(std::string& out, char32_t cp) {
  utf8::appendRune(out, cp);
}

unsigned hexValue(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  return static_cast<unsigned>(c - 'A' + 10);
}

}  // namespace

size_t skipSpace(std::string_view s, size_t pos) {
  while (pos < s.size() && isSpace(s[pos])) ++pos;
  return pos;
}

Result<size_t> scanValue(std::string_view s, size_t pos) {
  return scanAt(s, pos);
}

Status validate(std::string_view s) {
  size_t end = TRY(scanValue(s, 0));
  size_t rest = skipSpace(s, end);
  if (rest != s.size()) return fail(syntaxError(s, rest, "after top-level value"));
  return ok();
}

Result<std::string> unquote(std::string_view t) {
  if (t.size() < 2 || t.front() != '"' || t.back() != '"') return fail(Error::make("json: invalid string literal"));
  std::string out;
  out.reserve(t.size());
  size_t i = 1, end = t.size() - 1;
  while (i < end) {
    char c = t[i];
    if (c == '\\') {
      char e = t[i + 1];
      switch (e) {
        case '"':
          out += '"';
          i += 2;
          continue;
        case '\\':
          out += '\\';
          i += 2;
          continue;
        case '/':
          out += '/';
          i += 2;
          continue;
        case 'b':
          out += '\b';
          i += 2;
          continue;
        case 'f':
          out += '\f';
          i += 2;
          continue;
        case 'n':
          out += '\n';
          i += 2;
          continue;
        case 'r':
          out += '\r';
          i += 2;
          continue;
        case 't':
          out += '\t';
          i += 2;
          continue;
        case 'u': {
          auto read4 = [&](size_t at) {
            char32_t v = 0;
            for (size_t k = 0; k < 4; ++k) v = (v << 4) | hexValue(t[at + k]);
            return v;
          };
          char32_t cp = read4(i + 2);
          i += 6;
          if (cp >= 0xD800 && cp < 0xDC00) {
            if (i + 6 <= end && t[i] == '\\' && t[i + 1] == 'u') {
              char32_t lo = read4(i + 2);
              if (lo >= 0xDC00 && lo < 0xE000) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                i += 6;
              } else {
                cp = 0xFFFD;
              }
            } else {
              cp = 0xFFFD;
            }
          } else if (cp >= 0xDC00 && cp < 0xE000) {
            cp = 0xFFFD;
          }
          appendUtf8(out, cp);
          continue;
        }
        default:
          return fail(Error::make("json: invalid string escape"));
      }
    }
    auto [cp, n] = decodeRune(t, i);
    if (n == 0) {
      appendUtf8(out, 0xFFFD);
      ++i;
    } else {
      out.append(t.substr(i, n));
      i += n;
    }
  }
  return out;
}

void appendString(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '<':
        case '>':
        case '&':
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 0xF];
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    auto [cp, n] = decodeRune(s, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

std::string quote(std::string_view s) {
  std::string out;
  appendString(out, s);
  return out;
}

Result<std::string> compact(std::string_view raw) {
  TRY(validate(raw));
  std::string out;
  out.reserve(raw.size());
  size_t i = 0;
  while (i < raw.size()) {
    char c = raw[i];
    if (isSpace(c)) {
      ++i;
      continue;
    }
    if (c != '"') {
      out += c;
      ++i;
      continue;
    }
    auto end = scanString(raw, i);  // validated above
    for (size_t k = i; k < *end; ++k) {
      unsigned char b = static_cast<unsigned char>(raw[k]);
      if (b == '<' || b == '>' || b == '&') {
        out += b == '<' ? "\\u003c" : b == '>' ? "\\u003e" : "\\u0026";
      } else if (b == 0xE2 && k + 2 < *end && static_cast<unsigned char>(raw[k + 1]) == 0x80 &&
                 (static_cast<unsigned char>(raw[k + 2]) == 0xA8 || static_cast<unsigned char>(raw[k + 2]) == 0xA9)) {
        out += static_cast<unsigned char>(raw[k + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
        k += 2;
      } else {
        out += static_cast<char>(b);
      }
    }
    i = *end;
  }
  return out;
}

std::string base64Encode(std::string_view data) {
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

Result<std::string> base64Decode(std::string_view text) {
  static const std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Go's decoder ignores \r and \n; everything else must be the padded standard alphabet.
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') clean += c;
  }
  auto corrupt = [&](size_t at) { return Error::make(fmt::format("illegal base64 data at input byte {}", at)); };
  if (clean.size() % 4 != 0) return fail(corrupt(clean.size() - clean.size() % 4));
  for (size_t i = 0; i < clean.size(); ++i) {
    char c = clean[i];
    if (c == '=') {
      bool tail = (i == clean.size() - 1) || (i == clean.size() - 2 && clean.back() == '=');
      if (!tail) return fail(corrupt(i));
    } else if (alphabet.find(c) == std::string_view::npos) {
      return fail(corrupt(i));
    }
  }
  std::string out(clean.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(clean.data()), static_cast<int>(clean.size()));
  if (n < 0) return fail(corrupt(0));
  size_t pad = 0;
  if (!clean.empty() && clean.back() == '=') ++pad;
  if (clean.size() > 1 && clean[clean.size() - 2] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  // Like Go's standard (non-strict) decoder, bits after the last whole byte are ignored.
  return out;
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::string FieldPath::render() const {
  std::string out(name);
  for (const FieldPath* p = parent; p; p = p->parent) out = std::string(p->name) + "." + out;
  return out;
}

Error typeError(std::string_view raw, std::string_view type, const FieldPath* path) {
  std::string kind;
  char c = raw.empty() ? '\0' : raw[0];
  if (c == '"') {
    kind = "string";
  } else if (c == '{') {
    kind = "object";
  } else if (c == '[') {
    kind = "array";
  } else if (c == 't' || c == 'f') {
    kind = "bool";
  } else {
    kind = "number " + std::string(raw);
  }
  if (!path) return Error::make(fmt::format("json: cannot decode {} into value of type {}", kind, type));
  return Error::make(fmt::format("json: cannot decode {} into field {} of type {}", kind, path->render(), type));
}

Result<std::vector<std::pair<std::string, std::string_view>>> objectMembers(std::string_view raw) {
  std::vector<std::pair<std::string, std::string_view>> out;
  size_t i = skipSpace(raw, 0);
  if (i >= raw.size() || raw[i] != '{') return fail(Error::make("json: value is not an object"));
  i = skipSpace(raw, i + 1);
  if (i < raw.size() && raw[i] == '}') return out;
  for (;;) {
    i = skipSpace(raw, i);
    if (i >= raw.size() || raw[i] != '"')
      return fail(syntaxError(raw, i, "looking for beginning of object key string"));
    size_t kend = TRY(scanString(raw, i));
    auto key = TRY(unquote(raw.substr(i, kend - i)));
    i = skipSpace(raw, kend);
    if (i >= raw.size() || raw[i] != ':') return fail(syntaxError(raw, i, "after object key"));
    size_t vstart = skipSpace(raw, i + 1);
    size_t vend = TRY(scanValue(raw, vstart));
    out.emplace_back(std::move(key), raw.substr(vstart, vend - vstart));
    i = skipSpace(raw, vend);
    if (i < raw.size() && raw[i] == ',') {
      ++i;
      continue;
    }
    if (i < raw.size() && raw[i] == '}') return out;
    return fail(syntaxError(raw, i, "after object key:value pair"));
  }
}

Result<std::vector<std::string_view>> arrayElements(std::string_view raw) {
  std::vector<std::string_view> out;
  size_t i = skipSpace(raw, 0);
  if (i >= raw.size() || raw[i] != '[') return fail(Error::make("json: value is not an array"));
  i = skipSpace(raw, i + 1);
  if (i < raw.size() && raw[i] == ']') return out;
  for (;;) {
    size_t vstart = skipSpace(raw, i);
    size_t vend = TRY(scanValue(raw, vstart));
    out.push_back(raw.substr(vstart, vend - vstart));
    i = skipSpace(raw, vend);
    if (i < raw.size() && raw[i] == ',') {
      ++i;
      continue;
    }
    if (i < raw.size() && raw[i] == ']') return out;
    return fail(syntaxError(raw, i, "after array element"));
  }
}

Result<Value> parseValue(std::string_view data) {
  TRY(validate(data));
  try {
    return Value::parse(data);
  } catch (const std::exception& e) {
    return fail(Error::make(e.what()));
  }
}

}  // namespace quillmere::json
