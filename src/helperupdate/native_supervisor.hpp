// The launchd side of an update on macOS: the helper job, which runs the daemon from the installed
// app bundle, and the recovery job, which runs the recovery worker from the copy kept in the
// protected store. Arming the recovery job is what makes an update crash-safe: once loaded,
// launchd starts the worker at once, again after every unsuccessful exit and again after a
// reboot, until the transaction disarms it. All job control goes through /bin/launchctl; both
// property lists are replaced atomically.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/subprocess.hpp"
#include "helperupdate/bundle_native.hpp"
#include "helperupdate/store.hpp"
#include "helperupdate/update_interfaces.hpp"

namespace quillmere::helperupdate {

inline constexpr std::string_view helperJobLabel = "com.quillmere.privilegedhelper";
inline constexpr std::string_view recoveryJobLabel = "com.quillmere.privilegedhelper.recovery";
inline constexpr std::string_view helperJobArgument = "--quillmere-privileged-helper";
inline constexpr std::string_view recoveryJobArgument = "--quillmere-helper-recovery";
inline constexpr std::string_view launchctlProgram = "/bin/launchctl";
inline constexpr std::string_view launchDaemonsDir = "/Library/LaunchDaemons";
// What launchctl bootout reports for a job that is not loaded.
inline constexpr int launchctlNotLoaded = 113;

// Runs launchctl with the arguments (the program is not among them); fails only when it cannot
// be started.
using LaunchctlRunner = std::function<Result<CommandResult>(const Context&, const std::vector<std::string>&)>;

// /bin/launchctl bound to the context, its output discarded.
Result<CommandResult> runLaunchctl(const Context& ctx, const std::vector<std::string>& args);

// Success means exit status 0; otherwise the error carries the status or the failure to start.
Status nativeLaunchctl(const Context& ctx, const LaunchctlRunner& run, const std::vector<std::string>& args);

// The job's property list on one line: label, program and argument, started at load, restarted
// after any unsuccessful exit at most once a minute, as root. The program path is XML-escaped.
std::string helperPlist(std::string_view label, std::string_view program, std::string_view argument);

// Replaces `destination` through a fresh ".quillmere-helper-<random>" beside it (mode 0644,
// flushed), then flushes the directory. The temporary name never outlives the call.
Status writeNativePlist(const std::string& destination, std::string_view bytes);

// Where the jobs live and how launchctl is run. The defaults are the system's; tests point them
// elsewhere.
struct NativeJobs {
  std::string launchDaemons = std::string(launchDaemonsDir);
  std::string stableBundle = std::string(stableHelperBundlePath);
  LaunchctlRunner launchctl = runLaunchctl;

  std::string helperPlistPath() const { return launchDaemons + "/" + std::string(helperJobLabel) + ".plist"; }
  std::string recoveryPlistPath() const { return launchDaemons + "/" + std::string(recoveryJobLabel) + ".plist"; }
};

class NativeSupervisor final : public Supervisor {
 public:
  // Verifies the recovery copy, writes the recovery job and loads it unless it is loaded already.
  // The journal's content is not used.
  Status Arm(const Context& ctx, const Journal& j) const override;
  // Removes the transaction's leftovers and the recovery job. When the worker disarms its own
  // job, the boot-out ends the worker itself; everything that matters is saved before.
  Status Disarm(const Context& ctx, std::string_view transaction) const override;
  Status Health(const Context& ctx, const Version& v, std::string_view nonce) const override;
  // Installs the active version at the stable path, rewrites the helper job and loads it.
  Status Start(const Context& ctx) const override;
  // Boots the helper job out; a job that is not loaded counts as stopped.
  Status Stop(const Context& ctx) const override;

  // The recovery copy is exactly the recovery release, before it is trusted to run as root.
  Status verifyRecovery(const Context& ctx) const;

  const NativeJobs& jobs() const { return jobs_; }

 private:
  friend Result<NativeSupervisor> NewNativeSupervisor(const ProtectedStore*, const HealthVerifier*, NativeJobs);
  friend struct NativeSupervisorTestAccess;
  NativeSupervisor(const ProtectedStore* store, const HealthVerifier* health, NativeJobs jobs)
      : store_(store), health_(health), jobs_(std::move(jobs)) {}
  Status launchctl(const Context& ctx, const std::vector<std::string>& args) const {
    return nativeLaunchctl(ctx, jobs_.launchctl, args);
  }

  const ProtectedStore* store_;
  const HealthVerifier* health_;
  NativeJobs jobs_;
};

// The store and the health verifier must outlive the supervisor. Both must be given; the store
// must pass its authority check, and its current and recovery versions must be app bundles.
Result<NativeSupervisor> NewNativeSupervisor(const ProtectedStore* store, const HealthVerifier* health,
                                             NativeJobs jobs = {});

}  // namespace quillmere::helperupdate
