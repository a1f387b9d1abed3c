#include "plist.hpp"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common.hpp"

namespace qmsim {

const PlistValue* PlistValue::find(const std::string& key) const {
  if (kind != Kind::Dict) return nullptr;
  for (auto& [k, v] : dict)
    if (k == key) return &v;
  return nullptr;
}

namespace {

class Parser {
 public:
  explicit Parser(const std::string& d) : doc_(d) {}

  std::optional<PlistValue> document(std::string* err) {
    skipMisc();
    if (!startsWithHere("<plist")) return fail(err, "missing <plist> element");
    Tag t;
    if (!readTag(&t) || t.closing || t.name != "plist") return fail(err, "malformed <plist> tag");
    skipMisc();
    auto v = value(err);
    if (!v) return std::nullopt;
    skipMisc();
    if (!readTag(&t) || !t.closing || t.name != "plist") return fail(err, "expected </plist>");
    skipMisc();
    if (pos_ != doc_.size()) return fail(err, "trailing content after </plist>");
    return v;
  }

 private:
  struct Tag {
    std::string name;
    bool closing = false;
    bool empty = false;
  };

  bool startsWithHere(const char* s) const { return doc_.compare(pos_, std::strlen(s), s) == 0; }

  std::optional<PlistValue> fail(std::string* err, const std::string& what) {
    if (err && err->empty()) *err = what + " (at byte " + std::to_string(pos_) + ")";
    return std::nullopt;
  }

  // Skips white space, comments, the XML declaration and the document type line.
  void skipMisc() {
    for (;;) {
      while (pos_ < doc_.size() && std::isspace(static_cast<unsigned char>(doc_[pos_]))) ++pos_;
      if (startsWithHere("<!--")) {
        auto e = doc_.find("-->", pos_ + 4);
        pos_ = e == std::string::npos ? doc_.size() : e + 3;
      } else if (startsWithHere("<?")) {
        auto e = doc_.find("?>", pos_ + 2);
        pos_ = e == std::string::npos ? doc_.size() : e + 2;
      } else if (startsWithHere("<!DOCTYPE")) {
        auto e = doc_.find('>', pos_);
        pos_ = e == std::string::npos ? doc_.size() : e + 1;
      } else {
        return;
      }
    }
  }

  bool readTag(Tag* t) {
    if (pos_ >= doc_.size() || doc_[pos_] != '<') return false;
    auto e = doc_.find('>', pos_);
    if (e == std::string::npos) return false;
    std::string inner = doc_.substr(pos_ + 1, e - pos_ - 1);
    pos_ = e + 1;
    t->closing = !inner.empty() && inner[0] == '/';
    if (t->closing) inner.erase(0, 1);
    t->empty = !inner.empty() && inner.back() == '/';
    if (t->empty) inner.pop_back();
    auto sp = inner.find_first_of(" \t\r\n");
    t->name = inner.substr(0, sp);
    return !t->name.empty();
  }

  // Character data up to the next '<', with entities decoded.
  std::optional<std::string> text(std::string* err) {
    std::string out;
    while (pos_ < doc_.size() && doc_[pos_] != '<') {
      char c = doc_[pos_];
      if (c != '&') {
        out.push_back(c);
        ++pos_;
        continue;
      }
      auto semi = doc_.find(';', pos_);
      if (semi == std::string::npos) {
        fail(err, "unterminated entity");
        return std::nullopt;
      }
      std::string ent = doc_.substr(pos_ + 1, semi - pos_ - 1);
      pos_ = semi + 1;
      if (ent == "amp")
        out += '&';
      else if (ent == "lt")
        out += '<';
      else if (ent == "gt")
        out += '>';
      else if (ent == "quot")
        out += '"';
      else if (ent == "apos")
        out += '\'';
      else if (!ent.empty() && ent[0] == '#') {
        unsigned long cp = ent.size() > 1 && (ent[1] == 'x' || ent[1] == 'X')
                               ? std::strtoul(ent.c_str() + 2, nullptr, 16)
                               : std::strtoul(ent.c_str() + 1, nullptr, 10);
        appendUtf8(&out, cp);
      } else {
        fail(err, "unknown entity &" + ent + ";");
        return std::nullopt;
      }
    }
    return out;
  }

