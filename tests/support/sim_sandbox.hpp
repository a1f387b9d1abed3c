// A simulated macOS host for end-to-end tests: starts a sandbox (sim/qm-sim), runs commands
// inside it while it stays up, and tears it down: cleanly, or all at once as in a crash. A
// sandbox booted from a state directory is a host that can be booted again after either.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace quillmere::testsupport {

struct SimResult {
  int status = -1;  // exit status; 128 + signal when killed
  std::string out;
  std::string err;
};

struct SimRunOptions {
  std::string user;              // "UID:GID"; empty runs as root
  std::string input;             // written to the command's standard input
  std::vector<std::string> env;  // extra "K=V"
};

class SimSandbox {
 public:
  SimSandbox() = default;
  SimSandbox(const SimSandbox&) = delete;
  SimSandbox& operator=(const SimSandbox&) = delete;
  ~SimSandbox();

  // Why sandboxes cannot run here (not root, runner not built); empty when they can.
  static std::string UnavailableReason();
  static std::string RunnerPath();

  // Starts the sandbox; `binds` are host paths made visible at the same path inside.
  bool Start(const std::vector<std::string>& binds = {}, std::string* err = nullptr);
  // Boots a host whose disk (the overlay's upper layer and /var/tmp) is kept in `stateDir` on
  // the host: the host's own files are laid out on its first boot only, /run and /tmp are new.
  bool Boot(const std::string& stateDir, const std::vector<std::string>& binds = {}, std::string* err = nullptr);
  // Stops it and waits until every process of it is gone. Returns the runner's exit status.
  int Stop();
  // Crashes it (`qm-sim crash`): every process of the sandbox, PID 1 included, killed at once
  // with SIGKILL, nothing cleaned up. Returns the runner's exit status (137), or -1 with the
  // reason in *err when the crash did not complete.
  int Crash(std::string* err = nullptr);

  SimResult Run(const std::vector<std::string>& argv, const SimRunOptions& opts = {}) const;
  SimResult Sh(const std::string& script, const SimRunOptions& opts = {}) const;

  // The host's view of a path inside the running sandbox.
  std::string HostPath(const std::string& sandboxPath) const;
  pid_t InitPid() const { return init_; }

  // Held calls of a paused tool ("launchctl", "ditto"; switch pause-TOOL): waits up to
  // `seconds` for one and returns the pid of the oldest, 0 when none came.
  pid_t WaitHeld(const std::string& tool, int seconds = 20) const;
  // Lets one held call go on; false when no call of that pid is held.
  bool Release(const std::string& tool, pid_t pid) const;

 private:
  bool Launch(const std::vector<std::string>& extraArgs, const std::vector<std::string>& binds, std::string* err);

  pid_t runner_ = 0;
  pid_t init_ = 0;
};

// Runs a program on the host with captured output (no shell).
SimResult RunCaptured(const std::vector<std::string>& argv, const std::string& input = "");

}  // namespace quillmere::testsupport
