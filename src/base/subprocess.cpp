#include "base/subprocess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/fs.hpp"
#include "base/strings.hpp"

extern char** environ;

namespace quillmere {
namespace {

const char* signalName(int sig) {
  switch (sig) {
    case SIGKILL:
      return "killed";
    case SIGTERM:
      return "terminated";
    case SIGINT:
      return "interrupt";
    case SIGSEGV:
      return "segmentation fault";
    case SIGABRT:
      return "aborted";
    case SIGPIPE:
      return "broken pipe";
    default:
      return nullptr;
  }
}

struct Pipe {
  UniqueFd r, w;
  static Result<Pipe> make() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail(Error::fromErrno("pipe", errno));
    return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
  }
};

struct SpawnAttrs {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t at;
  SpawnAttrs() {
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&at);
  }
  ~SpawnAttrs() {
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&at);
  }
};

// A write to a pipe whose reader has gone away fails with EPIPE instead of raising SIGPIPE, which
// would end the calling process: the signal is blocked for this thread and a pending one taken.
ssize_t writeNoSigpipe(int fd, std::string_view data) {
  sigset_t pipeSet, old;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  ssize_t n = ::write(fd, data.data(), data.size());
  int err = errno;
  if (n < 0 && err == EPIPE && !sigismember(&old, SIGPIPE)) {
    const timespec zero{};
    while (::sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return n;
}

}  // namespace

Error CommandResult::asError() const {
  if (contextError) return Error::wrap("signal: killed", contextError);
  if (exitCode == 0) return {};
  if (exitCode > 0) return Error::make(fmt::format("exit status {}", exitCode));
  const char* name = signalName(termSignal);
  return Error::make(name ? fmt::format("signal: {}", name) : fmt::format("signal: {}", termSignal));
}

Result<CommandResult> runCommand(const Context& ctx, const std::vector<std::string>& argv, const CommandOptions& opts) {
  if (argv.empty()) return fail(Error::make("exec: no command"));
  if (auto e = ctx->err()) return fail(e);
  auto in = TRY(Pipe::make());
  auto out = TRY(Pipe::make());
  auto err = TRY(Pipe::make());

  SpawnAttrs sa;
  posix_spawn_file_actions_adddup2(&sa.fa, in.r.get(), 0);
  posix_spawn_file_actions_adddup2(&sa.fa, out.w.get(), 1);
  posix_spawn_file_actions_adddup2(&sa.fa, err.w.get(), 2);
  if (!opts.cwd.empty()) posix_spawn_file_actions_addchdir_np(&sa.fa, opts.cwd.c_str());
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&sa.at, &none);
  posix_spawnattr_setsigdefault(&sa.at, &all);
  posix_spawnattr_setpgroup(&sa.at, 0);
  posix_spawnattr_setflags(&sa.at, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  char** envArr = environ;
  if (opts.env) {
    for (auto& e : *opts.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    envArr = envp.data();
  }
  std::vector<std::string> wrapped;
  std::vector<char*> wargs;
  if (opts.uid != static_cast<uid_t>(-1)) {
    // setpriv drops to the user without a shell in between.
    wrapped = {"/usr/bin/setpriv", fmt::format("--reuid={}", opts.uid),
               fmt::format("--regid={}", opts.gid == static_cast<gid_t>(-1) ? opts.uid : opts.gid), "--clear-groups",
               "--"};
    for (auto& w : wrapped) wargs.push_back(const_cast<char*>(w.c_str()));
    for (auto* a : args) wargs.push_back(a);
  }
  char** finalArgs = wargs.empty() ? args.data() : wargs.data();

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, finalArgs[0], &sa.fa, &sa.at, finalArgs, envArr);
  if (rc != 0) return fail(Error::fromErrno("fork/exec " + argv[0], rc));
  in.r.reset();
  out.w.reset();
  err.w.reset();
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  UniqueFd pidfdOwner(pidfd);

  CommandResult res;
  std::string_view pending = opts.stdinData ? std::string_view(*opts.stdinData) : std::string_view();
  if (pending.empty()) in.w.reset();
  ::fcntl(out.r.get(), F_SETFL, O_NONBLOCK);
  ::fcntl(err.r.get(), F_SETFL, O_NONBLOCK);
  if (in.w) ::fcntl(in.w.get(), F_SETFL, O_NONBLOCK);

  bool exited = false;
  int status = 0;
  auto drain = [&](UniqueFd& fd, std::string& into) {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n > 0) {
        into.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n == 0) fd.reset();
      if (n < 0 && errno == EINTR) continue;
      return;
    }
  };
  while (out.r || err.r || !exited) {
    std::vector<pollfd> pfds;
    if (out.r) pfds.push_back({out.r.get(), POLLIN, 0});
    if (err.r) pfds.push_back({err.r.get(), POLLIN, 0});
    if (in.w) pfds.push_back({in.w.get(), POLLOUT, 0});
    if (!exited && pidfd >= 0) pfds.push_back({pidfd, POLLIN, 0});
    pfds.push_back({ctx->cancelFd(), POLLIN, 0});
    int timeout = ctx->pollTimeoutMs(pidfd >= 0 ? -1 : 50);
    int n = ::poll(pfds.data(), pfds.size(), timeout);
    if (n < 0 && errno != EINTR) break;
    if (auto e = ctx->err(); e && !exited) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      res.contextError = e;
      break;
    }
    if (in.w && !pending.empty()) {
      ssize_t w = writeNoSigpipe(in.w.get(), pending);
      if (w > 0) pending.remove_prefix(static_cast<size_t>(w));
      if (w < 0 && errno != EAGAIN && errno != EINTR) pending = {};
      if (pending.empty()) in.w.reset();
    }
    if (out.r) drain(out.r, res.out);
    if (err.r) drain(err.r, res.err);
    if (!exited) {
      pid_t w = ::waitpid(pid, &status, WNOHANG);
      if (w == pid) {
        exited = true;
        // Take what the child wrote; descendants that keep the pipes open are not waited for.
        if (out.r) drain(out.r, res.out);
        if (err.r) drain(err.r, res.err);
        out.r.reset();
        err.r.reset();
      }
    }
  }
  if (!exited) {
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (WIFEXITED(status)) {
    res.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    res.exitCode = -1;
    res.termSignal = WTERMSIG(status);
  }
  return res;
}

Result<std::string> runShell(const Context& ctx, const std::string& script) {
  auto r = TRY(runCommand(ctx, {"/bin/sh", "-c", script}));
  if (auto e = r.asError()) {
    auto msg = std::string(trimSpace(r.err));
    if (!msg.empty()) return fail(Error::wrap(msg, e));
    return fail(e);
  }
  return std::move(r.out);
}

}  // namespace quillmere
