// Held calls: while the switch pause-TOOL is on, each call of TOOL (launchctl, ditto) waits
// before it acts until a test releases it, so that the test can stop the host at a known step.
//
// A held call is recorded as /var/run/qm-sim/paused/TOOL/STAMP-PID holding "PID ARGS...";
// removing the record releases it, and so does turning the switch off.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace qmsim {

// Names of the tools that can be held.
bool isPausableTool(const std::string& tool);
// The folder of TOOL's held calls; created writable for every user (calls run as any user).
std::string pausedDir(const std::string& tool);
bool makePausedDir(const std::string& tool);

// Returns at once when the switch is off; otherwise records the call of `pid` and returns once
// it is released.
void holdIfPaused(const std::string& tool, pid_t pid, const std::vector<std::string>& args);

// qm-sim-pause list|wait|release|hold ...
int pauseMain(int argc, char** argv);

}  // namespace qmsim
