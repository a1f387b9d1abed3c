// JSON codec with the wire rules that peers and stored files rely on: keys written in declared
// order, omission of empty fields on request, HTML-safe string escaping (<, >, &, U+2028, U+2029)
// with invalid UTF-8 written as U+FFFD, byte strings as padded standard base64, decoding that
// matches keys exactly and then ignoring letter case, strict decoding that refuses unknown keys,
// `null` unsetting lists, maps and optionals and leaving other fields untouched, integers refused
// when fractional or out of range, and a raw value that keeps the exact bytes received.
//
// A record describes itself with a member template:
//
//   struct Message {
//     int64_t ID = 0; std::string Op; ...
//     template <class V> void jsonFields(V& v) { v("id", ID, json::OmitEmpty); v("op", Op); }
//   };
//
// and is written with json::encode(msg) and read with json::decode(bytes, msg).
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.hpp"
#include "base/strings.hpp"

namespace quillmere::json {

enum FieldOption : unsigned {
  NoOption = 0,
  OmitEmpty = 1,    // leave the key out when the value is empty (zero, "", [], absent)
  NullIfEmpty = 2,  // write an empty list or byte string as null (an unset list)
};

// The exact bytes of one JSON value; empty means absent.
struct RawValue {
  std::string bytes;
  bool empty() const { return bytes.empty(); }
  friend bool operator==(const RawValue&, const RawValue&) = default;
};

// A byte string, written as standard base64 with padding.
struct Bytes {
  std::string data;
  bool empty() const { return data.empty(); }
  friend bool operator==(const Bytes&, const Bytes&) = default;
};

struct DecodeOptions {
  bool disallowUnknownFields = false;
};

// The input ended inside a value ("unexpected end of JSON input"); also the error of an empty input.
extern const Error ErrUnexpectedEnd;
// Something other than white space follows the value of a strict decoding.
extern const Error ErrTrailingData;
// Deepest nesting of arrays and objects that the scanner accepts.
inline constexpr size_t kMaxDepth = 10000;

// --- scanning ---------------------------------------------------------------------------------

size_t skipSpace(std::string_view s, size_t pos);
// Validates one JSON value starting at `pos` (after white space) and returns the offset just past
// it. An empty input fails with ErrUnexpectedEnd; nesting deeper than kMaxDepth fails. The scan is
// iterative, so its stack use does not grow with the nesting.
Result<size_t> scanValue(std::string_view s, size_t pos);
// Whole input must be exactly one value with optional white space around it.
Status validate(std::string_view s);
// The value without insignificant white space, strings HTML-escaped as the encoder does.
Result<std::string> compact(std::string_view raw);
// Decodes a JSON string token (with its quotes); invalid UTF-8 becomes U+FFFD.
Result<std::string> unquote(std::string_view token);

// --- encoding primitives -------------------------------------------------------------------------

void appendString(std::string& out, std::string_view s);
std::string quote(std::string_view s);

struct FieldEncoder;

// --- traits --------------------------------------------------------------------------------------

template <class T>
concept Record = requires(T& t, FieldEncoder& v) {
  t.jsonFields(v);
};

template <class T>
concept CustomCodec = requires(const T& t, std::string& out, T& m, std::string_view raw, const DecodeOptions& o) {
  t.jsonEncode(out);
  { m.jsonDecode(raw, o) } -> std::same_as<Status>;
};

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class V, class C, class A>
struct IsMap<std::map<std::string, V, C, A>> : std::true_type {};

template <class T>
bool isEmptyValue(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_integral_v<T> || std::is_floating_point_v<T>) {
    return v == 0;
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, RawValue> || std::is_same_v<T, Bytes>) {
    return v.empty();
  } else if constexpr (IsVector<T>::value || IsMap<T>::value) {
    return v.empty();
  } else if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else {
    return false;  // records are never empty
  }
}

// --- encoding ----------------------------------------------------------------------------------

std::string base64Encode(std::string_view data);
Result<std::string> base64Decode(std::string_view text);

template <class T>
void encodeValue(std::string& out, const T& v, unsigned opts = NoOption);

struct FieldEncoder {
  std::string& out;
  bool first = true;
  template <class T>
  void operator()(std::string_view name, const T& v, unsigned opts = NoOption) {
    if ((opts & OmitEmpty) && isEmptyValue(v)) return;
    if (!first) out += ',';
    first = false;
    appendString(out, name);
    out += ':';
    encodeValue(out, v, opts);
  }
};

