// launchd of the simulated host: the sandbox's init (PID 1). It loads the installed jobs,
// supervises them (launchd_supervisor), answers launchctl on its control socket
// (launchd_control), runs the sandbox's main command when one is given, and reaps every orphan.
// On SIGTERM, or when the main command ends, every process gets SIGTERM and up to two seconds.
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "common.hpp"
#include "launchd_control.hpp"
#include "launchd_job.hpp"
#include "launchd_supervisor.hpp"
#include "tools.hpp"

namespace qmsim {
namespace {

using namespace launchd;

class Init {
 public:
  int run(int readyFd, const std::vector<std::string>& cmd) {
    mkdirs(kStateDir);
    openLog(std::string(kStateDir) + "/launchd.log");
    sigset_t mask;
    sigemptyset(&mask);
    for (int s : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&mask, s);
    sigprocmask(SIG_BLOCK, &mask, &origMask_);
    sigfd_ = signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK);
    Supervisor jobs(origMask_, [this](int waiter) { control_->bootoutDone(waiter); });
    ControlServer control(jobs);
    jobs_ = &jobs;
    control_ = &control;
    if (!control.listen()) return 70;
    jobs.loadAll();
    hasMain_ = !cmd.empty();
    if (hasMain_) mainPid_ = spawnMain(cmd);
    if (readyFd >= 0) {
      (void)!::write(readyFd, "ready\n", 6);
      ::close(readyFd);
    }
    if (hasMain_ && mainPid_ <= 0) return 127;
    loop();
    return finish();
  }

 private:
  pid_t spawnMain(const std::vector<std::string>& cmd) {
    pid_t p = ::fork();
    if (p == 0) {
      resetChildSignals(origMask_);
      std::vector<char*> av;
      for (auto& s : cmd) av.push_back(const_cast<char*>(s.c_str()));
      av.push_back(nullptr);
      ::execvp(av[0], av.data());
      std::fprintf(stderr, "qm-sim: %s: %s\n", av[0], std::strerror(errno));
      _exit(127);
    }
    return p;
  }

  void onChildExit(pid_t pid, int status) {
    if (pid == mainPid_) {
      mainStatus_ = status;
      mainPid_ = 0;
      return;
    }
    jobs_->onChildExit(pid, status);  // any other child is an orphan: reaped, nothing more
  }

  void reap() {
    for (;;) {
      int status = 0;
      pid_t p = ::waitpid(-1, &status, WNOHANG);
      if (p <= 0) return;
      onChildExit(p, status);
    }
  }

  void loop() {
    for (;;) {
      if (stop_ || (hasMain_ && mainPid_ == 0)) return;
      std::vector<pollfd> fds = {{sigfd_, POLLIN, 0}};
      control_->addPollFds(&fds);
      int n = ::poll(fds.data(), fds.size(), jobs_->pollTimeoutMs());
      if (n < 0 && errno != EINTR) return;
      if (fds[0].revents) {
        signalfd_siginfo si{};
        while (::read(sigfd_, &si, sizeof si) == sizeof si) {
          if (si.ssi_signo == SIGTERM || si.ssi_signo == SIGINT) stop_ = true;
        }
        reap();
      }
      for (size_t i = 1; i < fds.size(); ++i)
        if (fds[i].revents) control_->onReadable(fds[i].fd);
      jobs_->runTimers();
    }
  }

  // Shutdown: every process gets SIGTERM and a moment to exit; the kernel kills the rest
  // when init exits.
  int finish() {
    ::kill(-1, SIGTERM);
    double deadline = monotonicNow() + 2;
    while (monotonicNow() < deadline) {
      int status = 0;
      pid_t p = ::waitpid(-1, &status, WNOHANG);
      if (p > 0) {
        onChildExit(p, status);
        continue;
      }
      if (p < 0 && errno == ECHILD) break;
      usleep(10000);
    }
    if (!mainStatus_) return 0;
    if (WIFSIGNALED(*mainStatus_)) return 128 + WTERMSIG(*mainStatus_);
    return WEXITSTATUS(*mainStatus_);
  }

  sigset_t origMask_{};
  int sigfd_ = -1;
  Supervisor* jobs_ = nullptr;
  ControlServer* control_ = nullptr;
  bool hasMain_ = false;
  pid_t mainPid_ = 0;
  std::optional<int> mainStatus_;
  bool stop_ = false;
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
  return Init().run(readyFd, cmd);
}

int launchctlMain(int argc, char** argv) {
  return launchd::launchctlClient(argc, argv);
}

}  // namespace qmsim
