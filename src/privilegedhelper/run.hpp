// Command-line entry: the mode chosen by a flag, the socket daemon, and the client side of the
// helper socket.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/fs.hpp"
#include "privilegedhelper/server.hpp"

namespace quillmere::privilegedhelper {

inline constexpr const char* kHelperSocketPath = "/Library/PrivilegedHelperTools/com.quillmere.privhelper.sock";
inline constexpr auto kDialTimeout = std::chrono::seconds(5);

// The modes; each returns the process exit status.
struct Modes {
  std::function<int(const std::vector<std::string>&)> runUpdateEnrollment;
  std::function<int(const std::vector<std::string>&)> runInstallRoles;
  std::function<int(const std::vector<std::string>&)> runRecoveryWorker;
  std::function<int()> runDaemon;
  std::function<int()> runManagedNFSSupervisor;
};
Modes& modes();

// Returns whether a mode ran and its exit status.
std::pair<bool, int> RunIfRequested(const std::vector<std::string>& args);

int runDaemon();
// Serves on `socketPath` until SIGTERM/SIGINT (used by runDaemon and by tests with another path).
int runDaemonAt(const std::string& socketPath);
Result<Listener> listenDarwin(const std::string& socketPath = kHelperSocketPath);
Result<UniqueFd> dialDarwin(const Context& ctx, const std::string& socketPath = kHelperSocketPath);
// Installs the platform's operations that the portable defaults stand in for (the dialler).
void installPlatformOperations();

}  // namespace quillmere::privilegedhelper
