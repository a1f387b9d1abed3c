// Rules over a whole unpacked bundle that no single entry can decide: where chains of links lead,
// whether a name is valid UTF-8 as the target's file system requires, and that every parent of a
// recorded path is a real directory.
#pragma once

#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/fs.hpp"
#include "helperupdate/bundle_index.hpp"

namespace quillmere::helperupdate {

// Hops through recorded links that one resolution may take.
inline constexpr int maxBundleLinkHops = 40;

// True when every byte belongs to a valid UTF-8 sequence.
bool validUTF8(std::string_view s);

// Resolves every recorded link's target through the recorded links (a link met on the way is
// followed, at most maxBundleLinkHops times): each must stay inside the bundle, else "helper
// bundle link escapes root". A chain whose every link is lexically safe can still climb out.
Status checkBundleLinkChains(const std::vector<bundleEntry>& entries);

// Every ancestor directory of every recorded path must be a real directory, never a link or a
// file, so that no recorded path is reached through a link: else "helper bundle directory
// changed". Parents are checked before their children.
Status checkBundleParents(const ConfinedDir& dir, const std::vector<bundleEntry>& entries);

}  // namespace quillmere::helperupdate
