#include "buildinfo/buildinfo.hpp"

#include "base/strings.hpp"
#include "buildinfo_config.h"

namespace quillmere::buildinfo {

std::string normalizeVersion(std::string_view raw) {
  if (!raw.empty() && raw.front() == 'v') raw.remove_prefix(1);
  auto v = std::string(trimSpace(raw));
  return v.empty() ? "dev" : v;
}

std::string Version() {
  return normalizeVersion(QM_BUILD_VERSION_TEXT);
}

std::string ReleasePublicKeyText() {
  return QM_RELEASE_PUBLIC_KEY_TEXT;
}

}  // namespace quillmere::buildinfo