  std::optional<std::string> leafText(const std::string& name, bool empty, std::string* err) {
    if (empty) return std::string();
    auto t = text(err);
    if (!t) return std::nullopt;
    Tag close;
    if (!readTag(&close) || !close.closing || close.name != name) {
      fail(err, "expected </" + name + ">");
      return std::nullopt;
    }
    return t;
  }

  std::optional<PlistValue> value(std::string* err) {
    skipMisc();
    Tag t;
    size_t at = pos_;
    if (!readTag(&t) || t.closing) {
      pos_ = at;
      return fail(err, "expected a value element");
    }
    PlistValue v;
    if (t.name == "true" || t.name == "false") {
      if (!t.empty) {
        Tag c;
        skipMisc();
        if (!readTag(&c) || !c.closing || c.name != t.name) return fail(err, "bad boolean");
      }
      v.kind = PlistValue::Kind::Bool;
      v.boolean = t.name == "true";
      return v;
    }
    if (t.name == "string" || t.name == "date" || t.name == "data" || t.name == "integer" || t.name == "real") {
      auto s = leafText(t.name, t.empty, err);
      if (!s) return std::nullopt;
      v.text = *s;
      if (t.name == "string") {
        v.kind = PlistValue::Kind::String;
      } else if (t.name == "date") {
        v.kind = PlistValue::Kind::Date;
      } else if (t.name == "data") {
        v.kind = PlistValue::Kind::Data;
      } else if (t.name == "real") {
        v.kind = PlistValue::Kind::Real;
      } else {
        v.kind = PlistValue::Kind::Integer;
        std::string n = s->size() ? *s : "";
        char* end = nullptr;
        errno = 0;
        v.integer = std::strtoll(n.c_str(), &end, 0);
        if (n.empty() || *end != '\0' || errno) return fail(err, "bad integer \"" + n + "\"");
        v.text = std::to_string(v.integer);
      }
      return v;
    }
    if (t.name == "array") {
      v.kind = PlistValue::Kind::Array;
      if (t.empty) return v;
      for (;;) {
        skipMisc();
        if (startsWithHere("</")) {
          Tag c;
          if (!readTag(&c) || c.name != "array") return fail(err, "expected </array>");
          return v;
        }
        auto item = value(err);
        if (!item) return std::nullopt;
        v.array.push_back(std::move(*item));
      }
    }
    if (t.name == "dict") {
      v.kind = PlistValue::Kind::Dict;
      if (t.empty) return v;
      for (;;) {
        skipMisc();
        Tag k;
        if (!readTag(&k)) return fail(err, "expected <key> or </dict>");
        if (k.closing) {
          if (k.name != "dict") return fail(err, "expected </dict>");
          return v;
        }
        if (k.name != "key") return fail(err, "expected <key>, found <" + k.name + ">");
        auto key = leafText("key", k.empty, err);
        if (!key) return std::nullopt;
        for (auto& [existing, _] : v.dict)
          if (existing == *key) return fail(err, "duplicate key \"" + *key + "\"");
        auto item = value(err);
        if (!item) return std::nullopt;
        v.dict.emplace_back(*key, std::move(*item));
      }
    }
    return fail(err, "unknown element <" + t.name + ">");
  }

  const std::string& doc_;
  size_t pos_ = 0;
};

}  // namespace

std::optional<PlistValue> parsePlist(const std::string& doc, std::string* err) {
  if (doc.rfind("bplist", 0) == 0) {
    if (err) *err = "binary property lists are not supported";
    return std::nullopt;
  }
  std::string e;
  Parser p(doc);
  auto v = p.document(&e);
  if (!v && err) *err = e;
  return v;
}

}  // namespace qmsim
