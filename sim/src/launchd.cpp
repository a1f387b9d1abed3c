// launchd of the simulated host: the sandbox's init (PID 1) and the system domain of jobs that
// /bin/launchctl controls over a Unix socket.
//
// Jobs come from XML property lists. A job whose RunAtLoad is true, whose KeepAlive is true, or
// whose KeepAlive dictionary names SuccessfulExit is started when it is loaded. When a job's
// process exits, what is left of its process group is killed, and the job is started again when
// its KeepAlive asks for it, but never sooner than ThrottleInterval seconds after its previous
// start. bootout sends SIGTERM and, after ExitTimeOut seconds, SIGKILL.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common.hpp"
#include "plist.hpp"
#include "tools.hpp"

namespace qmsim {
namespace {

using json = nlohmann::json;

double now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

FILE* g_log = nullptr;

template <typename... A>
void logLine(const char* fmt, A... a) {
  if (!g_log) return;
  std::fprintf(g_log, "launchd[1]: ");
  std::fprintf(g_log, fmt, a...);
  std::fputc('\n', g_log);
  std::fflush(g_log);
}

enum class KeepAlive { None, Always, OnFailure, OnSuccess };

struct Job {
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

  pid_t pid = 0;
  int runs = 0;
  std::optional<int> lastWait;
  double lastStart = -1e9;
  std::optional<double> restartAt;
  bool removing = false;
  std::optional<double> killAt;
  std::vector<int> bootoutWaiters;
};

struct Reply {
  int code = 0;
  std::string out;
  std::string err;
};

std::optional<Job> jobFromPlist(const std::string& path, std::string* err) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    *err = errnoText(errno);
    return std::nullopt;
  }
  if (!S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & 022) != 0) {
    *err = "Path had bad ownership/permissions";
    return std::nullopt;
  }
  auto doc = readFile(path, err);
  if (!doc) return std::nullopt;
  std::string perr;
  auto pl = parsePlist(*doc, &perr);
  if (!pl || pl->kind != PlistValue::Kind::Dict) {
    *err = "invalid property list: " + (perr.empty() ? "top level is not a dictionary" : perr);
    return std::nullopt;
  }
  Job j;
  j.plistPath = path;
  auto str = [&](const char* key, std::string* out) -> bool {
    auto v = pl->find(key);
    if (!v) return true;
    if (v->kind != PlistValue::Kind::String) {
      *err = std::string(key) + " is not a string";
      return false;
    }
    *out = v->text;
    return true;
  };
  if (!str("Label", &j.label) || !str("Program", &j.program) || !str("UserName", &j.userName) ||
      !str("StandardOutPath", &j.stdoutPath) || !str("StandardErrorPath", &j.stderrPath))
    return std::nullopt;
  if (j.label.empty()) {
    *err = "missing Label";
    return std::nullopt;
  }
  if (auto a = pl->find("ProgramArguments")) {
    if (a->kind != PlistValue::Kind::Array) {
      *err = "ProgramArguments is not an array";
      return std::nullopt;
    }
    for (auto& s : a->array) {
      if (s.kind != PlistValue::Kind::String) {
        *err = "ProgramArguments holds a non-string";
        return std::nullopt;
      }
      j.args.push_back(s.text);
    }
  }
  if (j.program.empty() && !j.args.empty()) j.program = j.args[0];
  if (j.args.empty() && !j.program.empty()) j.args.push_back(j.program);
  if (j.program.empty()) {
    *err = "missing Program and ProgramArguments";
    return std::nullopt;
  }
  if (auto r = pl->find("RunAtLoad")) {
    if (r->kind != PlistValue::Kind::Bool) {
      *err = "RunAtLoad is not a boolean";
      return std::nullopt;
    }
    j.runAtLoad = r->boolean;
  }
  if (auto k = pl->find("KeepAlive")) {
    if (k->kind == PlistValue::Kind::Bool) {
      j.keepAlive = k->boolean ? KeepAlive::Always : KeepAlive::None;
    } else if (k->kind == PlistValue::Kind::Dict) {
      if (auto s = k->find("SuccessfulExit")) {
        if (s->kind != PlistValue::Kind::Bool) {
          *err = "KeepAlive.SuccessfulExit is not a boolean";
          return std::nullopt;
        }
        j.keepAlive = s->boolean ? KeepAlive::OnSuccess : KeepAlive::OnFailure;
      }
    } else {
      *err = "KeepAlive is neither a boolean nor a dictionary";
      return std::nullopt;
    }
  }
  auto intKey = [&](const char* key, int* out) -> bool {
    auto v = pl->find(key);
    if (!v) return true;
    if (v->kind != PlistValue::Kind::Integer || v->integer < 0) {
      *err = std::string(key) + " is not a non-negative integer";
      return false;
    }
    *out = static_cast<int>(v->integer);
    return true;
  };
  if (!intKey("ThrottleInterval", &j.throttle) || !intKey("ExitTimeOut", &j.exitTimeout)) return std::nullopt;
  return j;
}

