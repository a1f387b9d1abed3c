// The NFS server of the simulated host (/sbin/nfsd), its RPC listing (/usr/sbin/rpcinfo) and the
// client side (/sbin/mount_nfs).
//
// A server process serves one exports file: the system service serves /etc/exports and runs as
// plain "/sbin/nfsd"; "nfsd -F FILE -t" starts a server of FILE that keeps its command line.
// Either server writes its pid to /var/run/nfsd.pid, listens for mount requests on a loopback
// TCP port that rpcinfo lists as the mount service, and re-reads its exports on SIGHUP.
// mount_nfs asks the server; a granted folder is bind-mounted onto the mount point.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common.hpp"
#include "exports.hpp"
#include "tools.hpp"

namespace qmsim {
namespace {

using json = nlohmann::json;

constexpr const char* kPidFile = "/var/run/nfsd.pid";
constexpr const char* kSystemExports = "/etc/exports";
constexpr int kNfsPort = 2049;

std::string nfsdDir() {
  return std::string(kStateDir) + "/nfsd";
}
std::string enabledFlag() {
  return nfsdDir() + "/enabled";
}
std::string mountdRecord() {
  return nfsdDir() + "/mountd.json";
}

// The running server named by the pid file, or 0.
pid_t runningServer() {
  auto txt = readFile(kPidFile);
  if (!txt) return 0;
  auto pid = parseDecimal(trim(*txt));
  if (!pid || *pid <= 0 || !processAlive(static_cast<pid_t>(*pid))) return 0;
  auto argv = processArgv(static_cast<pid_t>(*pid));
  if (argv.empty() || baseName(argv[0]) != "nfsd") return 0;
  return static_cast<pid_t>(*pid);
}

bool isSystemServer(pid_t pid) {
  auto argv = processArgv(pid);
  return argv.size() == 1;
}

bool refusesSystemExports() {
  return switchOn("nfsd-refuse-exports");
}

// What the server may read: the privacy setting can keep it out of the users' Documents.
ServerAccess serverAccess() {
  return ServerAccess{.documentsReadable = !switchOn("nfsd-no-documents-access")};
}

// The words nfsd prints when the system keeps it from opening /etc/exports.
std::string cantOpenSystemExports() {
  return std::string("Can't open ") + kSystemExports + ", " + std::strerror(EPERM);
}

int refuse() {
  std::fprintf(stderr, "%s\n", cantOpenSystemExports().c_str());
  return 1;
}

// The exit status counts the errors and warnings (at most 255).
int checkExports(const std::string& file) {
  if (file == kSystemExports && refusesSystemExports()) return refuse();
  std::string err;
  auto text = readFile(file, &err);
  if (!text) {
    std::fprintf(stderr, "nfsd: %s: %s\n", file.c_str(), err.c_str());
    return 1;
  }
  auto parsed = parseExports(*text, file, serverAccess());
  for (auto& m : parsed.messages) std::fprintf(stderr, "%s\n", m.c_str());
  return static_cast<int>(std::min<size_t>(parsed.messages.size(), 255));
}

class Server {
 public:
  explicit Server(std::string file) : file_(std::move(file)) {}

  // Runs in the daemonized child; reports readiness (or the reason it failed) on readyFd.
  int serve(int readyFd) {
    auto fail = [&](const std::string& why) {
      (void)!::write(readyFd, why.data(), why.size());
      ::close(readyFd);
      return 1;
    };
    if (file_ == kSystemExports && refusesSystemExports()) return fail(cantOpenSystemExports());
    if (!load()) return fail(file_ + ": " + loadErr_);
    lfd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lfd_, 16) != 0 ||
        ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return fail(std::string("cannot listen for mount requests: ") + std::strerror(errno));
    int port = ntohs(a.sin_port);
    sigset_t mask;
    sigemptyset(&mask);
    for (int s : {SIGHUP, SIGTERM, SIGINT}) sigaddset(&mask, s);
    sigprocmask(SIG_BLOCK, &mask, nullptr);
    int sfd = signalfd(-1, &mask, SFD_CLOEXEC);
    std::string pid = std::to_string(::getpid());
    writeFile(mountdRecord(), json{{"pid", ::getpid()}, {"port", port}, {"exports", file_}}.dump());
    writeFile(kPidFile, pid + "\n");
    (void)!::write(readyFd, "ok", 2);
    ::close(readyFd);
    std::fprintf(stderr, "nfsd[%s]: serving %s, mount service on port %d\n", pid.c_str(), file_.c_str(), port);
    for (;;) {
      pollfd fds[2] = {{lfd_, POLLIN, 0}, {sfd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents) {
        signalfd_siginfo si{};
        if (::read(sfd, &si, sizeof si) != sizeof si) continue;
        if (si.ssi_signo == SIGHUP) {
          if (!load()) std::fprintf(stderr, "nfsd: reload failed: %s\n", loadErr_.c_str());
          continue;
        }
        cleanup(pid);
        return 0;
      }
      if (fds[0].revents) answer();
    }
  }

