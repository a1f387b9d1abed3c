// The helper's own NFS server, for when the system refuses /etc/exports: the system nfsd started
// with a private exports file, kept alive by a launchd job that runs this executable in its
// managed-nfsd mode. Its fixed names, the job's property list, the supervisor, the test that
// recognises the server process, and the root scripts that start, reload or stop it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere::privilegedhelper {

inline constexpr const char* kPrivateExportsPath = "/Library/PrivilegedHelperTools/com.quillmere.exports";
inline constexpr const char* kManagedNFSPlistPath = "/Library/LaunchDaemons/com.quillmere.nfsd.plist";
inline constexpr const char* kManagedNFSLabel = "com.quillmere.nfsd";
inline constexpr const char* kManagedNFSServiceTarget = "system/com.quillmere.nfsd";
inline constexpr const char* kNFSPidFile = "/var/run/nfsd.pid";
inline constexpr const char* kManagedNFSCommandLine =
    "/sbin/nfsd -F /Library/PrivilegedHelperTools/com.quillmere.exports -t";

// The job's property list, byte for byte as it is written and compared.
std::string_view managedNFSPlist();

// The managed server's pid: the pid file names a process whose command line is exactly the
// managed command line. 0 when there is none (every error counts as none).
pid_t managedNFSProcess();
pid_t managedNFSProcessAt(const std::string& pidFile);

struct SupervisorOptions {
  std::vector<std::string> serverCommand = {"/sbin/nfsd", "-F", kPrivateExportsPath, "-t"};
  std::chrono::milliseconds publishPoll{100};
  std::chrono::milliseconds publishLimit{30000};
  std::chrono::milliseconds watchPoll{1000};
};
// The managed-nfsd mode: starts the server, waits for it to appear, then watches it; every way
// out is exit status 1, so launchd starts the supervisor (and with it the server) again.
int runManagedNFSSupervisor();
int runManagedNFSSupervisorWith(const SupervisorOptions& options);

// `''` for an empty text, else the text single-quoted with every ' written as '"'"'.
std::string posixSingleQuote(std::string_view s);

// Checks and installs the prepared private exports file, the configuration and the property
// list, (re)loads the job and the server, and waits until the server serves mounts.
std::string renderDarwinManagedNFSAdminScript(std::string_view privateExports, std::string_view conf,
                                              std::string_view plist);
// Installs the release version of the private file, the configuration and the property list,
// removes the job from launchd and kills the managed server (never another one).
std::string renderDarwinManagedNFSStopScript(std::string_view privateExports, std::string_view conf,
                                             std::string_view plist);

}  // namespace quillmere::privilegedhelper
