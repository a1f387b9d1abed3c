// File-system steps of bundle handling, all resolved beneath a confining directory handle.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/fs.hpp"

namespace quillmere::helperupdate {

// A confining handle on the directory `name` beneath `parent`. The directory is reached through
// `parent` without following a final link, and the handle is proved to be that very directory.
Result<ConfinedDir> openConfinedSubdir(const ConfinedDir& parent, std::string_view name);
// Creates `rel` and its missing parents with `mode`; an existing directory is fine, anything
// else in the way fails.
Status mkdirAllBeneath(const ConfinedDir& dir, std::string_view rel, mode_t mode);
// Creates the directory `rel` with exactly `mode`, whatever the umask; it must not exist.
Status mkdirExactBeneath(const ConfinedDir& dir, std::string_view rel, mode_t mode);
// Removes `rel` and everything below it without following any link; a missing name is fine.
Status removeTreeBeneath(const ConfinedDir& dir, std::string_view rel);
// The target of the link `rel` (the link itself, never followed).
Result<std::string> readLinkBeneath(const ConfinedDir& dir, std::string_view rel);
// The names in directory `rel` (without "." and ".."), sorted.
Result<std::vector<std::string>> listDirBeneath(const ConfinedDir& dir, std::string_view rel);
// The parent of a relative path ("." for a single name).
std::string parentPath(std::string_view rel);
// "rel/name", or "name" when rel is ".".
std::string joinRel(std::string_view rel, std::string_view name);

}  // namespace quillmere::helperupdate
