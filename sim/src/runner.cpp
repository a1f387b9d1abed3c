// qm-sim: starts the simulated macOS host and runs commands in it.
//
//   qm-sim run [--state DIR] [--bind PATH]... [--env K=V]... [--] CMD ARGS...
//       Starts a sandbox, runs CMD in it as root and returns CMD's exit status.
//   qm-sim run --hold [--state DIR] [--bind PATH]... [--env K=V]...
//       Starts a sandbox that stays up; prints the host pid of its init on stdout once it is
//       ready, and returns when the sandbox is stopped.
//   qm-sim exec PID [--user UID:GID] [--env K=V]... [--] CMD ARGS...
//       Runs CMD inside the held sandbox whose init has host pid PID.
//   qm-sim stop PID
//       Stops the held sandbox.
//   qm-sim crash PID
//       Crashes the held sandbox: SIGKILL to its init, which the kernel turns into SIGKILL for
//       every process of the sandbox at once; returns once none is left.
//
// The sandbox: new mount, pid and network namespaces (loopback only); an overlay over the
// host's root whose upper layer lives on a tmpfs private to the sandbox's mount namespace, so
// nothing on the host changes and everything is gone when the sandbox ends; its own /run,
// /tmp and /var/tmp; the macOS folders and the console user; the simulated programs at their
// macOS paths; and launchd as PID 1.
//
// With --state DIR the sandbox is a host that can be rebooted: the overlay's upper layer (the
// host's disk) and /var/tmp are kept in DIR, the host's own files are laid out on its first
// boot only, and /run (so /var/run) and /tmp start empty at every boot.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/sched.h>
#include <net/if.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common.hpp"

namespace qmsim {
namespace {

constexpr uid_t kConsoleUid = 501;
constexpr gid_t kConsoleGid = 20;
constexpr const char* kConsoleUser = "quill";
constexpr const char* kToolsPath = "/usr/libexec/qm-sim/qm-sim-tools";

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "qm-sim: %s: %s\n", what.c_str(), std::strerror(errno));
  _exit(125);
}

void check(bool ok, const std::string& what) {
  if (!ok) die(what);
}

std::string selfDir() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  return dirName(std::string(buf, n));
}

bool copyFile(const std::string& from, const std::string& to, mode_t mode) {
  auto data = readFile(from);
  if (!data) return false;
  ::unlink(to.c_str());
  return writeFile(to, *data, mode);
}

void replaceWithSymlink(const std::string& root, const std::string& path, const std::string& target) {
  std::string full = root + path;
  ::unlink(full.c_str());
  check(::symlink(target.c_str(), full.c_str()) == 0, "symlink " + path);
}

std::vector<std::string> defaultEnv(const std::vector<std::string>& extra) {
  std::vector<std::string> env = {"PATH=/usr/bin:/bin:/usr/sbin:/sbin",
                                  "HOME=/var/root",
                                  "USER=root",
                                  "LOGNAME=root",
                                  "SHELL=/bin/sh",
                                  "LANG=C.UTF-8"};
  if (const char* t = std::getenv("TERM")) env.push_back(std::string("TERM=") + t);
  for (auto& e : extra) env.push_back(e);
  return env;
}

void applyEnv(const std::vector<std::string>& env) {
  ::clearenv();
  for (auto& e : env) {
    auto eq = e.find('=');
    if (eq != std::string::npos) ::setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
  }
}

void editAccounts(const std::string& root) {
  auto passwd = readFile(root + "/etc/passwd").value_or("");
  std::string out;
  for (auto& line : split(passwd, '\n')) {
    if (line.empty()) continue;
    auto f = split(line, ':');
    if (f.size() > 2 && (f[2] == std::to_string(kConsoleUid) || f[0] == kConsoleUser)) continue;
    out += line + "\n";
  }
  out += std::string(kConsoleUser) + ":x:" + std::to_string(kConsoleUid) + ":" + std::to_string(kConsoleGid) +
         ":Quill User:/Users/" + kConsoleUser + ":/bin/sh\n";
  check(writeFile(root + "/etc/passwd", out, 0644), "write /etc/passwd");
  auto group = readFile(root + "/etc/group").value_or("");
  out.clear();
  bool wheel = false;
  for (auto& line : split(group, '\n')) {
    if (line.empty()) continue;
    auto f = split(line, ':');
    if (f.size() < 3) continue;
    if (f[2] == std::to_string(kConsoleGid)) continue;
    if (f[0] == "staff") f[0] = "debian-staff";
    if (f[0] == "wheel") wheel = true;
    std::string l = f[0];
    for (size_t i = 1; i < f.size(); ++i) l += ":" + f[i];
    out += l + "\n";
    if (f[2] == "0" && !wheel) {
      out += "wheel:x:0:root\n";
      wheel = true;
    }
  }
  out += "staff:x:" + std::to_string(kConsoleGid) + ":" + kConsoleUser + "\n";
  check(writeFile(root + "/etc/group", out, 0644), "write /etc/group");
}

