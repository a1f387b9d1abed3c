#include "helperupdate/bundle_links.hpp"

#include <sys/stat.h>

#include <deque>
#include <map>
#include <set>
#include <string>

#include "base/utf8.hpp"
#include "helperupdate/bundle_fs.hpp"

namespace quillmere::helperupdate {

namespace {

void appendElements(std::deque<std::string>& out, std::string_view path, bool front) {
  std::deque<std::string> parts;
  size_t at = 0;
  while (at <= path.size()) {
    size_t slash = path.find('/', at);
    if (slash == std::string_view::npos) slash = path.size();
    parts.emplace_back(path.substr(at, slash - at));
    at = slash + 1;
  }
  if (front) {
    out.insert(out.begin(), parts.begin(), parts.end());
  } else {
    out.insert(out.end(), parts.begin(), parts.end());
  }
}

std::string joinElements(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

}  // namespace

bool validUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    size_t n = utf8::decodeRune(s, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

Status checkBundleLinkChains(const std::vector<bundleEntry>& entries) {
  std::map<std::string, std::string, std::less<>> links;
  for (const auto& e : entries) {
    if (!e.Link.empty()) links.emplace(e.Path, e.Link);
  }
  for (const auto& [path, target] : links) {
    // Resolve "parent/target" element by element from the bundle root.
    std::deque<std::string> pending;
    std::string parent = parentPath(path);
    if (parent != ".") appendElements(pending, parent, false);
    appendElements(pending, target, false);
    std::vector<std::string> resolved;
    int hops = 0;
    while (!pending.empty()) {
      std::string element = std::move(pending.front());
      pending.pop_front();
      if (element.empty() || element == ".") continue;
      if (element == "..") {
        if (resolved.empty()) return fail("helper bundle link escapes root");
        resolved.pop_back();
        continue;
      }
      resolved.push_back(std::move(element));
      auto link = links.find(joinElements(resolved));
      if (link == links.end()) continue;
      // A link on the way: its target continues from the link's own directory.
      if (++hops > maxBundleLinkHops) return fail("helper bundle link escapes root");
      resolved.pop_back();
      appendElements(pending, link->second, true);
    }
  }
  return ok();
}

Status checkBundleParents(const ConfinedDir& dir, const std::vector<bundleEntry>& entries) {
  std::set<std::string> parents;  // in byte order a parent comes before everything below it
  for (const auto& e : entries) {
    for (std::string p = parentPath(e.Path); p != "." && p != "/" && parents.insert(p).second; p = parentPath(p)) {
    }
  }
  for (const auto& p : parents) {
    auto st = dir.lstatBeneath(p);
    if (!st || !S_ISDIR(st->st_mode)) return fail("helper bundle directory changed");
  }
  return ok();
}

}  // namespace quillmere::helperupdate
