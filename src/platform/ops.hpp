// The process-wide table of replaceable operations: every operation that reaches the kernel, the
// file system or another process is called through it, so that the logic can be exercised apart
// from the platform. Tests replace entries under an OpsOverride, which restores the whole table
// when it goes out of scope.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/fs.hpp"

namespace quillmere::platform {

struct PeerCredential {
  uid_t uid = 0;
  gid_t gid = 0;
  pid_t pid = 0;
};

// A process's entry in the kernel's process table: its id and its start time, written
// "seconds:microseconds".
struct ProcessRecord {
  pid_t pid = 0;
  std::string start;
};

struct Ops {
  // Opens a stream connection to the helper socket.
  std::function<Result<UniqueFd>(const Context&)> dial;
  // Reads the kernel's credentials of the peer of a connected socket.
  std::function<Result<PeerCredential>(int fd)> peerCredential;
  // The owner of /dev/console.
  std::function<Result<uid_t>()> consoleUserID;
  // The executable path of a process.
  std::function<Result<std::string>(pid_t)> processPathForPID;
  // No error when the process runs the helper's own code.
  std::function<Status(pid_t)> executableIdentityMatches;
  // The 20-byte code-directory hash of a process.
  std::function<Result<std::string>(pid_t)> processCDHash;
  // The kernel's process record of a process.
  std::function<Result<ProcessRecord>(pid_t)> processStartIdentity;
  // The absolute path of the running executable.
  std::function<Result<std::string>()> selfExecutable;
  // The directory of the installed update trust.
  std::function<std::string()> installedUpdateRoot;
  // Digest of the managed NFS settings; empty when this platform has none.
  std::function<std::string()> nfsConfigDigest;
};

// The table; platform defaults are installed before main runs.
Ops& ops();

class OpsOverride {
 public:
  OpsOverride() : saved_(ops()) {}
  ~OpsOverride() { ops() = saved_; }
  OpsOverride(const OpsOverride&) = delete;
  OpsOverride& operator=(const OpsOverride&) = delete;

 private:
  Ops saved_;
};

}  // namespace quillmere::platform
