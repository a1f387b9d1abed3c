#include "hostnfs/render.hpp"

#include <fmt/format.h>
#include <utf8proc.h>

#include "base/strings.hpp"

namespace quillmere::hostnfs {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at s[i] and its code point, or 0 when the byte at s[i]
// does not start one (overlong forms, surrogates and values above U+10FFFF are invalid).
size_t decodeRune(std::string_view s, size_t i, char32_t& cp) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  size_t n;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
  for (size_t k = 1; k < n; ++k) {
    unsigned char b = byte(i + k);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  return n;
}

// Letters, marks, numbers, punctuation, symbols and the ASCII space.
bool isPrintable(char32_t cp) {
  if (cp == U' ') return true;
  auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(cp));
  return cat >= UTF8PROC_CATEGORY_LU && cat <= UTF8PROC_CATEGORY_SO;
}

void appendHex(std::string& out, uint32_t v, int digits) {
  for (int sh = (digits - 1) * 4; sh >= 0; sh -= 4) out += kHex[(v >> sh) & 0xF];
}

std::string_view trimTrailingLineFeeds(std::string_view s) {
  while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  return s;
}

std::string_view trimLeadingLineFeeds(std::string_view s) {
  while (!s.empty() && s.front() == '\n') s.remove_prefix(1);
  return s;
}

}  // namespace

std::string quoteShell(std::string_view s) {
  return quillmere::quoteShell(s);
}

std::string quoteExportsPath(std::string_view path) {
  std::string out = "\"";
  size_t i = 0;
  while (i < path.size()) {
    char32_t cp = 0;
    size_t n = decodeRune(path, i, cp);
    if (n == 0) {  // a byte that is not part of valid UTF-8
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(path[i]), 2);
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
        } else if (isPrintable(cp)) {
          out.append(path.substr(i, n));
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

std::string renderDarwinNFSExportLine(std::string_view hostPath, std::string_view clientIP, std::string_view network,
                                      std::string_view mask, uint32_t uid, uint32_t gid) {
  std::string quoted = quoteExportsPath(cleanPath(hostPath));
  if (!trimSpace(clientIP).empty()) {
    return fmt::format("{} -alldirs -mapall={}:{} {}\n", quoted, uid, gid, clientIP);
  }
  return fmt::format("{} -alldirs -mapall={}:{} -network {} -mask {}\n", quoted, uid, gid, network, mask);
}

namespace {

std::string renderDarwinNFSManagedBlock(std::span<const DarwinNFSExportSpec> specs, uint32_t uid, uint32_t gid) {
  std::string out;
  out += DarwinNFSExportsBeginMarker;
  out += '\n';
  for (const auto& spec : specs) {
    std::string_view network = spec.Network.empty() ? DefaultDarwinNFSNetwork : std::string_view(spec.Network);
    std::string_view mask = spec.Mask.empty() ? DefaultDarwinNFSMask : std::string_view(spec.Mask);
    out += renderDarwinNFSExportLine(spec.HostPath, spec.ClientIP, network, mask, uid, gid);
  }
  out += DarwinNFSExportsEndMarker;
  out += '\n';
  return out;
}

std::string replaceManagedBlock(std::string_view content, std::string_view beginMarker, std::string_view endMarker,
                                std::string_view block) {
  std::string_view trimmed = trimTrailingLineFeeds(content);
  size_t begin = trimmed.find(beginMarker);
  size_t end = trimmed.find(endMarker);
  if (begin == std::string_view::npos || end == std::string_view::npos || end < begin) {
    if (trimmed.empty()) return std::string(block);
    std::string out(trimmed);
    out += "\n\n";
    out += block;
    return out;
  }
  // A stray begin marker earlier in the file (its block's end marker deleted by hand) is left
  // with the lines after it: the end marker closes the nearest begin marker before it, so the
  // user's lines between the stray marker and the block survive every later replacement.
  if (size_t nearest = trimmed.rfind(beginMarker, end);
      nearest != std::string_view::npos && nearest > begin && nearest + beginMarker.size() <= end) {
    begin = nearest;
  }
  std::string_view before = trimTrailingLineFeeds(trimmed.substr(0, begin));
  std::string_view after = trimLeadingLineFeeds(trimmed.substr(end + endMarker.size()));
  std::string out;
  if (!before.empty()) {
    out += before;
    out += "\n\n";
  }
  out += trimTrailingLineFeeds(block);
  if (!after.empty()) {
    out += "\n\n";
    out += after;
  }
  out += '\n';
  return out;
}

constexpr std::string_view kNFSRunning = "/sbin/nfsd status 2>/dev/null | /usr/bin/grep -q 'is running'";

std::string darwinNFSAdminScript(std::string_view exportsPath, std::string_view confPath, bool restart) {
  const std::string exports = quoteShell(exportsPath);
  const std::string conf = quoteShell(confPath);
  std::string reload = "/sbin/nfsd update";
  if (restart) {
    reload += "\n/sbin/nfsd restart\n/bin/sleep 1\n";
    reload += fmt::format("if ! {}; then /sbin/nfsd start; fi", kNFSRunning);
  }
  const std::string lines[] = {
      "set -e",
      "/usr/bin/touch /etc/exports /etc/nfs.conf",
      "/bin/chmod 0644 /etc/exports /etc/nfs.conf",
      fmt::format("/sbin/nfsd -F {} checkexports", exports),
      fmt::format("/usr/bin/install -m 0644 {} /etc/exports", exports),
      fmt::format("/usr/bin/install -m 0644 {} /etc/nfs.conf", conf),
      "/sbin/nfsd enable",
      fmt::format("if {}; then\n  {}\nelse\n  /sbin/nfsd start\nfi", kNFSRunning, reload),
      fmt::format("if ! /usr/bin/cmp -s {} /etc/exports; then\n"
                  "  echo 'NFS exports did not land on /etc/exports' >&2\n  exit 1\nfi",
                  exports),
      fmt::format("if ! /usr/bin/cmp -s {} /etc/nfs.conf; then\n"
                  "  echo 'NFS conf did not land on /etc/nfs.conf' >&2\n  exit 1\nfi",
                  conf),
  };
  std::string out;
  for (const auto& line : lines) {
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

}  // namespace

std::string RenderDarwinNFSManagedBlock(std::span<const DarwinNFSExportSpec> specs, uint32_t uid, uint32_t gid) {
  return renderDarwinNFSManagedBlock(specs, uid, gid);
}

std::string ReplaceManagedBlock(std::string_view content, std::string_view beginMarker, std::string_view endMarker,
                                std::string_view block) {
  return replaceManagedBlock(content, beginMarker, endMarker, block);
}

std::string RenderDarwinNFSAdminScript(std::string_view exportsPath, std::string_view confPath, bool restart) {
  return darwinNFSAdminScript(exportsPath, confPath, restart);
}

}  // namespace quillmere::hostnfs
