#include "launchd_control.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

#include "common.hpp"

namespace qmsim::launchd {
namespace {

using json = nlohmann::json;

std::string describe(const Job& j) {
  const JobDefinition& d = j.def;
  std::string s = "system/" + d.label + " = {\n";
  s += "\tactive count = " + std::to_string(j.pid > 0 ? 1 : 0) + "\n";
  s += "\tpath = " + d.plistPath + "\n";
  s += "\ttype = LaunchDaemon\n";
  s += std::string("\tstate = ") + (j.pid > 0 ? "running" : j.restartAt ? "spawn scheduled" : "not running") + "\n\n";
  s += "\tprogram = " + d.program + "\n\targuments = {\n";
  for (auto& a : d.args) s += "\t\t" + a + "\n";
  s += "\t}\n\n";
  if (!d.stdoutPath.empty()) s += "\tstdout path = " + d.stdoutPath + "\n";
  if (!d.stderrPath.empty()) s += "\tstderr path = " + d.stderrPath + "\n";
  if (!d.userName.empty()) s += "\tusername = " + d.userName + "\n";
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
  s += "\tthrottle interval = " + std::to_string(d.throttle) + "\n";
  s += "\tkeepalive = ";
  s += d.keepAlive == KeepAlive::Always      ? "always"
       : d.keepAlive == KeepAlive::OnFailure ? "successful exit false"
       : d.keepAlive == KeepAlive::OnSuccess ? "successful exit true"
                                             : "none";
  s += "\n}\n";
  return s;
}

std::string bootstrapFailure(int code, const std::string& detail) {
  return "Bootstrap failed: " + std::to_string(code) + ": " +
         (code == 2 ? "No such file or directory" : "Input/output error") + "\n" + detail + "\n";
}

void notFound(const std::string& target, Reply* r) {
  r->code = 113;
  r->err = "Could not find service \"" + baseName(target) + "\" in domain for system\n";
}

}  // namespace

bool ControlServer::listen() {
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

void ControlServer::addPollFds(std::vector<pollfd>* fds) const {
  fds->push_back({lfd_, POLLIN, 0});
  for (auto& [fd, acc] : clients_)
    if (acc.empty() || acc[0] != '\0') fds->push_back({fd, POLLIN, 0});
}

void ControlServer::onReadable(int fd) {
  if (fd == lfd_)
    acceptAll();
  else
    onClientData(fd);
}

void ControlServer::acceptAll() {
  for (;;) {
    int c = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c < 0) break;
    clients_[c];
  }
}

void ControlServer::send(int fd, const Reply& r) {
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

void ControlServer::onClientData(int fd) {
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
    send(fd, Reply{64, "", "launchctl: malformed request\n"});
    return;
  }
  Reply r;
  if (command(av, cred.uid, fd, &r)) send(fd, r);
}

bool ControlServer::command(const std::vector<std::string>& av, uid_t peerUid, int fd, Reply* r) {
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
    for (size_t i = 2; i < av.size(); ++i) {
      std::string detail;
      if (int code = jobs_.load(av[i], &detail); code != 0) {
        r->code = code;
        r->err += bootstrapFailure(code, detail);
        break;
      }
    }
    return true;
  }
  if (sub == "bootout") {
    Job* j = nullptr;
    if (av.size() == 2) {
      j = jobs_.find(av[1]);
    } else if (av.size() == 3 && av[1] == "system") {
      std::string err;
      if (auto def = readJobDefinition(av[2], &err)) j = jobs_.find("system/" + def->label);
    } else {
      return usage("bootout system/<label> | bootout system <plist>");
    }
    if (!j) {
      r->code = 113;
      r->err = "Boot-out failed: 113: Could not find specified service\n";
      return true;
    }
    return jobs_.bootout(*j, fd);
  }
  if (sub == "print") {
    if (av.size() != 2) return usage("print <service-target>");
    if (av[1] == "system") {
      r->out = "system = {\n\tservices = {\n";
      for (auto& [l, j] : jobs_.jobs()) r->out += "\t\t" + std::to_string(j.pid) + "\t" + l + "\n";
      r->out += "\t}\n}\n";
      return true;
    }
    Job* j = jobs_.find(av[1]);
    if (!j) {
      notFound(av[1], r);
      return true;
    }
    r->out = describe(*j);
    return true;
  }
  if (sub == "kickstart") {
    bool kill = false, printPid = false;
    std::string target;
    for (size_t i = 1; i < av.size(); ++i) {
      if (av[i] == "-k")
        kill = true;
      else if (av[i] == "-p")
        printPid = true;
      else if (target.empty())
        target = av[i];
      else
        return usage("kickstart [-k] [-p] <service-target>");
    }
    if (target.empty()) return usage("kickstart [-k] [-p] <service-target>");
    Job* j = jobs_.find(target);
    if (!j) {
      notFound(target, r);
      return true;
    }
    jobs_.kickstart(*j, kill);
    if (j->pid > 0 && printPid) r->out = std::to_string(j->pid) + "\n";
    return true;
  }
  if (sub == "list") {
    r->out = "PID\tStatus\tLabel\n";
    for (auto& [l, j] : jobs_.jobs()) {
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

int launchctlClient(int argc, char** argv) {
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

}  // namespace qmsim::launchd
