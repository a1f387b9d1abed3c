#include "support/sim_sandbox.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace quillmere::testsupport {
namespace {

int statusOf(int raw) {
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
}

pid_t spawn(const std::vector<std::string>& argv, int in, int out, int err) {
  pid_t p = ::fork();
  if (p == 0) {
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    for (int fd = 3; fd < 1024; ++fd) ::close(fd);
    std::vector<char*> av;
    for (auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
    av.push_back(nullptr);
    ::execv(av[0], av.data());
    _exit(127);
  }
  return p;
}

}  // namespace

SimResult RunCaptured(const std::vector<std::string>& argv, const std::string& input) {
  SimResult r;
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) {
    r.err = std::strerror(errno);
    return r;
  }
  pid_t p = spawn(argv, in[0], out[1], err[1]);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  signal(SIGPIPE, SIG_IGN);
  size_t written = 0;
  if (input.empty()) ::close(in[1]);
  pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {input.empty() ? -1 : in[1], POLLOUT, 0}};
  int open = 2;
  while (open > 0) {
    if (::poll(fds, 3, -1) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !fds[i].revents) continue;
      char buf[65536];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
        continue;
      }
      (i == 0 ? r.out : r.err).append(buf, n);
    }
    if (fds[2].fd >= 0 && fds[2].revents) {
      ssize_t n = ::write(fds[2].fd, input.data() + written, input.size() - written);
      if (n > 0) written += n;
      if (n <= 0 || written == input.size()) {
        ::close(fds[2].fd);
        fds[2].fd = -1;
      }
    }
  }
  if (fds[2].fd >= 0) ::close(fds[2].fd);
  int raw = 0;
  while (::waitpid(p, &raw, 0) < 0 && errno == EINTR) {
  }
  r.status = statusOf(raw);
  return r;
}

std::string SimSandbox::RunnerPath() {
  return std::string(QM_BINARY_DIR) + "/sim/qm-sim-runner";
}

std::string SimSandbox::UnavailableReason() {
  if (::geteuid() != 0) return "the simulated host needs root";
  if (::access(RunnerPath().c_str(), X_OK) != 0) return RunnerPath() + " is not built";
  return "";
}

SimSandbox::~SimSandbox() {
  Stop();
}

bool SimSandbox::Start(const std::vector<std::string>& binds, std::string* err) {
  return Launch({}, binds, err);
}

bool SimSandbox::Boot(const std::string& stateDir, const std::vector<std::string>& binds, std::string* err) {
  return Launch({"--state", stateDir}, binds, err);
}

bool SimSandbox::Launch(const std::vector<std::string>& extraArgs, const std::vector<std::string>& binds,
                        std::string* err) {
  if (runner_ > 0) {
    if (err) *err = "the sandbox is already running";
    return false;
  }
  std::vector<std::string> argv = {RunnerPath(), "run", "--hold"};
  argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
  // The build and source trees may lie in a folder the sandbox has its own of (/tmp, say); the
  // tests copy programs and scripts from them.
  std::vector<std::string> all = {QM_BINARY_DIR, QM_SOURCE_DIR};
  all.insert(all.end(), binds.begin(), binds.end());
  for (auto& b : all) {
    argv.push_back("--bind");
    argv.push_back(b);
  }
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return false;
  int nul = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  runner_ = spawn(argv, nul, out[1], 2);
  ::close(nul);
  ::close(out[1]);
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  ::close(out[0]);
  init_ = static_cast<pid_t>(std::atoi(line.c_str()));
  if (init_ <= 0) {
    if (err) *err = "the sandbox did not start";
    Stop();
    return false;
  }
  return true;
}

int SimSandbox::Stop() {
  if (runner_ <= 0) return -1;
  if (init_ > 0)
    ::kill(init_, SIGTERM);
  else
    ::kill(runner_, SIGTERM);
  int raw = 0;
  while (::waitpid(runner_, &raw, 0) < 0 && errno == EINTR) {
  }
  runner_ = 0;
  init_ = 0;
  return statusOf(raw);
}

int SimSandbox::Crash(std::string* err) {
  if (runner_ <= 0 || init_ <= 0) {
    if (err) *err = "the sandbox is not running";
    return -1;
  }
  auto r = RunCaptured({RunnerPath(), "crash", std::to_string(init_)});
  if (r.status != 0) {
    if (err) *err = "qm-sim crash: status " + std::to_string(r.status) + ": " + r.err;
    return -1;
  }
  // The runner ends once its init is reaped, which the crash command waited for.
  int raw = 0;
  while (::waitpid(runner_, &raw, 0) < 0 && errno == EINTR) {
  }
  runner_ = 0;
  init_ = 0;
  return statusOf(raw);
}

pid_t SimSandbox::WaitHeld(const std::string& tool, int seconds) const {
  auto r = Run({"/usr/bin/qm-sim-pause", "wait", tool, std::to_string(seconds)});
  return r.status == 0 ? static_cast<pid_t>(std::atoi(r.out.c_str())) : 0;
}

bool SimSandbox::Release(const std::string& tool, pid_t pid) const {
  return Run({"/usr/bin/qm-sim-pause", "release", tool, std::to_string(pid)}).status == 0;
}

SimResult SimSandbox::Run(const std::vector<std::string>& argv, const SimRunOptions& opts) const {
  std::vector<std::string> full = {RunnerPath(), "exec", std::to_string(init_)};
  if (!opts.user.empty()) {
    full.push_back("--user");
    full.push_back(opts.user);
  }
  for (auto& e : opts.env) {
    full.push_back("--env");
    full.push_back(e);
  }
  full.push_back("--");
  full.insert(full.end(), argv.begin(), argv.end());
  return RunCaptured(full, opts.input);
}

SimResult SimSandbox::Sh(const std::string& script, const SimRunOptions& opts) const {
  return Run({"/bin/sh", "-c", script}, opts);
}

std::string SimSandbox::HostPath(const std::string& sandboxPath) const {
  return "/proc/" + std::to_string(init_) + "/root" + sandboxPath;
}

}  // namespace quillmere::testsupport
