#include "platform/ops.hpp"

#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "platform/host.hpp"

namespace quillmere::platform {

Ops& ops() {
  static Ops table = [] {
    Ops t;
    t.dial = [](const Context&) -> Result<UniqueFd> { return fail(Error::make("特权辅助组件不可用")); };
    t.peerCredential = peerCredentialDarwin;
    t.consoleUserID = [] { return consoleUserIDDarwin(); };
    t.processPathForPID = processPathForPIDDarwin;
    t.executableIdentityMatches = executableIdentityMatchesDarwin;
    t.processCDHash = processCDHashDarwin;
    t.openProcessRecord = openProcessRecordDarwin;
    t.selfExecutable = []() -> Result<std::string> {
      char buf[4096];
      ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
      if (n < 0) return fail(Error::fromErrno("readlink /proc/self/exe", errno));
      return std::string(buf, static_cast<size_t>(n));
    };
    t.installedUpdateRoot = [] { return std::string("/Library/Application Support/Quillmere/HelperUpdate"); };
    t.effectiveUserID = [] { return ::geteuid(); };
    t.fullFlush = directDurableOps().flush;
    t.renameBeneath = directDurableOps().rename;
    t.writeBack = [](int fd) { return writeBack(fd); };
    t.flushFileSystem = [](int fd) { return flushFileSystem(fd); };
    t.tryLock = [](int fd) -> Result<bool> {
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
      if (errno == EWOULDBLOCK || errno == EAGAIN || errno == EINTR) return false;
      return fail(Error::fromErrno("flock", errno));
    };
    t.nfsConfigDigest = nfsConfigDigestDarwin;
    return t;
  }();
  return table;
}

DurableOps durableOps() {
  const Ops& o = ops();
  return DurableOps{.flush = o.fullFlush, .rename = o.renameBeneath};
}

}  // namespace quillmere::platform