template <class T>
void encodeValue(std::string& out, const T& v, unsigned opts) {
  if constexpr (CustomCodec<T>) {
    v.jsonEncode(out);
  } else if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    out += std::to_string(v);
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    appendString(out, v);
  } else if constexpr (std::is_same_v<T, Bytes>) {
    if (v.data.empty() && (opts & NullIfEmpty)) {
      out += "null";
    } else {
      out += '"';
      out += base64Encode(v.data);
      out += '"';
    }
  } else if constexpr (std::is_same_v<T, RawValue>) {
    if (v.empty()) {
      out += "null";
    } else {
      auto c = compact(v.bytes);
      out += c ? *c : std::string("null");
    }
  } else if constexpr (IsOptional<T>::value) {
    if (v) {
      encodeValue(out, *v, opts & ~OmitEmpty);
    } else {
      out += "null";
    }
  } else if constexpr (IsVector<T>::value) {
    if (v.empty() && (opts & NullIfEmpty)) {
      out += "null";
      return;
    }
    out += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ',';
      first = false;
      encodeValue(out, e);
    }
    out += ']';
  } else if constexpr (IsMap<T>::value) {
    out += '{';
    bool first = true;
    for (const auto& [k, e] : v) {  // std::map iterates in byte order, as sorted keys should be
      if (!first) out += ',';
      first = false;
      appendString(out, k);
      out += ':';
      encodeValue(out, e);
    }
    out += '}';
  } else {
    static_assert(Record<T>, "type has no JSON form");
    out += '{';
    FieldEncoder enc{out};
    const_cast<T&>(v).jsonFields(enc);
    out += '}';
  }
}

template <class T>
std::string encode(const T& v) {
  std::string out;
  encodeValue(out, v);
  return out;
}

// --- decoding ----------------------------------------------------------------------------------

bool equalFold(std::string_view a, std::string_view b);

// Where a decoded value sits in its document: the chain of keys from the outermost record, kept on
// the stack and rendered ("hello.protocol_version") only when an error names it.
struct FieldPath {
  std::string_view name;
  const FieldPath* parent = nullptr;
  std::string render() const;
};

// "json: cannot decode <kind> into field <path> of type <type>", or "... into value of type ..."
// at the top.
Error typeError(std::string_view raw, std::string_view type, const FieldPath* path);

template <class T>
std::string typeName() {
  if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_integral_v<T>) {
    return fmt::format("{}int{}", std::is_signed_v<T> ? "" : "u", sizeof(T) * 8);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<T, Bytes>) {
    return "bytes";
  } else if constexpr (IsVector<T>::value) {
    return "list";
  } else if constexpr (IsMap<T>::value) {
    return "map";
  } else {
    return "object";
  }
}
// Splits an object into (key, raw value) members; fails when raw is not an object.
Result<std::vector<std::pair<std::string, std::string_view>>> objectMembers(std::string_view raw);
Result<std::vector<std::string_view>> arrayElements(std::string_view raw);

template <class T>
Status decodeValue(std::string_view raw, T& out, const DecodeOptions& o, const FieldPath* field = nullptr);

struct FieldDecoder {
  std::string_view key;
  std::string_view raw;
  const DecodeOptions& opts;
  const FieldPath* parent;
  bool exact;
  bool matched = false;
  Error err;
  template <class T>
  void operator()(std::string_view name, T& field, unsigned = NoOption) {
    if (matched) return;
    if (exact ? name == key : equalFold(name, key)) {
      matched = true;
      FieldPath here{name, parent};
      auto s = decodeValue(raw, field, opts, &here);
      if (!s) err = s.error();
    }
  }
};

template <class T>
requires std::is_integral_v<T> Status decodeInteger(std::string_view raw, T& out, const FieldPath* field) {
  auto refuse = [&] { return fail(typeError(raw, typeName<T>(), field)); };
  if (raw.empty() || !(raw[0] == '-' || (raw[0] >= '0' && raw[0] <= '9'))) return refuse();
  if (raw.find_first_of(".eE") != std::string_view::npos) return refuse();
  bool neg = raw[0] == '-';
  if (neg && !std::is_signed_v<T>) return refuse();
  unsigned long long mag = 0;
  for (size_t i = neg ? 1 : 0; i < raw.size(); ++i) {
    unsigned d = static_cast<unsigned>(raw[i] - '0');
    if (mag > (std::numeric_limits<unsigned long long>::max() - d) / 10) return refuse();
    mag = mag * 10 + d;
  }
  if constexpr (std::is_signed_v<T>) {
    using U = std::make_unsigned_t<T>;
    U limit = neg ? static_cast<U>(std::numeric_limits<T>::max()) + 1 : static_cast<U>(std::numeric_limits<T>::max());
    if (mag > limit) return refuse();
    out = neg ? static_cast<T>(0 - static_cast<U>(mag)) : static_cast<T>(mag);
  } else {
    if (mag > std::numeric_limits<T>::max()) return refuse();
    out = static_cast<T>(mag);
  }
  return ok();
}