class Launchd {
 public:
  int run(int readyFd, const std::vector<std::string>& cmd) {
    mkdirs(kStateDir);
    g_log = std::fopen((std::string(kStateDir) + "/launchd.log").c_str(), "a");
    sigset_t mask;
    sigemptyset(&mask);
    for (int s : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&mask, s);
    sigprocmask(SIG_BLOCK, &mask, &origMask_);
    sigfd_ = signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK);
    if (!listenSocket()) return 70;
    bootLoad();
    if (!cmd.empty()) mainPid_ = spawnMain(cmd);
    if (readyFd >= 0) {
      (void)!::write(readyFd, "ready\n", 6);
      ::close(readyFd);
    }
    if (!cmd.empty() && mainPid_ <= 0) return 127;
    loop();
    return finish();
  }

 private:
  bool listenSocket() {
    ::unlink(kLaunchdSocket);
    lfd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", kLaunchdSocket);
    if (::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lfd_, 64) != 0) {
      std::fprintf(stderr, "launchd: cannot listen on %s: %s\n", kLaunchdSocket, std::strerror(errno));
      return false;
    }
    ::chmod(kLaunchdSocket, 0666);
    return true;
  }

  // Jobs whose property lists are installed are loaded at boot.
  void bootLoad() {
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
      Reply r;
      bootstrap("/Library/LaunchDaemons/" + n, &r);
      if (r.code != 0) logLine("boot: %s: %s", n.c_str(), r.err.c_str());
    }
  }

  void childCommon() {
    sigprocmask(SIG_SETMASK, &origMask_, nullptr);
    for (int s : {SIGCHLD, SIGTERM, SIGINT, SIGHUP, SIGPIPE}) signal(s, SIG_DFL);
  }

  pid_t spawnMain(const std::vector<std::string>& cmd) {
    pid_t p = ::fork();
    if (p == 0) {
      childCommon();
      std::vector<char*> av;
      for (auto& s : cmd) av.push_back(const_cast<char*>(s.c_str()));
      av.push_back(nullptr);
      ::execvp(av[0], av.data());
      std::fprintf(stderr, "qm-sim: %s: %s\n", av[0], std::strerror(errno));
      _exit(127);
    }
    return p;
  }

  void startJob(Job& j) {
    j.restartAt.reset();
    uid_t uid = 0;
    gid_t gid = 0;
    std::string home = "/var/root";
    bool userOk = j.userName.empty() || lookupUser(j.userName, &uid, &gid, &home);
    for (auto* p : {&j.stdoutPath, &j.stderrPath})
      if (!p->empty()) mkdirs(dirName(*p));
    pid_t p = ::fork();
    if (p < 0) {
      logLine("%s: fork: %s", j.label.c_str(), std::strerror(errno));
      return;
    }
    if (p == 0) {
      childCommon();
      ::setsid();
      int in = ::open("/dev/null", O_RDONLY);
      auto outFile = [](const std::string& path) {
        return path.empty() ? ::open("/dev/null", O_WRONLY) : ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      };
      int out = outFile(j.stdoutPath);
      int err = outFile(j.stderrPath);
      ::dup2(in, 0);
      ::dup2(out < 0 ? in : out, 1);
      ::dup2(err < 0 ? in : err, 2);
      for (int fd = 3; fd < 1024; ++fd) ::close(fd);
      if (!userOk) {
        std::fprintf(stderr, "launchd: %s: unknown user %s\n", j.label.c_str(), j.userName.c_str());
        _exit(78);
      }
      if (!j.userName.empty()) {
        if (::setgid(gid) != 0 || ::initgroups(j.userName.c_str(), gid) != 0 || ::setuid(uid) != 0) _exit(78);
      }
      (void)!::chdir("/");
      std::vector<std::string> env = {"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "HOME=" + home, "SHELL=/bin/sh",
                                      "XPC_SERVICE_NAME=" + j.label};
      if (!j.userName.empty()) {
        env.push_back("USER=" + j.userName);
        env.push_back("LOGNAME=" + j.userName);
      }
      std::vector<char*> av, ev;
      for (auto& s : j.args) av.push_back(const_cast<char*>(s.c_str()));
      av.push_back(nullptr);
      for (auto& s : env) ev.push_back(const_cast<char*>(s.c_str()));
      ev.push_back(nullptr);
      ::execve(j.program.c_str(), av.data(), ev.data());
      std::fprintf(stderr, "launchd: %s: exec %s: %s\n", j.label.c_str(), j.program.c_str(), std::strerror(errno));
      _exit(78);
    }
    j.pid = p;
    j.runs++;
    j.lastStart = now();
    logLine("%s: started pid %d", j.label.c_str(), p);
  }

  void bootstrap(const std::string& path, Reply* r) {
    std::string err;
    auto job = jobFromPlist(path, &err);
    if (!job) {
      int code = pathExists(path) ? 5 : 2;
      r->code = code;
      r->err +=
          fmtMsg("Bootstrap failed: %d: %s\n", code, code == 2 ? "No such file or directory" : "Input/output error");
      r->err += path + ": " + err + "\n";
      return;
    }
    if (jobs_.count(job->label)) {
      r->code = 5;
      r->err += "Bootstrap failed: 5: Input/output error\n";
      r->err += "Service " + job->label + " is already loaded in the system domain\n";
      return;
    }
    auto& j = jobs_[job->label] = std::move(*job);
    logLine("%s: loaded from %s", j.label.c_str(), path.c_str());
    if (j.runAtLoad || j.keepAlive != KeepAlive::None) startJob(j);
  }

  static std::string fmtMsg(const char* f, int code, const char* text) {
    char buf[256];
    std::snprintf(buf, sizeof buf, f, code, text);
    return buf;
  }

  Job* findTarget(const std::string& target) {
    if (!startsWith(target, "system/")) return nullptr;
    auto it = jobs_.find(target.substr(7));
    return it == jobs_.end() || it->second.removing ? nullptr : &it->second;
  }

  void removeJob(const std::string& label) {
    auto it = jobs_.find(label);
    if (it == jobs_.end()) return;
    for (int fd : it->second.bootoutWaiters) sendReply(fd, Reply{});
    logLine("%s: removed", label.c_str());
    jobs_.erase(it);
  }

  // Returns false when the reply is deferred until the job's process has exited.
  bool bootout(Job& j, int clientFd) {
    j.restartAt.reset();
    if (j.pid <= 0) {
      removeJob(j.label);
      return true;
    }
    j.removing = true;
    j.bootoutWaiters.push_back(clientFd);
    ::kill(j.pid, SIGTERM);
    j.killAt = now() + j.exitTimeout;
    return false;
  }

  std::string describe(const Job& j) {
    std::string s = "system/" + j.label + " = {\n";
    s += "\tactive count = " + std::to_string(j.pid > 0 ? 1 : 0) + "\n";
    s += "\tpath = " + j.plistPath + "\n";
    s += "\ttype = LaunchDaemon\n";
    s += std::string("\tstate = ") + (j.pid > 0 ? "running" : j.restartAt ? "spawn scheduled" : "not running") + "\n\n";
    s += "\tprogram = " + j.program + "\n\targuments = {\n";
    for (auto& a : j.args) s += "\t\t" + a + "\n";
    s += "\t}\n\n";
    if (!j.stdoutPath.empty()) s += "\tstdout path = " + j.stdoutPath + "\n";
    if (!j.stderrPath.empty()) s += "\tstderr path = " + j.stderrPath + "\n";
    if (!j.userName.empty()) s += "\tusername = " + j.userName + "\n";
    s += "\truns = " + std::to_string(j.runs) + "\n";
    if (j.pid > 0) s += "\tpid = " + std::to_string(j.pid) + "\n";
    if (!j.lastWait) {
      s += "\tlast exit code = (never exited)\n";
    } else if (WIFSIGNALED(*j.lastWait)) {
      int sig = WTERMSIG(*j.lastWait);
      s += "\tlast terminating signal = " + std::string(strsignal(sig)) + ": " + std::to_string(sig) + "\n";
    } else {
      s += "\tlast exit code = " + std::to_string(WEXITSTATUS(*j.lastWait)) + "\n";
    }
    s += "\tthrottle interval = " + std::to_string(j.throttle) + "\n";
    s += "\tkeepalive = ";
    s += j.keepAlive == KeepAlive::Always      ? "always"
         : j.keepAlive == KeepAlive::OnFailure ? "successful exit false"
         : j.keepAlive == KeepAlive::OnSuccess ? "successful exit true"
                                               : "none";
    s += "\n}\n";
    return s;
  }

  // Executes one launchctl command line; returns false when the reply is deferred.
  bool command(const std::vector<std::string>& av, uid_t peerUid, int fd, Reply* r) {
    auto usage = [&](const std::string& what) {
      r->code = 64;
      r->err = "Usage: launchctl " + what + "\n";
      return true;
    };
    if (av.empty()) return usage("<subcommand> ...");
    const std::string& sub = av[0];
    bool mutating = sub == "bootstrap" || sub == "bootout" || sub == "kickstart";
    if (mutating && peerUid != 0) {
      r->code = 1;
      r->err = (sub == "bootstrap" ? "Bootstrap" : sub == "bootout" ? "Boot-out" : "Kickstart");
      r->err += " failed: 1: Operation not permitted\n";
      return true;
    }
    if (sub == "bootstrap") {
      if (av.size() < 3 || av[1] != "system") return usage("bootstrap system <plist> ...");
      for (size_t i = 2; i < av.size() && r->code == 0; ++i) bootstrap(av[i], r);
      return true;
    }
    if (sub == "bootout") {
      Job* j = nullptr;
      if (av.size() == 2) {
        j = findTarget(av[1]);
      } else if (av.size() == 3 && av[1] == "system") {
        std::string err;
        auto parsed = jobFromPlist(av[2], &err);
        if (parsed) j = findTarget("system/" + parsed->label);
      } else {
        return usage("bootout system/<label> | bootout system <plist>");
      }
      if (!j) {
        r->code = 113;
        r->err = "Boot-out failed: 113: Could not find specified service\n";
        return true;
      }
      return bootout(*j, fd);
    }
    if (sub == "print") {
      if (av.size() != 2) return usage("print <service-target>");
      if (av[1] == "system") {
        r->out = "system = {\n\tservices = {\n";
        for (auto& [l, j] : jobs_) r->out += "\t\t" + std::to_string(j.pid) + "\t" + l + "\n";
        r->out += "\t}\n}\n";
        return true;
      }
      Job* j = findTarget(av[1]);
      if (!j) {
        r->code = 113;
        r->err = "Could not find service \"" + baseName(av[1]) + "\" in domain for system\n";
        return true;
      }
      r->out = describe(*j);
      return true;
    }
    if (sub == "kickstart") {
      bool kill = false;
      std::string target;
      for (size_t i = 1; i < av.size(); ++i) {
        if (av[i] == "-k")
          kill = true;
        else if (av[i] == "-p")
          continue;
        else if (target.empty())
          target = av[i];
        else
          return usage("kickstart [-k] [-p] <service-target>");
      }
      if (target.empty()) return usage("kickstart [-k] [-p] <service-target>");
      Job* j = findTarget(target);
      if (!j) {
        r->code = 113;
        r->err = "Could not find service \"" + baseName(target) + "\" in domain for system\n";
        return true;
      }
      if (j->pid > 0 && kill) {
        ::kill(j->pid, SIGKILL);
        kickAfterExit_.push_back(j->label);
      } else if (j->pid <= 0) {
        startJob(*j);
      }
      if (j->pid > 0 && std::find(av.begin(), av.end(), "-p") != av.end()) r->out = std::to_string(j->pid) + "\n";
      return true;
    }
    if (sub == "list") {
      r->out = "PID\tStatus\tLabel\n";
      for (auto& [l, j] : jobs_) {
        std::string status = "0";
        if (j.lastWait)
          status = WIFSIGNALED(*j.lastWait) ? "-" + std::to_string(WTERMSIG(*j.lastWait))
                                            : std::to_string(WEXITSTATUS(*j.lastWait));
        r->out += (j.pid > 0 ? std::to_string(j.pid) : "-") + "\t" + status + "\t" + l + "\n";
      }
      return true;
    }
    r->code = 64;
    r->err = "Unrecognized subcommand: " + sub + "\n";
    return true;
  }

  void sendReply(int fd, const Reply& r) {
    std::string line = json{{"code", r.code}, {"out", r.out}, {"err", r.err}}.dump() + "\n";
    size_t off = 0;
    while (off < line.size()) {
      ssize_t n = ::send(fd, line.data() + off, line.size() - off, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      off += n;
    }
    ::close(fd);
    clients_.erase(fd);
  }

  void onClientData(int fd) {
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
      ::close(fd);
      clients_.erase(fd);
      return;
    }
    auto& acc = clients_[fd];
    acc.append(buf, n);
    auto nl = acc.find('\n');
    if (nl == std::string::npos) return;
    std::string line = acc.substr(0, nl);
    clients_[fd] = std::string(1, '\0');  // marks "request taken"
    ucred cred{};
    socklen_t len = sizeof cred;
    ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len);
    std::vector<std::string> av;
    try {
      av = json::parse(line).at("argv").get<std::vector<std::string>>();
    } catch (const std::exception&) {
      sendReply(fd, Reply{64, "", "launchctl: malformed request\n"});
      return;
    }
    Reply r;
    if (command(av, cred.uid, fd, &r)) sendReply(fd, r);
  }

  void onChildExit(pid_t pid, int status) {
    if (pid == mainPid_) {
      mainStatus_ = status;
      mainPid_ = 0;
      return;
    }
    for (auto& [label, j] : jobs_) {
      if (j.pid != pid) continue;
      j.pid = 0;
      j.lastWait = status;
      j.killAt.reset();
      ::kill(-pid, SIGKILL);  // what is left of the job's process group
      logLine("%s: pid %d exited (%s %d)", label.c_str(), pid, WIFSIGNALED(status) ? "signal" : "status",
              WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status));
      if (j.removing) {
        removeJob(label);
        return;
      }
      auto kick = std::find(kickAfterExit_.begin(), kickAfterExit_.end(), label);
      if (kick != kickAfterExit_.end()) {
        kickAfterExit_.erase(kick);
        startJob(j);
        return;
      }
      bool success = WIFEXITED(status) && WEXITSTATUS(status) == 0;
      bool again = j.keepAlive == KeepAlive::Always || (j.keepAlive == KeepAlive::OnFailure && !success) ||
                   (j.keepAlive == KeepAlive::OnSuccess && success);
      if (!again) return;
      double at = std::max(now(), j.lastStart + j.throttle);
      if (at > now())
        logLine("%s: service only ran for %.0f seconds; pushing respawn out by %.0f seconds", label.c_str(),
                now() - j.lastStart, at - now());
      j.restartAt = at;
      return;
    }
  }

  void reap() {
    for (;;) {
      int status = 0;
      pid_t p = ::waitpid(-1, &status, WNOHANG);
      if (p <= 0) return;
      onChildExit(p, status);
    }
  }

  void timers() {
    double t = now();
    for (auto& [label, j] : jobs_) {
      if (j.killAt && t >= *j.killAt && j.pid > 0) {
        logLine("%s: exit timeout elapsed; sending SIGKILL", label.c_str());
        ::kill(j.pid, SIGKILL);
        j.killAt.reset();
      }
    }
    for (auto& [label, j] : jobs_)
      if (j.restartAt && t >= *j.restartAt && j.pid <= 0 && !j.removing) startJob(j);
  }

  int pollTimeoutMs() {
    double next = -1;
    for (auto& [l, j] : jobs_) {
      for (auto& w : {j.killAt, j.restartAt})
        if (w && (next < 0 || *w < next)) next = *w;
    }
    if (next < 0) return -1;
    double ms = (next - now()) * 1000;
    return ms <= 0 ? 0 : static_cast<int>(ms) + 1;
  }

  void loop() {
    for (;;) {
      if (stop_ || (hasMain_() && mainPid_ == 0)) return;
      std::vector<pollfd> fds = {{lfd_, POLLIN, 0}, {sigfd_, POLLIN, 0}};
      for (auto& [fd, acc] : clients_)
        if (acc.empty() || acc[0] != '\0') fds.push_back({fd, POLLIN, 0});
      int n = ::poll(fds.data(), fds.size(), pollTimeoutMs());
      if (n < 0 && errno != EINTR) return;
      if (fds[1].revents) {
        signalfd_siginfo si{};
        while (::read(sigfd_, &si, sizeof si) == sizeof si) {
          if (si.ssi_signo == SIGTERM || si.ssi_signo == SIGINT) stop_ = true;
        }
        reap();
      }
      if (fds[0].revents) {
        for (;;) {
          int c = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
          if (c < 0) break;
          clients_[c];
        }
      }
      for (size_t i = 2; i < fds.size(); ++i)
        if (fds[i].revents) onClientData(fds[i].fd);
      timers();
    }
  }

  bool hasMain_() const { return hadMain_; }

  // Shutdown: every process gets SIGTERM and a moment to exit; the kernel kills the rest
  // when init exits.
  int finish() {
    ::kill(-1, SIGTERM);
    double deadline = now() + 2;
    while (now() < deadline) {
      int status = 0;
      pid_t p = ::waitpid(-1, &status, WNOHANG);
      if (p > 0) {
        onChildExit(p, status);
        continue;
      }
      if (p < 0 && errno == ECHILD) break;
      usleep(10000);
    }
    if (!mainStatus_) return stop_ ? 0 : 0;
    if (WIFSIGNALED(*mainStatus_)) return 128 + WTERMSIG(*mainStatus_);
    return WEXITSTATUS(*mainStatus_);
  }

 public:
  bool hadMain_ = false;

 private:
  sigset_t origMask_{};
  int sigfd_ = -1;
  int lfd_ = -1;
  pid_t mainPid_ = 0;
  std::optional<int> mainStatus_;
  bool stop_ = false;
  std::map<std::string, Job> jobs_;
  std::map<int, std::string> clients_;
  std::vector<std::string> kickAfterExit_;
};

}  // namespace

