// Supervision of the simulated launchd's jobs: loading, spawning, restarting and removing.
//
// When a job's process exits, what is left of its process group is killed, and the job is
// started again when its KeepAlive asks for it, but never sooner than ThrottleInterval seconds
// after its previous start. bootout sends SIGTERM and, after ExitTimeOut seconds, SIGKILL; it
// completes once the process has exited.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "launchd_job.hpp"

namespace qmsim::launchd {

// A loaded job: its definition and the state of its runs.
struct Job {
  JobDefinition def;
  pid_t pid = 0;
  int runs = 0;
  std::optional<int> lastWait;  // wait status of the last run
  double lastStart = -1e9;
  std::optional<double> restartAt;
  bool removing = false;
  std::optional<double> killAt;
  bool startAfterExit = false;  // kickstart -k of a running job
  std::vector<int> bootoutWaiters;
};

// Restores, in a freshly forked child, the signal mask and dispositions launchd changed.
void resetChildSignals(const sigset_t& origMask);

class Supervisor {
 public:
  // `bootoutDone` is called with each waiter of a bootout once its job is gone.
  Supervisor(const sigset_t& origMask, std::function<void(int waiter)> bootoutDone)
      : origMask_(origMask), bootoutDone_(std::move(bootoutDone)) {}

  // Loads the job of a property list and starts it when it starts on load. Returns the
  // bootstrap status (0; 2 when the file is missing; 5 otherwise) with a line of detail in *err.
  int load(const std::string& path, std::string* err);
  // Loads every property list of /Library/LaunchDaemons, in name order.
  void loadAll();

  // The loaded job named by "system/LABEL" that is not being removed.
  Job* find(const std::string& target);
  const std::map<std::string, Job>& jobs() const { return jobs_; }

  // Starts removing the job; returns true when it is gone at once, false when `waiter` will be
  // told through bootoutDone once its process has exited.
  bool bootout(Job& j, int waiter);
  // Starts the job unless it runs; with `kill`, a running job is killed and started again.
  void kickstart(Job& j, bool kill);

  // Records the exit of a child; false when the child is no job's.
  bool onChildExit(pid_t pid, int status);
  // Kills jobs whose exit timeout elapsed and restarts those whose throttle elapsed.
  void runTimers();
  // Milliseconds until the next timer, -1 when none is armed.
  int pollTimeoutMs() const;

 private:
  void start(Job& j);
  void remove(const std::string& label);

  sigset_t origMask_;
  std::function<void(int)> bootoutDone_;
  std::map<std::string, Job> jobs_;
};

}  // namespace qmsim::launchd