template <class T>
Status decodeValue(std::string_view raw, T& out, const DecodeOptions& o, const FieldPath* field) {
  if constexpr (std::is_same_v<T, RawValue>) {
    out.bytes.assign(raw);
    return ok();
  } else {
    if (raw == "null") {
      // null unsets lists, byte strings, maps and optionals and leaves every other value as it is.
      if constexpr (IsVector<T>::value || IsMap<T>::value || IsOptional<T>::value || std::is_same_v<T, Bytes>)
        out = T{};
      return ok();
    }
    if constexpr (CustomCodec<T>) {
      return out.jsonDecode(raw, o);
    } else if constexpr (std::is_same_v<T, bool>) {
      if (raw == "true" || raw == "false") {
        out = raw == "true";
        return ok();
      }
      return fail(typeError(raw, typeName<T>(), field));
    } else if constexpr (std::is_integral_v<T>) {
      return decodeInteger(raw, out, field);
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (raw.empty() || raw[0] != '"') return fail(typeError(raw, typeName<T>(), field));
      out = TRY(unquote(raw));
      return ok();
    } else if constexpr (std::is_same_v<T, Bytes>) {
      if (raw.empty() || raw[0] != '"') return fail(typeError(raw, typeName<T>(), field));
      auto text = TRY(unquote(raw));
      out.data = TRY(base64Decode(text));
      return ok();
    } else if constexpr (IsOptional<T>::value) {
      typename T::value_type v{};
      if (out) v = *out;
      TRY(decodeValue(raw, v, o, field));
      out = std::move(v);
      return ok();
    } else if constexpr (IsVector<T>::value) {
      auto elems = arrayElements(raw);
      if (!elems) return fail(typeError(raw, typeName<T>(), field));
      T result;
      result.reserve(elems->size());
      for (auto e : *elems) {
        typename T::value_type v{};
        TRY(decodeValue(e, v, o, field));
        result.push_back(std::move(v));
      }
      out = std::move(result);
      return ok();
    } else if constexpr (IsMap<T>::value) {
      auto members = objectMembers(raw);
      if (!members) return fail(typeError(raw, typeName<T>(), field));
      for (auto& [k, v] : *members) {
        typename T::mapped_type e{};
        if (auto it = out.find(k); it != out.end()) e = it->second;
        FieldPath entry{k, field};
        TRY(decodeValue(v, e, o, &entry));
        out[k] = std::move(e);
      }
      return ok();
    } else {
      static_assert(Record<T>, "type has no JSON form");
      auto members = objectMembers(raw);
      if (!members) {
        if (!raw.empty() && raw[0] != '{') return fail(typeError(raw, typeName<T>(), field));
        return fail(members.error());
      }
      for (auto& [k, v] : *members) {
        FieldDecoder exact{k, v, o, field, true};
        out.jsonFields(exact);
        if (exact.err) return fail(exact.err);
        if (exact.matched) continue;
        FieldDecoder folded{k, v, o, field, false};
        out.jsonFields(folded);
        if (folded.err) return fail(folded.err);
        if (!folded.matched && o.disallowUnknownFields) {
          return fail(Error::make("json: unknown field " + goQuote(k)));
        }
      }
      return ok();
    }
  }
}

// Decodes a whole input holding exactly one value (white space allowed around it).
template <class T>
Status decode(std::string_view data, T& out, const DecodeOptions& o = {}) {
  TRY(validate(data));
  size_t start = skipSpace(data, 0);
  size_t end = TRY(scanValue(data, start));
  return decodeValue(data.substr(start, end - start), out, o);
}

// Strict decoding, for payloads and protected files: exactly one value, keys that the record does
// not have refused, nothing but white space after the value (ErrTrailingData). An empty or cut-short
// input fails with ErrUnexpectedEnd; other decoder errors are returned unchanged. Callers that name
// their trailing data in their own words test for ErrTrailingData.
template <class T>
Status decodeStrict(std::string_view data, T& out) {
  size_t start = skipSpace(data, 0);
  size_t end = TRY(scanValue(data, start));
  TRY(decodeValue(data.substr(start, end - start), out, DecodeOptions{.disallowUnknownFields = true}));
  if (skipSpace(data, end) != data.size()) return fail(ErrTrailingData);
  return ok();
}

// The dynamic form, for callers that need to look at arbitrary JSON. The input is scanned first, so
// nesting deeper than kMaxDepth is refused before the library parses it.
using Value = nlohmann::ordered_json;
Result<Value> parseValue(std::string_view data);

}  // namespace quillmere::json
