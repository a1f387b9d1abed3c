// The operations of the update store that reach the host: where the installed update trust
// lives, who the process runs as, and the full flush of a file. Tests replace them with a
// ScopedPlatform for the length of one test.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

#include "base/error.hpp"

namespace quillmere::helperupdate {

// "/Library/Application Support/Quillmere/HelperUpdate"; never fails.
std::string platformInstalledUpdateRoot();

struct Platform {
  // Directory of the installed update trust (defaults to platformInstalledUpdateRoot).
  std::function<Result<std::string>()> installedUpdateRoot;
  // The process's effective user id (defaults to geteuid).
  std::function<uid_t()> effectiveUserID;
  // Flushes a file or directory to the storage device (defaults to fullFlush).
  std::function<Status(int fd)> fullFlush;
};

// The process-wide table, with the host defaults filled in.
Platform& platform();
Platform defaultPlatform();

// Replaces the table for the lifetime of the object and restores the previous one after.
class ScopedPlatform {
 public:
  explicit ScopedPlatform(Platform replacement);
  ~ScopedPlatform();
  ScopedPlatform(const ScopedPlatform&) = delete;
  ScopedPlatform& operator=(const ScopedPlatform&) = delete;

 private:
  Platform saved_;
};

}  // namespace quillmere::helperupdate