void loopbackUp() {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::snprintf(ifr.ifr_name, IFNAMSIZ, "lo");
  if (s >= 0 && ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0) {
    ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
    ::ioctl(s, SIOCSIFFLAGS, &ifr);
  }
  if (s >= 0) ::close(s);
}

struct Options {
  std::string state;  // absolute; empty: nothing outlives the sandbox
  std::vector<std::string> binds;
  std::vector<std::string> env;
  bool hold = false;
  std::vector<std::string> cmd;
};

// The host's own files, laid out once per disk: the macOS folders, the console user and the
// configuration files with macOS defaults.
void layOutHost(const std::string& root) {
  for (auto* d : {"/Library/PrivilegedHelperTools", "/Library/LaunchDaemons", "/Library/Application Support",
                  "/Library/Logs", "/Applications", "/var/root", "/Users", "/var/db"})
    check(mkdirs(root + d), std::string("mkdir ") + d);
  std::string home = root + "/Users/" + kConsoleUser;
  check(mkdirs(home + "/Documents", 0755), "mkdir home");
  check(::chown(home.c_str(), kConsoleUid, kConsoleGid) == 0, "chown home");
  check(::chown((home + "/Documents").c_str(), kConsoleUid, kConsoleGid) == 0, "chown Documents");
  ::chmod(home.c_str(), 0750);
  ::chmod((home + "/Documents").c_str(), 0700);
  editAccounts(root);
  ::unlink((root + "/etc/exports").c_str());
  check(writeFile(root + "/etc/nfs.conf", "#\n# nfs.conf: the NFS configuration file\n#\n", 0644),
        "write /etc/nfs.conf");
  check(writeFile(root + "/etc/hosts",
                  "##\n# Host Database\n#\n# localhost is used to configure the loopback "
                  "interface\n# when the system is booting.  Do not change this entry.\n##\n"
                  "127.0.0.1\tlocalhost\n255.255.255.255\tbroadcasthost\n::1             "
                  "localhost\n",
                  0644),
        "write /etc/hosts");
}

