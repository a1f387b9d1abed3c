// Retained-export ownership: before a conditional change and after every release, every export
// line inside the helper's managed blocks must be one that the caller's own entries render, and
// the private exports file may hold no other export line at all.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "privilegedhelper/nfs_apply.hpp"

namespace quillmere::privilegedhelper {

// The export lines (without line feed) that `entries` render for uid:gid.
std::set<std::string> ownedNFSExportLines(const std::vector<NFSExportEntry>& entries, uint32_t uid, uint32_t gid);

// Tests /etc/exports (lines outside the block are others') and the private exports file (every
// export line must be owned). Missing files pass; other read errors are returned unchanged.
Status verifyRetainedNFSExports(const std::vector<NFSExportEntry>& entries, const PeerIdentity& identity);
Status verifyRetainedNFSBlock(const std::string& text, const std::set<std::string>& owned, bool privateFile);

// Takes the NFS lock, polling every 20 milliseconds until the context ends; on success the caller
// holds the lock and must unlock it.
Status lockConditionalNFSRelease(const Context& ctx);

}  // namespace quillmere::privilegedhelper