 private:
  bool load() {
    if (file_ == kSystemExports && refusesSystemExports()) {
      loadErr_ = cantOpenSystemExports();
      return false;
    }
    auto text = readFile(file_, &loadErr_);
    if (!text) {
      if (file_ != kSystemExports) return false;
      text = "";  // the system service runs without an exports file
    }
    auto parsed = parseExports(*text, file_, serverAccess());
    for (auto& m : parsed.messages) std::fprintf(stderr, "nfsd: %s\n", m.c_str());
    entries_ = std::move(parsed.entries);
    return true;
  }

  void answer() {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    int c = ::accept4(lfd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (c < 0) return;
    timeval tv{2, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string req;
    char buf[4096];
    while (req.find('\n') == std::string::npos) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      req.append(buf, n);
    }
    json reply;
    try {
      auto r = json::parse(req.substr(0, req.find('\n')));
      std::string path = r.at("path");
      uint32_t client = ntohl(peer.sin_addr.s_addr);
      auto g = evaluateMount(entries_, path, client);
      if (g && !serverAccess().documentsReadable && inUserDocuments(g->root)) {
        std::fprintf(stderr, "nfsd: %s to %s\n", kNoReadAccess, g->root.c_str());
        g.reset();
      }
      if (!g) {
        reply = {{"ok", false}, {"error", std::strerror(EACCES)}};
      } else {
        reply = {{"ok", true}, {"root", g->root}, {"ro", g->readOnly}};
      }
    } catch (const std::exception&) {
      reply = {{"ok", false}, {"error", "malformed mount request"}};
    }
    std::string out = reply.dump() + "\n";
    (void)!::send(c, out.data(), out.size(), MSG_NOSIGNAL);
    ::close(c);
  }

  void cleanup(const std::string& pid) {
    auto cur = readFile(kPidFile);
    if (cur && trim(*cur) == pid) ::unlink(kPidFile);
    ::unlink(mountdRecord().c_str());
  }

  std::string file_;
  std::string loadErr_;
  std::vector<ExportEntry> entries_;
  int lfd_ = -1;
};

// Starts a server in a new session and waits until it is ready. With `execSelf`, the child
// runs "/sbin/nfsd" (the system service); otherwise the child keeps this command line.
int startServer(const std::string& file, bool execSelf) {
  mkdirs(nfsdDir());
  if (pid_t running = runningServer()) {
    std::fprintf(stderr, "nfsd: nfsd is already running (pid %d)\n", running);
    return 1;
  }
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return 1;
  pid_t p = ::fork();
  if (p < 0) return 1;
  if (p == 0) {
    ::close(pipefd[0]);
    ::setsid();
    int log = ::open((nfsdDir() + "/server.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    int nul = ::open("/dev/null", O_RDWR);
    ::dup2(nul, 0);
    ::dup2(nul, 1);
    ::dup2(log < 0 ? nul : log, 2);
    if (execSelf) {
      ::fcntl(pipefd[1], F_SETFD, 0);
      std::string fd = "QM_SIM_NFSD_READY_FD=" + std::to_string(pipefd[1]);
      char* av[] = {const_cast<char*>("/sbin/nfsd"), nullptr};
      char* ev[] = {const_cast<char*>("PATH=/usr/bin:/bin:/usr/sbin:/sbin"), fd.data(), nullptr};
      ::execve("/sbin/nfsd", av, ev);
      _exit(127);
    }
    _exit(Server(file).serve(pipefd[1]));
  }
  ::close(pipefd[1]);
  std::string msg;
  char buf[512];
  ssize_t n;
  while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) msg.append(buf, n);
  ::close(pipefd[0]);
  if (msg == "ok") return 0;
  std::fprintf(stderr, "nfsd: %s\n", msg.empty() ? "server failed to start" : msg.c_str());
  return 1;
}

int stopServer(pid_t pid) {
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 500 && processAlive(pid); ++i) usleep(10000);
  if (processAlive(pid)) ::kill(pid, SIGKILL);
  return 0;
}

int usage() {
  std::fprintf(stderr,
               "usage: nfsd [-F exportsfile] [-t] "
               "[status|enable|disable|start|stop|restart|update|checkexports]\n");
  return 1;
}

}  // namespace

int nfsdMain(int argc, char** argv) {
  std::string file = kSystemExports;
  bool fileGiven = false, foreground = false;
  std::vector<std::string> cmds;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-F" && i + 1 < argc) {
      file = argv[++i];
      fileGiven = true;
    } else if (a == "-t") {
      foreground = true;
    } else if (!a.empty() && a[0] == '-') {
      return usage();
    } else {
      cmds.push_back(a);
    }
  }
  mkdirs(nfsdDir());
  if (cmds.empty()) {
    if (foreground && fileGiven) return startServer(file, false);
    if (foreground || fileGiven) return usage();
    // The system service itself, started by "nfsd start".
    const char* fd = std::getenv("QM_SIM_NFSD_READY_FD");
    if (!fd) return usage();
    return Server(kSystemExports).serve(std::atoi(fd));
  }
  if (cmds.size() != 1 || foreground) return usage();
  const std::string& cmd = cmds[0];
  if (cmd == "checkexports") return checkExports(file);
  if (fileGiven) return usage();
  bool enabled = pathExists(enabledFlag());
  pid_t running = runningServer();
  if (cmd == "status") {
    std::printf("nfsd service is %s\n", enabled ? "enabled" : "disabled");
    if (running) {
      std::printf("nfsd is running (pid %d, 8 threads)\n", running);
      return 0;
    }
    std::printf("nfsd is not running\n");
    return 1;
  }
  // enable, start and restart check /etc/exports before they act; update only signals the
  // running server, which re-reads the file itself.
  if ((cmd == "enable" || cmd == "start" || cmd == "restart") && refusesSystemExports()) return refuse();
  if (cmd == "enable") return writeFile(enabledFlag(), "") ? 0 : 1;
  if (cmd == "disable") {
    ::unlink(enabledFlag().c_str());
    if (running && isSystemServer(running)) stopServer(running);
    return 0;
  }
  if (cmd == "start") {
    if (!enabled) {
      std::fprintf(stderr, "nfsd: the nfsd service is disabled\n");
      return 1;
    }
    if (running) return 0;
    return startServer(kSystemExports, true);
  }
  if (cmd == "stop") {
    if (running && isSystemServer(running)) stopServer(running);
    return 0;
  }
  if (cmd == "restart") {
    if (!enabled) {
      std::fprintf(stderr, "nfsd: the nfsd service is disabled\n");
      return 1;
    }
    if (running && !isSystemServer(running)) {
      std::fprintf(stderr, "nfsd: another nfsd (pid %d) serves other exports\n", running);
      return 1;
    }
    if (running) stopServer(running);
    return startServer(kSystemExports, true);
  }
  if (cmd == "update") {
    if (!running) {
      std::fprintf(stderr, "nfsd: nfsd is not running\n");
      return 1;
    }
    return ::kill(running, SIGHUP) == 0 ? 0 : 1;
  }
  return usage();
}

