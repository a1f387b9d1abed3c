#include "privilegedhelper/nfs_reconcile.hpp"

#include "base/strings.hpp"
#include "hostnfs/render.hpp"
#include "privilegedhelper/nfs_supervisor.hpp"

namespace quillmere::privilegedhelper {

namespace {

std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t at = 0;
  for (;;) {
    size_t nl = text.find('\n', at);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(at));
      return lines;
    }
    lines.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
}

}  // namespace

std::set<std::string> ownedNFSExportLines(const std::vector<NFSExportEntry>& entries, uint32_t uid, uint32_t gid) {
  std::set<std::string> owned;
  for (const auto& e : entries) {
    const hostnfs::DarwinNFSExportSpec spec{e.HostPath, e.ClientIP, e.Network, e.Mask};
    std::string block = hostnfs::RenderDarwinNFSManagedBlock(std::span(&spec, 1), uid, gid);
    for (auto line : splitLines(block)) {
      if (!line.empty() && line.front() != '#') owned.emplace(line);
    }
  }
  return owned;
}

Status verifyRetainedNFSBlock(const std::string& text, const std::set<std::string>& owned, bool privateFile) {
  const std::string_view begin = hostnfs::DarwinNFSExportsBeginMarker;
  const std::string_view end = hostnfs::DarwinNFSExportsEndMarker;
  bool beginSeen = false, inside = false, endSeen = false;
  for (auto line : splitLines(text)) {
    if (line == begin) {
      if (beginSeen) return fail("ambiguous managed exports");
      beginSeen = inside = true;
    } else if (line == end) {
      if (!inside) return fail("ambiguous managed exports");
      endSeen = true;
      inside = false;
    } else if (line.find(begin) != std::string_view::npos || line.find(end) != std::string_view::npos) {
      return fail("ambiguous managed exports");
    } else if (auto t = trimSpace(line); t.empty() || t.front() == '#') {
      continue;
    } else if (inside) {
      if (!owned.contains(std::string(line))) return fail("managed export has no retained ownership");
    } else if (privateFile) {
      return fail("private export has no retained ownership");
    }
  }
  if (inside || beginSeen != endSeen) return fail("incomplete managed exports");
  return ok();
}

Status verifyRetainedNFSExports(const std::vector<NFSExportEntry>& entries, const PeerIdentity& identity) {
  const auto owned = ownedNFSExportLines(entries, identity.UID, identity.GID);
  const struct {
    const char* path;
    bool privateFile;
  } files[] = {{kSystemExportsPath, false}, {kPrivateExportsPath, true}};
  for (const auto& f : files) {
    auto text = nfsOps().readFile(f.path);
    if (!text) {
      if (isNotExist(text.error())) continue;
      return fail(text.error());
    }
    if (auto s = verifyRetainedNFSBlock(*text, owned, f.privateFile); !s) {
      return fail(Error::wrap(fmt::format("cannot reconcile NFS exports at {}", f.path), s.error()));
    }
  }
  return ok();
}

Status lockConditionalNFSRelease(const Context& ctx) {
  for (;;) {
    if (auto e = ctx->err()) return fail(e);
    if (nfsLock().try_lock()) return ok();
    ctx->waitFor(std::chrono::milliseconds(20));
  }
}

}  // namespace quillmere::privilegedhelper
