// The renderers of the NFS configuration: shell quoting, export-path quoting, export lines, the
// managed exports block, its replacement inside a file that others edit, and the host-names
// script. The input is read as a list of length-prefixed fields. Checked for every input:
// - a shell word reads back, as /bin/sh reads quotes, as exactly the quoted text;
// - a quoted export path holds no control byte, is valid UTF-8 and unescapes to the path;
// - n export specs that pass the request validation give exactly n lines between the markers;
// - replacing the managed block of a file twice gives what replacing it once with the second
//   block gives, and a replacement with the same block changes nothing;
// - the host-name addresses are private, canonical, distinct and sorted.
#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "base/strings.hpp"
#include "fuzz_support.hpp"
#include "hostnfs/client_names.hpp"
#include "hostnfs/render.hpp"

using namespace quillmere;
using namespace quillmere::hostnfs;

namespace {

class Fields {
 public:
  Fields(const uint8_t* d, size_t n) : data_(reinterpret_cast<const char*>(d), n) {}
  bool empty() const { return pos_ >= data_.size(); }
  uint8_t byte() { return empty() ? 0 : static_cast<uint8_t>(data_[pos_++]); }
  // One field: a length byte, then that many bytes (fewer at the end of the input).
  std::string text() {
    size_t n = byte();
    n = std::min(n, data_.size() - pos_);
    std::string out(data_.substr(pos_, n));
    pos_ += n;
    return out;
  }
  std::string rest() {
    std::string out(data_.substr(std::min(pos_, data_.size())));
    pos_ = data_.size();
    return out;
  }

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

// How /bin/sh reads one word made of single-quoted and double-quoted parts; nullopt when the
// word is anything else (an unquoted character, an open quote, a special character in double
// quotes).
std::optional<std::string> shellWord(std::string_view w) {
  std::string out;
  size_t i = 0;
  while (i < w.size()) {
    char q = w[i];
    if (q != '\'' && q != '"') return std::nullopt;
    size_t close = w.find(q, i + 1);
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view inner = w.substr(i + 1, close - i - 1);
    if (q == '"' && inner.find_first_of("$`\\!") != std::string_view::npos) return std::nullopt;
    out.append(inner);
    i = close + 1;
  }
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

void appendUTF8(std::string& out, uint32_t cp) {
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

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool validUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    uint32_t cp = n == 1 ? b : b & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) {
      auto c = static_cast<unsigned char>(s[i + k]);
      if ((c >> 6) != 2) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

// The inverse of the export-path quoting; nullopt for a text it cannot have written.
std::optional<std::string> unquoteExportsPath(std::string_view q) {
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return std::nullopt;
  q = q.substr(1, q.size() - 2);
  std::string out;
  for (size_t i = 0; i < q.size(); ++i) {
    char c = q[i];
    if (c == '"') return std::nullopt;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i >= q.size()) return std::nullopt;
    char e = q[i];
    const char* simple = std::strchr("abfnrtv\"\\", e);
    if (simple && e != '\0') {
      static const char kValues[] = "\a\b\f\n\r\t\v\"\\";
      out += kValues[simple - "abfnrtv\"\\"];
      continue;
    }
    size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : e == 'U' ? 8 : 0;
    if (digits == 0 || i + digits >= q.size()) return std::nullopt;
    uint32_t v = 0;
    for (size_t k = 1; k <= digits; ++k) {
      int h = hexValue(q[i + k]);
      if (h < 0) return std::nullopt;
      v = v * 16 + static_cast<uint32_t>(h);
    }
    i += digits;
    if (e == 'x') {
      out += static_cast<char>(v);
    } else {
      appendUTF8(out, v);
    }
  }
  return out;
}

// A client, network or mask value that the request validation admits: an IPv4 address, in
// dotted or IPv4-mapped form, with white space around it; or blank.
std::string admittedAddress(Fields& f) {
  uint8_t shape = f.byte();
  if (shape % 5 == 0) return std::string(shape % 3, ' ');
  std::string ip;
  for (int i = 0; i < 4; ++i) ip += (i ? "." : "") + std::to_string(f.byte());
  if (shape & 0x10) ip = "::ffff:" + ip;
  static const char kSpace[] = " \t\n\v\f\r";
  std::string before, after;
  for (int i = 0; i < (shape >> 5) % 3; ++i) before += kSpace[f.byte() % 6];
  for (int i = 0; i < (shape >> 3) % 2; ++i) after += kSpace[f.byte() % 6];
  return before + ip + after;
}

// A host path that the request validation admits: absolute after trimming, no line break, at
// most 1,024 bytes, no marker text. A path that held the text of a marker would end the block
// early (or move its start) on the next replacement, leaving the rest of the old block behind as
// text of the file; the request validation refuses such a path, so it is left out here.
std::string admittedPath(Fields& f) {
  std::string p = "/" + f.text();
  std::replace(p.begin(), p.end(), '\n', '_');
  std::replace(p.begin(), p.end(), '\r', '_');
  for (auto marker : {DarwinNFSExportsBeginMarker, DarwinNFSExportsEndMarker}) {
    for (size_t at = p.find(marker); at != std::string::npos; at = p.find(marker)) p[at] = '_';
  }
  return p;
}

std::vector<DarwinNFSExportSpec> admittedSpecs(Fields& f) {
  std::vector<DarwinNFSExportSpec> specs(f.byte() % 5);
  for (auto& s : specs) {
    s.HostPath = admittedPath(f);
    s.ClientIP = admittedAddress(f);
    s.Network = admittedAddress(f);
    s.Mask = admittedAddress(f);
  }
  return specs;
}

size_t count(std::string_view s, char c) {
  return static_cast<size_t>(std::count(s.begin(), s.end(), c));
}

void checkQuoting(std::string_view s) {
  auto word = hostnfs::quoteShell(s);
  auto back = shellWord(word);
  QM_FUZZ_CHECK_MSG(back && *back == s, word);

  auto quoted = quoteExportsPath(s);
  for (unsigned char c : quoted) QM_FUZZ_CHECK_MSG(c >= 0x20 && c != 0x7f, quoted);
  QM_FUZZ_CHECK_MSG(validUTF8(quoted), quoted);
  auto path = unquoteExportsPath(quoted);
  QM_FUZZ_CHECK_MSG(path && *path == s, quoted);
}

void checkBlocks(Fields& f) {
  auto specs = admittedSpecs(f);
  uint32_t uid = f.byte() * 7u, gid = f.byte();
  std::string block = RenderDarwinNFSManagedBlock(specs, uid, gid);
  QM_FUZZ_CHECK_MSG(count(block, '\n') == specs.size() + 2, block);
  QM_FUZZ_CHECK_MSG(block.rfind(DarwinNFSExportsBeginMarker, 0) == 0, block);

  auto next = admittedSpecs(f);
  std::string second = RenderDarwinNFSManagedBlock(next, uid, gid);
  std::string content = f.rest();
  // A file that does not mention the markers yet, as a fresh /etc/exports does.
  if (content.find("# Quillmere managed exports") != std::string::npos) return;
  const auto begin = DarwinNFSExportsBeginMarker, end = DarwinNFSExportsEndMarker;
  std::string once = ReplaceManagedBlock(content, begin, end, block);
  QM_FUZZ_CHECK_MSG(ReplaceManagedBlock(once, begin, end, block) == once, once);
  std::string twice = ReplaceManagedBlock(once, begin, end, second);
  QM_FUZZ_CHECK_MSG(twice == ReplaceManagedBlock(content, begin, end, second), twice);
}

void checkClientNames(Fields& f) {
  std::vector<DarwinNFSExportSpec> specs(f.byte() % 6);
  for (auto& s : specs) s.ClientIP = (f.byte() & 1) ? f.text() : admittedAddress(f);
  auto addrs = darwinNFSClientNameAddresses(specs);
  QM_FUZZ_CHECK(std::is_sorted(addrs.begin(), addrs.end()));
  QM_FUZZ_CHECK(std::adjacent_find(addrs.begin(), addrs.end()) == addrs.end());
  for (const auto& a : addrs) {
    in_addr parsed{};
    QM_FUZZ_CHECK_MSG(::inet_pton(AF_INET, a.c_str(), &parsed) == 1, a);
    char canon[INET_ADDRSTRLEN];
    QM_FUZZ_CHECK_MSG(std::string(::inet_ntop(AF_INET, &parsed, canon, sizeof canon)) == a, a);
    uint32_t v = ntohl(parsed.s_addr);
    bool priv = (v >> 24) == 10 || (v >> 20) == 0xAC1 || (v >> 16) == 0xC0A8;
    QM_FUZZ_CHECK_MSG(priv, a);
    QM_FUZZ_CHECK_MSG(std::any_of(specs.begin(), specs.end(), [&](const auto& s) { return s.ClientIP == a; }), a);
  }
  std::string script = RenderDarwinNFSClientNameScript(specs);
  QM_FUZZ_CHECK(!script.empty() && script.back() == '\n');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return -1;
  Fields f(data, size);
  switch (f.byte() % 4) {
    case 0:
      checkQuoting(f.rest());
      break;
    case 1:
      checkBlocks(f);
      break;
    case 2:
      checkClientNames(f);
      break;
    default: {
      std::string exportsPath = f.text(), confPath = f.text();
      std::string script = RenderDarwinNFSAdminScript(exportsPath, confPath, f.byte() & 1);
      QM_FUZZ_CHECK_MSG(script.find(hostnfs::quoteShell(exportsPath)) != std::string::npos, script);
      break;
    }
  }
  return 0;
}