int rpcinfoMain(int argc, char** argv) {
  std::string host = "127.0.0.1";
  bool list = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-p")
      list = true;
    else if (a[0] != '-')
      host = a;
    else
      list = false;
  }
  if (!list) {
    std::fprintf(stderr, "usage: rpcinfo -p [host]\n");
    return 1;
  }
  if (host != "127.0.0.1" && host != "localhost") {
    std::fprintf(stderr, "rpcinfo: can't contact portmapper: RPC: Port mapper failure - RPC: Timed out\n");
    return 1;
  }
  std::printf("   program vers proto   port\n");
  for (const char* proto : {"udp", "tcp"})
    for (int v : {4, 3, 2}) std::printf("    100000%5d%6s%7d  portmapper\n", v, proto, 111);
  auto rec = readFile(mountdRecord());
  pid_t server = runningServer();
  if (rec && server) {
    try {
      auto j = json::parse(*rec);
      if (j.at("pid").get<pid_t>() == server) {
        int port = j.at("port");
        for (const char* proto : {"udp", "tcp"})
          for (int v : {1, 2, 3}) std::printf("    100005%5d%6s%7d  mountd\n", v, proto, port);
        if (switchOn("mountd-ambiguous")) std::printf("    100005%5d%6s%7d  mountd\n", 3, "tcp", port + 1);
        for (const char* proto : {"udp", "tcp"})
          for (int v : {2, 3}) std::printf("    100003%5d%6s%7d  nfs\n", v, proto, kNfsPort);
      }
    } catch (const std::exception&) {
    }
  }
  return 0;
}

