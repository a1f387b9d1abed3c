#include "platform/ops.hpp"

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
    t.processStartIdentity = [](pid_t pid) -> Result<ProcessRecord> {
      return ProcessRecord{pid, TRY(processStartIdentityDarwin(pid))};
    };
    t.selfExecutable = []() -> Result<std::string> {
      char buf[4096];
      ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
      if (n < 0) return fail(Error::fromErrno("readlink /proc/self/exe", errno));
      return std::string(buf, static_cast<size_t>(n));
    };
    t.installedUpdateRoot = [] { return std::string("/Library/Application Support/Quillmere/HelperUpdate"); };
    t.nfsConfigDigest = nfsConfigDigestDarwin;
    return t;
  }();
  return table;
}

}  // namespace quillmere::platform
