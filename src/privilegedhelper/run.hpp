// Command-line entry: the mode chosen by a flag, the socket daemon, and the client side of the
// helper socket.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/fs.hpp"
#include "privilegedhelper/server.hpp"

namespace quillmere::privilegedhelper {

inline constexpr const char* kHelperSocketPath = "/Library/PrivilegedHelperTools/com.quillmere.privhelper.sock";
inline constexpr auto kDialTimeout = std::chrono::seconds(5);

// The modes; each returns the process exit status. runDaemon is here; the others belong to their
// own units.
enum class Mode { UpdateEnrollment, InstallRoles, RecoveryWorker, Daemon, ManagedNFSSupervisor };
int runUpdateEnrollment(const std::vector<std::string>& args);
int runInstallRoles(const std::vector<std::string>& args);
int runRecoveryWorker(const std::vector<std::string>& args);
int runManagedNFSSupervisor();

// The mode that a command line asks for: the enrollment flag anywhere after the program name,
// every other flag only as the first argument.
std::optional<Mode> selectMode(const std::vector<std::string>& args);
// Runs the mode selected by the command line; returns whether one ran and its exit status.
std::pair<bool, int> RunIfRequested(const std::vector<std::string>& args);

int runDaemon();
// Serves on `socketPath` until SIGTERM or SIGINT, lets the requests in flight finish, and then ends
// the process by that signal with its default action, so that launchd sees the termination.
int runDaemonAt(const std::string& socketPath);
// Raises the soft limit of open descriptors to the hard limit (every connection holds one).
void raiseDescriptorLimit();
Result<Listener> listenDarwin(const std::string& socketPath = kHelperSocketPath);
Result<UniqueFd> dialDarwin(const Context& ctx, const std::string& socketPath = kHelperSocketPath);
// Installs the platform's operations that the portable defaults stand in for (the dialler).
void installPlatformOperations();

}  // namespace quillmere::privilegedhelper
