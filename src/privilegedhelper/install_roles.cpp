#include "privilegedhelper/install_roles.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <optional>

#include "base/context.hpp"
#include "base/fs.hpp"
#include "base/strings.hpp"
#include "base/subprocess.hpp"
#include "platform/ops.hpp"
#include "privilegedhelper/local_roles.hpp"
#include "privilegedhelper/ops.hpp"

namespace quillmere::privilegedhelper {

namespace {

constexpr const char* kAppExecutable = "Contents/MacOS/quillmere";
constexpr const char* kDaemonExecutable = "quillmered";

// A decimal user id from 1 to 4294967295; digits only, no sign.
bool parseUserID(const std::string& text) {
  if (text.empty()) return false;
  uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  return ec == std::errc() && end == text.data() + text.size() && value != 0;
}

bool isLowerHex40(std::string_view s) {
  if (s.size() != 40) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

Result<std::string> cdHashFromCodesignOutput(std::string_view output) {
  constexpr std::string_view key = "CDHash=";
  size_t at = 0;
  while (at <= output.size()) {
    size_t nl = output.find('\n', at);
    std::string_view line = output.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    if (line.starts_with(key) && isLowerHex40(line.substr(key.size()))) return std::string(line.substr(key.size()));
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  return fail("installed executable CDHash unavailable");
}

Result<std::string> installedFileCDHash(const std::string& path) {
  {
    auto fd = TRY(openFile(path, O_RDONLY | O_NONBLOCK | O_NOCTTY));
    TRY(validateLocalRoleImage(fd.get()));
  }
  auto [ctx, cancel] = withTimeout(background(), kCodesignTimeout);
  ScopedCancel done(cancel);
  auto run = TRY(runCommand(ctx, {kCodesignTool, "--display", "--verbose=4", path}));
  if (!run.success()) return fail(run.asError());
  return cdHashFromCodesignOutput(run.out + run.err);
}

int runInstallRoles(const std::vector<std::string>& args) {
  if (args.size() != 4 && args.size() != 6) return 2;
  if (args[1] != kInstallRolesFlag || args[2] != "--user") return 2;
  const std::string& user = args[3];
  if (!parseUserID(user)) return 1;
  if (platform::ops().effectiveUserID() != 0) return 1;
  auto self = platform::ops().selfExecutable();
  if (!self) return 1;
  const std::string running = cleanPath(*self);
  if (running != kStableHelperExecutablePath) return 1;

  std::string app = running;
  if (args.size() == 6) {
    if (args[4] != "--client-bundle" || args[5] != kInstallWorkBundle) return 2;
    app = std::string(kInstallWorkBundle) + "/" + kAppExecutable;
  }
  auto appHash = installedFileCDHash(app);
  if (!appHash) return 1;

  std::optional<std::string> daemonHash;
  const std::string daemon = dirName(app) + "/" + kDaemonExecutable;
  struct stat st {};
  if (::stat(daemon.c_str(), &st) == 0) {
    auto h = installedFileCDHash(daemon);
    if (!h) return 1;
    daemonHash = *h;
  } else if (errno != ENOENT) {
    return 1;
  }

  if (!writeLocalRoles(installRoleRecords(user, *appHash, daemonHash))) {
    std::fputs("helper install role trust failed\n", stderr);
    return 1;
  }
  return 0;
}

}  // namespace quillmere::privilegedhelper
