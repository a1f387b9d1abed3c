#include "hostnfs/render.hpp"

#include <fmt/format.h>

#include "base/strings.hpp"

namespace quillmere::hostnfs {
namespace {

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

// Export paths are quoted the way Go's %q quotes text, which is the escaping the exports parser
// reads back.
std::string quoteExportsPath(std::string_view path) {
  return goQuote(path);
}

namespace {

// The request admits white space around an address, line breaks included. Written as it came, a
// line break would end the export line early: the rest of the line would read as an export of
// the folder to every host. Each line break is written as a blank, so a spec stays one line.
std::string oneLine(std::string_view value) {
  std::string out(value);
  for (char& c : out) {
    if (c == '\n' || c == '\r' || c == '\v' || c == '\f') c = ' ';
  }
  return out;
}

}  // namespace

std::string renderDarwinNFSExportLine(std::string_view hostPath, std::string_view clientIP, std::string_view network,
                                      std::string_view mask, uint32_t uid, uint32_t gid) {
  std::string quoted = quoteExportsPath(cleanPath(hostPath));
  if (!trimSpace(clientIP).empty()) {
    return fmt::format("{} -alldirs -mapall={}:{} {}\n", quoted, uid, gid, oneLine(clientIP));
  }
  return fmt::format("{} -alldirs -mapall={}:{} -network {} -mask {}\n", quoted, uid, gid, oneLine(network),
                     oneLine(mask));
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
