// A parent folder for test stores whose every ancestor is root-owned and writable by no one else,
// as the role store's writers and readers demand. The build tree qualifies when it lies in such a
// chain; a checkout under /tmp (world-writable) does not, and then a private folder under /run is
// used instead.
#pragma once

#include <sys/stat.h>

#include <string>

#include "base/fs.hpp"

namespace quillmere::testsupport {

inline bool chainIsProtected(const std::string& dir) {
  std::string p = dir;
  while (true) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0 || (st.st_mode & 022) != 0) {
      return false;
    }
    if (p == "/") return true;
    p = dirName(p);
  }
}

inline std::string protectedScratchParent() {
  if (chainIsProtected(QM_BINARY_DIR)) return QM_BINARY_DIR;
  const std::string fallback = "/run/quillmere-tests";
  ::mkdir(fallback.c_str(), 0700);
  ::chmod(fallback.c_str(), 0700);
  return fallback;
}

}  // namespace quillmere::testsupport
