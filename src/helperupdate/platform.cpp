#include "helperupdate/platform.hpp"

#include <unistd.h>

#include "base/fs.hpp"
#include "platform/ops.hpp"

namespace quillmere::helperupdate {

std::string platformInstalledUpdateRoot() {
  return "/Library/Application Support/Quillmere/HelperUpdate";
}

Platform defaultPlatform() {
  Platform p;
  // One provider for the whole process: the host table's entry when it has one.
  p.installedUpdateRoot = []() -> Result<std::string> {
    auto& provider = quillmere::platform::ops().installedUpdateRoot;
    if (provider) return provider();
    return platformInstalledUpdateRoot();
  };
  p.effectiveUserID = [] { return ::geteuid(); };
  p.fullFlush = [](int fd) { return quillmere::fullFlush(fd); };
  return p;
}

Platform& platform() {
  static Platform table = defaultPlatform();
  return table;
}

ScopedPlatform::ScopedPlatform(Platform replacement) : saved_(platform()) {
  // Entries left empty keep the current operation.
  Platform& p = platform();
  if (replacement.installedUpdateRoot) p.installedUpdateRoot = std::move(replacement.installedUpdateRoot);
  if (replacement.effectiveUserID) p.effectiveUserID = std::move(replacement.effectiveUserID);
  if (replacement.fullFlush) p.fullFlush = std::move(replacement.fullFlush);
}

ScopedPlatform::~ScopedPlatform() {
  platform() = std::move(saved_);
}

}  // namespace quillmere::helperupdate
