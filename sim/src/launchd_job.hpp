// Job definitions of the simulated launchd: what a property list in /Library/LaunchDaemons says
// about one job, read and checked the way launchctl bootstrap does.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qmsim::launchd {

// Seconds on the monotonic clock.
double monotonicNow();

// launchd's own log, /var/run/qm-sim/launchd.log; lines start with "launchd[1]: ".
void openLog(const std::string& path);
void logLine(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

enum class KeepAlive { None, Always, OnFailure, OnSuccess };

struct JobDefinition {
  std::string label;
  std::string plistPath;
  std::string program;
  std::vector<std::string> args;
  bool runAtLoad = false;
  KeepAlive keepAlive = KeepAlive::None;
  int throttle = 10;
  int exitTimeout = 20;
  std::string userName;
  std::string stdoutPath;
  std::string stderrPath;

  // RunAtLoad, KeepAlive true, or a KeepAlive dictionary naming SuccessfulExit.
  bool startsOnLoad() const { return runAtLoad || keepAlive != KeepAlive::None; }
};

// Reads the property list at `path`: a regular file owned by root and not writable by group or
// others, an XML dictionary with a Label and a Program or ProgramArguments.
std::optional<JobDefinition> readJobDefinition(const std::string& path, std::string* err);

}  // namespace qmsim::launchd