int launchdMain(int argc, char** argv) {
  int readyFd = -1;
  std::vector<std::string> cmd;
  int i = 1;
  for (; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--ready-fd" && i + 1 < argc) {
      readyFd = std::atoi(argv[++i]);
    } else if (a == "--") {
      ++i;
      break;
    } else {
      break;
    }
  }
  for (; i < argc; ++i) cmd.push_back(argv[i]);
  Launchd d;
  d.hadMain_ = !cmd.empty();
  return d.run(readyFd, cmd);
}

int launchctlMain(int argc, char** argv) {
  std::vector<std::string> av(argv + 1, argv + argc);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", kLaunchdSocket);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::fprintf(stderr, "launchctl: cannot reach launchd: %s\n", std::strerror(errno));
    return 1;
  }
  std::string req = json{{"argv", av}}.dump() + "\n";
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    std::fprintf(stderr, "launchctl: cannot send request: %s\n", std::strerror(errno));
    return 1;
  }
  std::string resp;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    resp.append(buf, n);
  }
  ::close(fd);
  try {
    auto j = json::parse(resp);
    auto out = j.at("out").get<std::string>();
    auto err = j.at("err").get<std::string>();
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fwrite(err.data(), 1, err.size(), stderr);
    return j.at("code").get<int>();
  } catch (const std::exception&) {
    std::fprintf(stderr, "launchctl: no reply from launchd\n");
    return 1;
  }
}

}  // namespace qmsim
