#include "privilegedhelper/run.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "base/log.hpp"
#include "base/subprocess.hpp"
#include "platform/ops.hpp"
#include "privilegedhelper/nfs_apply.hpp"
#include "privilegedhelper/nfs_supervisor.hpp"
#include "privilegedhelper/ops.hpp"

namespace quillmere::privilegedhelper {

void installPlatformOperations() {
  platform::ops().dial = [](const Context& ctx) { return dialDarwin(ctx); };
}

std::optional<Mode> selectMode(const std::vector<std::string>& args) {
  if (args.size() < 2) return std::nullopt;
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--quillmere-helper-enroll-update") return Mode::UpdateEnrollment;
  }
  const std::string& flag = args[1];
  if (flag == "--quillmere-helper-install-roles") return Mode::InstallRoles;
  if (flag == "--quillmere-helper-recovery") return Mode::RecoveryWorker;
  if (flag == "--quillmere-privileged-helper") return Mode::Daemon;
  if (flag == "--quillmere-managed-nfsd") return Mode::ManagedNFSSupervisor;
  return std::nullopt;
}

std::pair<bool, int> RunIfRequested(const std::vector<std::string>& args) {
  auto mode = selectMode(args);
  if (!mode) return {false, 0};
  installPlatformOperations();
  switch (*mode) {
    case Mode::UpdateEnrollment:
      return {true, runUpdateEnrollment(args)};
    case Mode::InstallRoles:
      return {true, runInstallRoles(args)};
    case Mode::RecoveryWorker:
      return {true, runRecoveryWorker(args)};
    case Mode::Daemon:
      return {true, runDaemon()};
    case Mode::ManagedNFSSupervisor:
      return {true, runManagedNFSSupervisor()};
  }
  return {false, 0};
}

Result<Listener> listenDarwin(const std::string& socketPath) {
  std::string dir = dirName(socketPath);
  TRY_WRAP(mkdirAll(dir, 0755), "创建 helper socket 目录失败");
  // Whatever an earlier run left at the path goes: a socket or other file, or an empty directory.
  // Failures are ignored; listening reports what is still in the way.
  if (::unlink(socketPath.c_str()) != 0 && (errno == EISDIR || errno == EPERM)) ::rmdir(socketPath.c_str());
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socketPath.size() >= sizeof addr.sun_path) {
    return fail(Error::wrap("监听 helper socket 失败", Error::fromErrno("listen unix " + socketPath, ENAMETOOLONG)));
  }
  std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail(Error::wrap("监听 helper socket 失败", Error::fromErrno("socket", errno)));
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd.get(), SOMAXCONN) != 0) {
    return fail(Error::wrap("监听 helper socket 失败", Error::fromErrno("listen unix " + socketPath, errno)));
  }
  if (::chmod(socketPath.c_str(), 0666) != 0) {
    int err = errno;
    fd.reset();  // the listener is closed before the error is returned
    return fail(Error::wrap("设置 helper socket 权限失败", Error::fromErrno("chmod " + socketPath, err)));
  }
  return Listener(std::move(fd));
}

Result<UniqueFd> dialDarwin(const Context& parent, const std::string& socketPath) {
  auto [ctx, cancel] = withTimeout(parent, kDialTimeout);
  ScopedCancel done(cancel);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socketPath.size() >= sizeof addr.sun_path) return fail(Error::fromErrno("dial unix " + socketPath, ENAMETOOLONG));
  std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return fail(Error::fromErrno("dial unix " + socketPath, errno));
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // EAGAIN means the listener's backlog is full: a failed dial, not one in progress.
    if (errno != EINPROGRESS) return fail(Error::fromErrno("dial unix " + socketPath, errno));
    for (;;) {
      pollfd p{fd.get(), POLLOUT, 0};
      pollfd c{ctx->cancelFd(), POLLIN, 0};
      pollfd both[2] = {p, c};
      int n = ::poll(both, 2, ctx->pollTimeoutMs());
      if (auto e = ctx->err()) return fail(Error::wrap("dial unix " + socketPath, e));
      if (n > 0 && (both[0].revents & (POLLOUT | POLLERR | POLLHUP))) break;
    }
    int soerr = 0;
    socklen_t len = sizeof soerr;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soerr, &len);
    if (soerr != 0) return fail(Error::fromErrno("dial unix " + socketPath, soerr));
  }
  int flags = ::fcntl(fd.get(), F_GETFL);
  ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

int runDaemon() {
  return runDaemonAt(kHelperSocketPath);
}

void raiseDescriptorLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) {
    logf("[privhelper] 无法提高文件描述符上限: {}", Error::fromErrno("setrlimit", errno).message());
  }
}

int runDaemonAt(const std::string& socketPath) {
  // Termination signals are taken by one thread that drains the server; every other thread
  // inherits the blocked mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGUSR2);  // the server's own "finished" note to the signal thread
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  raiseDescriptorLimit();

  auto listener = listenDarwin(socketPath);
  if (!listener) {
    std::fprintf(stderr, "特权辅助组件启动失败: %s\n", listener.error().message().c_str());
    return 1;
  }
  auto [root, cancelRoot] = withCancel(background());
  ScopedCancel cancelOnExit(cancelRoot);
  auto [serverCtx, lifetime] = helperServerContext(root);
  logf("[privhelper] 特权辅助组件已启动（socket {}，协议版本 {}）", socketPath, kProtocolVersion);
  auto handler = newDarwinHandler(defaultRunSh);

  // launchd stops the daemon with SIGTERM: close admission, let the requests in flight finish
  // (bounded, since launchd follows up with SIGKILL), then end the server.
  std::atomic<int> terminatedBy{0};
  std::thread signalWaiter([&, lifetime = lifetime, cancelRoot = cancelRoot] {
    int sig = 0;
    while (sigwait(&stopSignals, &sig) != 0) {
    }
    if (sig == SIGUSR2) return;  // the server ended on its own
    terminatedBy = sig;
    logf("[privhelper] 收到终止信号 {}，等待进行中的请求结束", sig);
    auto [drainCtx, cancelDrain] = withTimeout(background(), std::chrono::seconds(15));
    (void)lifetime->quiesce(drainCtx);
    cancelDrain();
    cancelRoot();
  });

  auto served = Serve(serverCtx, *listener, verifyPeerDarwin, *handler);
  pthread_kill(signalWaiter.native_handle(), SIGUSR2);
  signalWaiter.join();
  if (!served) {
    std::fprintf(stderr, "特权辅助组件服务异常: %s\n", served.error().message().c_str());
    return 1;
  }
  if (int sig = terminatedBy.load()) {
    // Drained: end as killed by the signal, so that a KeepAlive that restarts on failure sees
    // a termination, not a successful exit.
    ::signal(sig, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(sig);
  }
  return 0;
}

}  // namespace quillmere::privilegedhelper
