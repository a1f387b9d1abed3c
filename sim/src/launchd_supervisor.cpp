#include "launchd_supervisor.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common.hpp"

namespace qmsim::launchd {

void resetChildSignals(const sigset_t& origMask) {
  sigprocmask(SIG_SETMASK, &origMask, nullptr);
  for (int s : {SIGCHLD, SIGTERM, SIGINT, SIGHUP, SIGPIPE}) signal(s, SIG_DFL);
}

int Supervisor::load(const std::string& path, std::string* err) {
  auto def = readJobDefinition(path, err);
  if (!def) {
    *err = path + ": " + *err;
    return pathExists(path) ? 5 : 2;
  }
  if (jobs_.count(def->label)) {
    *err = "Service " + def->label + " is already loaded in the system domain";
    return 5;
  }
  auto& j = jobs_[def->label];
  j.def = std::move(*def);
  logLine("%s: loaded from %s", j.def.label.c_str(), path.c_str());
  if (j.def.startsOnLoad()) start(j);
  return 0;
}

void Supervisor::loadAll() {
  DIR* d = ::opendir("/Library/LaunchDaemons");
  if (!d) return;
  std::vector<std::string> names;
  while (auto* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n.size() > 6 && n.ends_with(".plist")) names.push_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (auto& n : names) {
    std::string err;
    if (load("/Library/LaunchDaemons/" + n, &err) != 0) logLine("boot: %s: %s", n.c_str(), err.c_str());
  }
}

Job* Supervisor::find(const std::string& target) {
  if (!startsWith(target, "system/")) return nullptr;
  auto it = jobs_.find(target.substr(7));
  return it == jobs_.end() || it->second.removing ? nullptr : &it->second;
}

void Supervisor::start(Job& j) {
  const JobDefinition& d = j.def;
  j.restartAt.reset();
  uid_t uid = 0;
  gid_t gid = 0;
  std::string home = "/var/root";
  bool userOk = d.userName.empty() || lookupUser(d.userName, &uid, &gid, &home);
  for (auto* p : {&d.stdoutPath, &d.stderrPath})
    if (!p->empty()) mkdirs(dirName(*p));
  pid_t p = ::fork();
  if (p < 0) {
    logLine("%s: fork: %s", d.label.c_str(), std::strerror(errno));
    return;
  }
  if (p == 0) {
    resetChildSignals(origMask_);
    ::setsid();
    int in = ::open("/dev/null", O_RDONLY);
    auto outFile = [](const std::string& path) {
      return path.empty() ? ::open("/dev/null", O_WRONLY) : ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    };
    int out = outFile(d.stdoutPath);
    int err = outFile(d.stderrPath);
    ::dup2(in, 0);
    ::dup2(out < 0 ? in : out, 1);
    ::dup2(err < 0 ? in : err, 2);
    for (int fd = 3; fd < 1024; ++fd) ::close(fd);
    if (!userOk) {
      std::fprintf(stderr, "launchd: %s: unknown user %s\n", d.label.c_str(), d.userName.c_str());
      _exit(78);
    }
    if (!d.userName.empty()) {
      if (::setgid(gid) != 0 || ::initgroups(d.userName.c_str(), gid) != 0 || ::setuid(uid) != 0) _exit(78);
    }
    (void)!::chdir("/");
    std::vector<std::string> env = {"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "HOME=" + home, "SHELL=/bin/sh",
                                    "XPC_SERVICE_NAME=" + d.label};
    if (!d.userName.empty()) {
      env.push_back("USER=" + d.userName);
      env.push_back("LOGNAME=" + d.userName);
    }
    std::vector<char*> av, ev;
    for (auto& s : d.args) av.push_back(const_cast<char*>(s.c_str()));
    av.push_back(nullptr);
    for (auto& s : env) ev.push_back(const_cast<char*>(s.c_str()));
    ev.push_back(nullptr);
    ::execve(d.program.c_str(), av.data(), ev.data());
    std::fprintf(stderr, "launchd: %s: exec %s: %s\n", d.label.c_str(), d.program.c_str(), std::strerror(errno));
    _exit(78);
  }
  j.pid = p;
  j.runs++;
  j.lastStart = monotonicNow();
  logLine("%s: started pid %d", d.label.c_str(), p);
}

void Supervisor::remove(const std::string& label) {
  auto it = jobs_.find(label);
  if (it == jobs_.end()) return;
  auto waiters = std::move(it->second.bootoutWaiters);
  logLine("%s: removed", label.c_str());
  jobs_.erase(it);
  for (int w : waiters) bootoutDone_(w);
}

bool Supervisor::bootout(Job& j, int waiter) {
  j.restartAt.reset();
  if (j.pid <= 0) {
    remove(j.def.label);
    return true;
  }
  j.removing = true;
  j.bootoutWaiters.push_back(waiter);
  ::kill(j.pid, SIGTERM);
  j.killAt = monotonicNow() + j.def.exitTimeout;
  return false;
}

void Supervisor::kickstart(Job& j, bool kill) {
  if (j.pid > 0 && kill) {
    ::kill(j.pid, SIGKILL);
    j.startAfterExit = true;
  } else if (j.pid <= 0) {
    start(j);
  }
}

bool Supervisor::onChildExit(pid_t pid, int status) {
  for (auto& [label, j] : jobs_) {
    if (j.pid != pid) continue;
    j.pid = 0;
    j.lastWait = status;
    j.killAt.reset();
    ::kill(-pid, SIGKILL);  // what is left of the job's process group
    logLine("%s: pid %d exited (%s %d)", label.c_str(), pid, WIFSIGNALED(status) ? "signal" : "status",
            WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status));
    if (j.removing) {
      remove(label);
      return true;
    }
    if (j.startAfterExit) {
      j.startAfterExit = false;
      start(j);
      return true;
    }
    bool success = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    KeepAlive k = j.def.keepAlive;
    bool again =
        k == KeepAlive::Always || (k == KeepAlive::OnFailure && !success) || (k == KeepAlive::OnSuccess && success);
    if (!again) return true;
    double now = monotonicNow();
    double at = std::max(now, j.lastStart + j.def.throttle);
    if (at > now)
      logLine("%s: service only ran for %.0f seconds; pushing respawn out by %.0f seconds", label.c_str(),
              now - j.lastStart, at - now);
    j.restartAt = at;
    return true;
  }
  return false;
}

void Supervisor::runTimers() {
  double t = monotonicNow();
  for (auto& [label, j] : jobs_) {
    if (j.killAt && t >= *j.killAt && j.pid > 0) {
      logLine("%s: exit timeout elapsed; sending SIGKILL", label.c_str());
      ::kill(j.pid, SIGKILL);
      j.killAt.reset();
    }
  }
  for (auto& [label, j] : jobs_)
    if (j.restartAt && t >= *j.restartAt && j.pid <= 0 && !j.removing) start(j);
}

int Supervisor::pollTimeoutMs() const {
  double next = -1;
  for (auto& [l, j] : jobs_) {
    for (auto& w : {j.killAt, j.restartAt})
      if (w && (next < 0 || *w < next)) next = *w;
  }
  if (next < 0) return -1;
  double ms = (next - monotonicNow()) * 1000;
  return ms <= 0 ? 0 : static_cast<int>(ms) + 1;
}

}  // namespace qmsim::launchd