int mountNfsMain(int argc, char** argv) {
  std::vector<std::string> opts, pos;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-o" && i + 1 < argc) {
      for (auto& o : split(argv[++i], ',')) opts.push_back(o);
    } else if (startsWith(a, "-o") && a.size() > 2) {
      for (auto& o : split(a.substr(2), ',')) opts.push_back(o);
    } else if (!a.empty() && a[0] == '-') {
      std::fprintf(stderr, "mount_nfs: illegal option %s\n", a.c_str());
      return 64;
    } else {
      pos.push_back(a);
    }
  }
  if (pos.size() != 2) {
    std::fprintf(stderr, "usage: mount_nfs [-o options] server:/path node\n");
    return 64;
  }
  auto colon = pos[0].find(':');
  if (colon == std::string::npos) {
    std::fprintf(stderr, "mount_nfs: bad remote path %s\n", pos[0].c_str());
    return 64;
  }
  std::string host = pos[0].substr(0, colon), path = pos[0].substr(colon + 1), node = pos[1];
  int port = kNfsPort, mountport = 0;
  bool ro = false;
  for (auto& o : opts) {
    auto eq = o.find('=');
    std::string k = o.substr(0, eq), v = eq == std::string::npos ? "" : o.substr(eq + 1);
    bool numeric = eq != std::string::npos && parseDecimal(v).has_value();
    if (k == "vers" && (v == "3")) continue;
    if (k == "vers") {
      std::fprintf(stderr, "mount_nfs: NFS version %s is not supported by this server\n", v.c_str());
      return 1;
    }
    if ((k == "port" || k == "mountport") && numeric) {
      (k == "port" ? port : mountport) = static_cast<int>(*parseDecimal(v));
    } else if ((k == "timeo" || k == "retrans" || k == "rsize" || k == "wsize") && numeric) {
    } else if (eq == std::string::npos &&
               (k == "tcp" || k == "udp" || k == "soft" || k == "hard" || k == "intr" || k == "nolocks" ||
                k == "locks" || k == "rw" || k == "resvport" || k == "noresvport" || k == "nfc" || k == "bg")) {
    } else if (eq == std::string::npos && k == "ro") {
      ro = true;
    } else {
      std::fprintf(stderr, "mount_nfs: illegal -o option %s\n", o.c_str());
      return 64;
    }
  }
  auto cantMount = [&](const char* why) {
    std::fprintf(stderr, "mount_nfs: can't mount %s from %s onto %s: %s\n", path.c_str(), host.c_str(), node.c_str(),
                 why);
    return 1;
  };
  if (host != "127.0.0.1" && host != "localhost") return cantMount("Operation timed out");
  if (!isDirectory(node)) return cantMount(std::strerror(ENOENT));
  if (mountport == 0) {
    auto rec = readFile(mountdRecord());
    try {
      if (rec) mountport = json::parse(*rec).at("port");
    } catch (const std::exception&) {
    }
  }
  pid_t server = runningServer();
  if (!server || port != kNfsPort || mountport <= 0 || mountport > 65535) return cantMount(std::strerror(ECONNREFUSED));
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(mountport));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return cantMount(std::strerror(errno));
  std::string req = json{{"path", path}}.dump() + "\n";
  (void)!::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string resp;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) resp.append(buf, n);
  ::close(fd);
  json r;
  try {
    r = json::parse(resp);
  } catch (const std::exception&) {
    return cantMount("RPC failure");
  }
  if (!r.value("ok", false)) return cantMount(r.value("error", "refused").c_str());
  std::string root = r.at("root");
  if (::mount(root.c_str(), node.c_str(), nullptr, MS_BIND, nullptr) != 0) return cantMount(std::strerror(errno));
  if ((ro || r.value("ro", false)) &&
      ::mount(nullptr, node.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
    int e = errno;
    ::umount2(node.c_str(), MNT_DETACH);
    return cantMount(std::strerror(e));
  }
  return 0;
}

}  // namespace qmsim
