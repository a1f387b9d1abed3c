// The process-wide table of replaceable operations: every operation that reaches the kernel, the
// file system or another process is called through it, so that the logic can be exercised apart
// from the platform. It is the one seam of the process: the helper, the update store and the
// tools all read it. Tests replace entries under an OpsOverride, which restores the whole table
// when it goes out of scope; an entry may be replaced at any time, by one that calls the entry
// it replaces.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/io.hpp"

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

// A process's record held open. Every reading describes the process it was opened for: once that
// process has exited, a reading fails (ESRCH), even when its pid has been given to another.
class ProcessRecordHandle {
 public:
  virtual ~ProcessRecordHandle() = default;
  // The record as the kernel has it now.
  virtual Result<ProcessRecord> startIdentity() = 0;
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
  // Opens the kernel's process record of a process, to be read as often as needed.
  std::function<Result<std::unique_ptr<ProcessRecordHandle>>(pid_t)> openProcessRecord;
  // The absolute path of the running executable.
  std::function<Result<std::string>()> selfExecutable;
  // The directory of the installed update trust (the protected update store).
  std::function<std::string()> installedUpdateRoot;
  // The process's effective user id.
  std::function<uid_t()> effectiveUserID;
  // Full flush of a file or directory to the storage device: every durable step of the update
  // store goes through it.
  FlushFn fullFlush;
  // Hands a written file or directory on towards the storage device without waiting for the
  // device's cache; durable only once flushFileSystem follows. A bulk copy goes through it for
  // each file and directory instead of a full flush each.
  FlushFn writeBack;
  // Makes everything written so far to the file system holding the descriptor durable: after a
  // bulk copy, one flush of the whole file system, before anything that names the copy is written.
  FlushFn flushFileSystem;
  // Rename beneath a directory handle: how the update store puts a new file in its place.
  RenameFn renameBeneath;
  // Exclusive non-blocking lock of an open file: true when acquired, false when another holder
  // has it.
  std::function<Result<bool>(int fd)> tryLock;
  // Digest of the managed NFS settings; empty when this platform has none.
  std::function<std::string()> nfsConfigDigest;
};

// The table; platform defaults are installed before main runs.
Ops& ops();
// The store's durable steps (full flush and rename) as the table has them now.
DurableOps durableOps();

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