// Runs as PID 1 of the new namespaces: lays out the sandbox and becomes launchd.
[[noreturn]] void sandboxInit(const Options& o, const std::string& tmp, int readyFd) {
  const std::string sim = selfDir();
  const std::string root = tmp + "/root";
  const bool persistent = !o.state.empty();
  const std::string disk = persistent ? o.state : tmp;
  const std::string laidOut = o.state + "/laid-out";
  const bool firstBoot = !persistent || !pathExists(laidOut);
  check(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0, "make / private");
  check(::mount("qm-sim", tmp.c_str(), "tmpfs", 0, "mode=0700") == 0, "mount tmpfs");
  check(::mkdir(root.c_str(), 0755) == 0, "mkdir root");
  for (auto* d : {"/upper", "/work"}) check(mkdirs(disk + d), "mkdir " + disk + d);
  std::string ovl = "lowerdir=/,upperdir=" + disk + "/upper,workdir=" + disk + "/work";
  check(::mount("qm-sim", root.c_str(), "overlay", 0, ovl.c_str()) == 0, "mount overlay");
  check(::mount("proc", (root + "/proc").c_str(), "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) == 0,
        "mount /proc");
  check(::mount("/dev", (root + "/dev").c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0, "bind /dev");
  check(::mount("/sys", (root + "/sys").c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0, "bind /sys");
  // /run and /tmp are new at every boot; /var/tmp outlives a reboot when there is a disk.
  for (auto* d : {"/run", "/tmp", "/var/tmp"}) {
    mkdirs(root + d);
    if (persistent && std::string(d) == "/var/tmp") {
      std::string kept = o.state + "/var-tmp";
      check(mkdirs(kept, 01777) && ::chmod(kept.c_str(), 01777) == 0, "mkdir " + kept);
      check(::mount(kept.c_str(), (root + d).c_str(), nullptr, MS_BIND, nullptr) == 0, "bind /var/tmp");
      continue;
    }
    check(::mount("qm-sim", (root + d).c_str(), "tmpfs", 0, std::string(d) == "/run" ? "mode=0755" : "mode=1777") == 0,
          std::string("mount ") + d);
  }
  for (auto& b : o.binds) {
    std::string target = root + b;
    if (isDirectory(b))
      mkdirs(target);
    else if (!pathExists(target)) {
      mkdirs(dirName(target));
      writeFile(target, "");
    }
    check(::mount(b.c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0, "bind " + b);
    // Host paths are lent for reading: the sandbox never changes the host.
    check(::mount(nullptr, target.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) == 0,
          "bind " + b + " read-only");
  }

  // The disk itself stays out of the sandbox's sight (it may lie beneath a lent or
  // visible path).
  if (persistent && isDirectory(root + o.state))
    check(::mount("qm-sim", (root + o.state).c_str(), "tmpfs", MS_RDONLY, "mode=0755") == 0, "hide the state");

  if (firstBoot) layOutHost(root);
  check(mkdirs(root + "/usr/libexec/qm-sim/orig") && mkdirs(root + "/run/qm-sim"), "mkdir the simulation's folders");
  std::string console = tmp + "/console";
  check(writeFile(console, "", 0600), "create console");
  check(::chown(console.c_str(), kConsoleUid, kConsoleGid) == 0, "chown console");
  check(::mount(console.c_str(), (root + "/dev/console").c_str(), nullptr, MS_BIND, nullptr) == 0, "bind /dev/console");

  // The simulated programs, installed at every boot from the build (a kept disk already has
  // them in place of the host's own, so the GNU tools are taken from the host).
  check(copyFile(sim + "/qm-sim-tools", root + kToolsPath, 0755), "install qm-sim-tools");
  for (auto* orig : {"stat", "ls"})
    check(copyFile(std::string("/usr/bin/") + orig, root + "/usr/libexec/qm-sim/orig/" + orig, 0755),
          std::string("keep GNU ") + orig);
  for (auto* p : {"/sbin/launchd", "/bin/launchctl", "/sbin/nfsd", "/usr/sbin/rpcinfo", "/sbin/mount_nfs",
                  "/usr/bin/codesign", "/usr/bin/plutil", "/usr/bin/stat", "/bin/ls", "/usr/bin/xattr",
                  "/usr/bin/qm-sim-switch", "/usr/bin/qm-sim-pause"})
    replaceWithSymlink(root, p, kToolsPath);
  for (auto* s : {"ditto", "umount"}) {
    std::string dest = std::string(s) == "ditto" ? "/usr/bin/ditto" : "/sbin/umount";
    check(copyFile(sim + "/scripts/" + s, root + dest, 0755), std::string("install ") + s);
  }
  if (!pathExists(root + "/usr/sbin/chown")) replaceWithSymlink(root, "/usr/sbin/chown", "/usr/bin/chown");
  replaceWithSymlink(root, "/usr/bin/awk", "/usr/bin/original-awk");

  if (persistent && firstBoot) check(writeFile(laidOut, "", 0644), "write " + laidOut);

  loopbackUp();
  std::string old = root + "/.qm-oldroot";
  check(::mkdir(old.c_str(), 0700) == 0 || errno == EEXIST, "mkdir old root");
  check(::syscall(SYS_pivot_root, root.c_str(), old.c_str()) == 0, "pivot_root");
  check(::chdir("/") == 0, "chdir /");
  check(::umount2("/.qm-oldroot", MNT_DETACH) == 0, "detach old root");
  ::rmdir("/.qm-oldroot");

  if (o.hold) {
    int nul = ::open("/dev/null", O_RDWR);
    ::dup2(nul, 0);
    ::dup2(nul, 1);
  }
  applyEnv(defaultEnv(o.env));
  std::vector<std::string> args = {"/sbin/launchd", "--ready-fd", std::to_string(readyFd), "--"};
  for (auto& c : o.cmd) args.push_back(c);
  std::vector<char*> av;
  for (auto& a : args) av.push_back(a.data());
  av.push_back(nullptr);
  ::execv("/sbin/launchd", av.data());
  die("exec launchd");
}

pid_t g_init = 0;
void forwardSignal(int sig) {
  if (g_init > 0) ::kill(g_init, sig == SIGINT ? SIGTERM : sig);
}

int runSandbox(const Options& o) {
  if (::geteuid() != 0) {
    std::fprintf(stderr, "qm-sim: must be run as root\n");
    return 125;
  }
  // One sandbox at a time boots from a disk; the lock goes with the last process of the sandbox.
  int stateLock = -1;
  if (!o.state.empty()) {
    std::string lockPath = o.state + "/lock";
    stateLock = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (stateLock < 0) die(lockPath);
    // A sandbox that just crashed may still be on its way out: give it a moment.
    bool locked = false;
    for (int i = 0; i < 500 && !(locked = ::flock(stateLock, LOCK_EX | LOCK_NB) == 0); ++i) ::usleep(10000);
    if (!locked) {
      std::fprintf(stderr, "qm-sim: %s is in use by another sandbox\n", o.state.c_str());
      return 125;
    }
  }
  const char* tmpBase = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmpBase && *tmpBase ? tmpBase : "/tmp") + "/qm-sim.XXXXXX";
  if (!::mkdtemp(tmpl.data())) die("mkdtemp");
  const std::string tmp = tmpl;
  int pipefd[2];
  check(::pipe2(pipefd, O_CLOEXEC) == 0, "pipe");
  pid_t parent = ::getpid();
  pid_t c1 = ::fork();
  if (c1 == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) _exit(125);
    ::close(pipefd[0]);
    check(::unshare(CLONE_NEWNS | CLONE_NEWPID | CLONE_NEWNET) == 0, "unshare");
    pid_t c2 = ::fork();
    if (c2 == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::fcntl(pipefd[1], F_SETFD, 0);
      sandboxInit(o, tmp, pipefd[1]);
    }
    std::string msg = "pid " + std::to_string(c2) + "\n";
    (void)!::write(pipefd[1], msg.data(), msg.size());
    ::close(pipefd[1]);
    signal(SIGTERM, [](int) {});
    int status = 0;
    while (::waitpid(c2, &status, 0) < 0 && errno == EINTR) {
    }
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  }
  ::close(pipefd[1]);
  std::string msg;
  char buf[256];
  ssize_t n;
  while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) {
    msg.append(buf, n);
    if (msg.find("ready\n") != std::string::npos) break;
  }
  ::close(pipefd[0]);
  if (msg.starts_with("pid ")) g_init = std::atoi(msg.c_str() + 4);
  struct sigaction sa {};
  sa.sa_handler = forwardSignal;
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGHUP, &sa, nullptr);
  if (o.hold && msg.find("ready\n") != std::string::npos) {
    std::printf("%d\n", g_init);
    std::fflush(stdout);
  }
  int status = 0;
  while (::waitpid(c1, &status, 0) < 0 && errno == EINTR) {
  }
  ::rmdir(tmp.c_str());
  if (stateLock >= 0) ::close(stateLock);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool isSandboxInit(pid_t pid) {
  auto argv = processArgv(pid);
  return !argv.empty() && argv[0] == "/sbin/launchd";
}

int execIn(pid_t pid, const std::string& user, const std::vector<std::string>& env,
           const std::vector<std::string>& cmd) {
  if (!isSandboxInit(pid)) {
    std::fprintf(stderr, "qm-sim: %d is not a sandbox's init\n", pid);
    return 125;
  }
  std::string base = "/proc/" + std::to_string(pid) + "/ns/";
  int fds[3];
  const char* names[3] = {"net", "pid", "mnt"};
  for (int i = 0; i < 3; ++i) {
    fds[i] = ::open((base + names[i]).c_str(), O_RDONLY | O_CLOEXEC);
    if (fds[i] < 0) die(base + names[i]);
  }
  for (int i = 0; i < 3; ++i) check(::setns(fds[i], 0) == 0, std::string("setns ") + names[i]);
  uid_t uid = 0;
  gid_t gid = 0;
  if (!user.empty()) {
    auto parts = split(user, ':');
    auto u = parseDecimal(parts[0]);
    auto g = parts.size() > 1 ? parseDecimal(parts[1]) : std::optional<long long>(0);
    if (!u || !g) {
      std::fprintf(stderr, "qm-sim: bad --user %s\n", user.c_str());
      return 125;
    }
    uid = static_cast<uid_t>(*u);
    gid = static_cast<gid_t>(*g);
  }
  pid_t c = ::fork();
  if (c == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    check(::chdir("/") == 0, "chdir");
    std::vector<std::string> e = defaultEnv(env);
    if (uid != 0) {
      check(::setgroups(0, nullptr) == 0 && ::setgid(gid) == 0 && ::setuid(uid) == 0, "setuid");
      e.push_back("USER=");
      struct passwd* pw = getpwuid(uid);
      if (pw) {
        e.push_back(std::string("HOME=") + pw->pw_dir);
        e.push_back(std::string("USER=") + pw->pw_name);
        e.push_back(std::string("LOGNAME=") + pw->pw_name);
      }
    }
    applyEnv(e);
    std::vector<char*> av;
    for (auto& a : cmd) av.push_back(const_cast<char*>(a.c_str()));
    av.push_back(nullptr);
    ::execvp(av[0], av.data());
    std::fprintf(stderr, "qm-sim: %s: %s\n", av[0], std::strerror(errno));
    _exit(127);
  }
  signal(SIGINT, SIG_IGN);
  int status = 0;
  while (::waitpid(c, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The identity of a process's pid namespace; false when the process is gone.
bool pidNamespaceOf(pid_t pid, struct stat* st) {
  return ::stat(("/proc/" + std::to_string(pid) + "/ns/pid").c_str(), st) == 0;
}

// Kills every process of the sandbox at once, as a power cut would, and waits until none is left.
int crash(pid_t init) {
  if (!isSandboxInit(init)) {
    std::fprintf(stderr, "qm-sim: %d is not a sandbox's init\n", init);
    return 125;
  }
  // The open namespace keeps its identity from going to a namespace made meanwhile.
  int nsFd = ::open(("/proc/" + std::to_string(init) + "/ns/pid").c_str(), O_RDONLY | O_CLOEXEC);
  struct stat ns {};
  if (nsFd < 0 || ::fstat(nsFd, &ns) != 0 || ::kill(init, SIGKILL) != 0) die("crash " + std::to_string(init));
  for (int round = 0; round < 2000; ++round) {
    bool left = false;
    if (DIR* d = ::opendir("/proc")) {
      while (auto* e = ::readdir(d)) {
        auto pid = parseDecimal(e->d_name);
        struct stat st {};
        if (pid && pidNamespaceOf(static_cast<pid_t>(*pid), &st) && st.st_ino == ns.st_ino && st.st_dev == ns.st_dev) {
          left = true;
          break;
        }
      }
      ::closedir(d);
    }
    if (!left) {
      ::close(nsFd);
      return 0;
    }
    ::usleep(5000);
  }
  ::close(nsFd);
  std::fprintf(stderr, "qm-sim: processes of the sandbox of %d are still there\n", init);
  return 1;
}

int usage() {
  std::fprintf(stderr,
               "usage: qm-sim run [--state DIR] [--bind PATH]... [--env K=V]... [--] CMD ARGS...\n"
               "       qm-sim run --hold [--state DIR] [--bind PATH]... [--env K=V]...\n"
               "       qm-sim exec PID [--user UID:GID] [--env K=V]... [--] CMD ARGS...\n"
               "       qm-sim stop PID\n"
               "       qm-sim crash PID\n");
  return 125;
}

}  // namespace
}  // namespace qmsim

int main(int argc, char** argv) {
  using namespace qmsim;
  if (argc < 2) return usage();
  std::string sub = argv[1];
  Options o;
  std::string user;
  pid_t pid = 0;
  int i = 2;
  if (sub == "exec" || sub == "stop" || sub == "crash") {
    if (argc < 3 || !parseDecimal(argv[2])) return usage();
    pid = static_cast<pid_t>(*parseDecimal(argv[2]));
    i = 3;
  } else if (sub != "run") {
    return usage();
  }
  for (; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (a == "--bind" && i + 1 < argc && sub == "run") {
      std::string b = argv[++i];
      if (b.empty() || b[0] != '/') return usage();
      o.binds.push_back(b);
    } else if (a == "--env" && i + 1 < argc) {
      o.env.push_back(argv[++i]);
    } else if (a == "--state" && i + 1 < argc && sub == "run") {
      std::string dir = argv[++i];
      char real[PATH_MAX];
      if (dir.empty() || !mkdirs(dir, 0700) || !::realpath(dir.c_str(), real)) {
        std::fprintf(stderr, "qm-sim: state %s: %s\n", dir.c_str(), std::strerror(errno));
        return 125;
      }
      o.state = real;
    } else if (a == "--hold" && sub == "run") {
      o.hold = true;
    } else if (a == "--user" && i + 1 < argc && sub == "exec") {
      user = argv[++i];
    } else if (!a.empty() && a[0] == '-') {
      return usage();
    } else {
      break;
    }
  }
  for (; i < argc; ++i) o.cmd.push_back(argv[i]);
  if (sub == "crash") return o.cmd.empty() ? crash(pid) : usage();
  if (sub == "stop") {
    if (!isSandboxInit(pid)) {
      std::fprintf(stderr, "qm-sim: %d is not a sandbox's init\n", pid);
      return 125;
    }
    return ::kill(pid, SIGTERM) == 0 ? 0 : 125;
  }
  if (sub == "exec") return o.cmd.empty() ? usage() : execIn(pid, user, o.env, o.cmd);
  if (o.hold != o.cmd.empty()) return usage();
  return runSandbox(o);
}
