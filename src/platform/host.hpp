// The host stand-ins of the kernel facilities the helper reads about its callers: peer
// credentials (SO_PEERCRED), the console user (owner of /dev/console), a process's executable
// (/proc/PID/exe), its code-directory hash (first 20 bytes of SHA-256 of the running executable,
// cached by file identity) and its start identity ("seconds:microseconds" of its start time).
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "platform/ops.hpp"

namespace quillmere::platform {

Result<PeerCredential> peerCredentialDarwin(int fd);
Result<uid_t> consoleUserIDDarwin(const std::string& consolePath = "/dev/console");
Result<std::string> processPathForPIDDarwin(pid_t pid);
// 20 raw bytes.
Result<std::string> processCDHashDarwin(pid_t pid);
Status executableIdentityMatchesDarwin(pid_t pid);
// The record of a process, open for readings that stay with the process it was opened for.
Result<std::unique_ptr<ProcessRecordHandle>> openProcessRecordDarwin(pid_t pid);
// A record's own pid (field 1) and its start time (field 22, clock ticks since boot) as
// "seconds:microseconds" since the epoch.
Result<ProcessRecord> parseProcessRecordDarwin(std::string_view record);
// One reading of a freshly opened record: the start identity alone.
Result<std::string> processStartIdentityDarwin(pid_t pid);
// Drops the hash cache (tests that rewrite an executable in place).
void resetCodeIdentityCache();

// The managed NFS settings block and its digest.
extern const char* const kNFSSettingsBlock;
std::string nfsConfigDigestDarwin();

}  // namespace quillmere::platform
