// Reader of XML property lists (the text form launchd, plutil and bundles use).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qmsim {

struct PlistValue {
  enum class Kind { String, Integer, Real, Bool, Date, Data, Array, Dict };
  Kind kind = Kind::String;
  std::string text;  // string, date, data (base64 text), real and integer source text
  long long integer = 0;
  bool boolean = false;
  std::vector<PlistValue> array;
  std::vector<std::pair<std::string, PlistValue>> dict;  // in document order

  const PlistValue* find(const std::string& key) const;
};

// Parses an XML property list document; nullopt with *err on malformed input.
std::optional<PlistValue> parsePlist(const std::string& doc, std::string* err);

}  // namespace qmsim
