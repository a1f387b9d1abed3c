#include "emergencygate/gate.hpp"

#include <algorithm>
#include <string>

#include "base/strings.hpp"

namespace quillmere::emergencygate {

namespace {
constexpr std::string_view kExecutableSuffix = "/contents/macos/quillmere";
constexpr std::string_view kCandidatePrefix = "quillmere.app.previous-update.candidate.";
}  // namespace

bool isManagedDarwinDesktopAppExecutable(std::string_view raw) {
  std::string p = cleanPath(trimSpace(raw));
  std::replace(p.begin(), p.end(), '\\', '/');
  std::transform(p.begin(), p.end(), p.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (p.size() < kExecutableSuffix.size() ||
      p.compare(p.size() - kExecutableSuffix.size(), std::string::npos, kExecutableSuffix) != 0) {
    return false;
  }
  std::string before = p.substr(0, p.size() - kExecutableSuffix.size());
  auto slash = before.find_last_of('/');
  std::string name = slash == std::string::npos ? before : before.substr(slash + 1);
  if (name == "quillmere.app" || name == "quillmere.app.previous-update") return true;
  if (!hasPrefix(name, kCandidatePrefix)) return false;
  std::string_view rest = std::string_view(name).substr(kCandidatePrefix.size());
  if (rest.empty()) return false;
  return std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace quillmere::emergencygate
