#include "privilegedhelper/nfs_supervisor.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "base/fs.hpp"
#include "base/strings.hpp"
#include "base/subprocess.hpp"
#include "privilegedhelper/nfs_apply.hpp"

namespace quillmere::privilegedhelper {

std::string_view managedNFSPlist() {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n"
         "<dict>\n"
         "  <key>Label</key>\n"
         "  <string>com.quillmere.nfsd</string>\n"
         "  <key>AssociatedBundleIdentifiers</key>\n"
         "<array><string>com.tarnhollow.app</string></array>\n"
         "\n"
         "  <key>ProgramArguments</key>\n"
         "  <array>\n"
         "    "
         "<string>/Library/PrivilegedHelperTools/com.quillmere.privilegedhelper.app/Contents/MacOS/quillmere</string>\n"
         "    <string>--quillmere-managed-nfsd</string>\n"
         "  </array>\n"
         "  <key>KeepAlive</key>\n"
         "  <true/>\n"
         "  <key>StandardOutPath</key>\n"
         "  <string>/Library/Logs/Quillmere/nfsd.out.log</string>\n"
         "  <key>StandardErrorPath</key>\n"
         "  <string>/Library/Logs/Quillmere/nfsd.err.log</string>\n"
         "</dict>\n"
         "</plist>\n";
}

pid_t managedNFSProcess() {
  return managedNFSProcessAt(kNFSPidFile);
}

pid_t managedNFSProcessAt(const std::string& pidFile) {
  auto text = readFile(pidFile, 64);
  if (!text) return 0;
  std::string_view t = trimSpace(*text);
  if (t.empty() || t.size() > 10) return 0;
  long long pid = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return 0;
    pid = pid * 10 + (c - '0');
  }
  if (pid <= 0 || pid > INT32_MAX) return 0;
  auto ps = runCommand(background(), {"/bin/ps", "-p", std::to_string(pid), "-o", "command="});
  if (!ps || !ps->success()) return 0;
  if (trimSpace(ps->out) != kManagedNFSCommandLine) return 0;
  return static_cast<pid_t>(pid);
}

namespace {

// Runs a command whose standard output and error are this process's own and waits for it. The
// server it starts lives on, so its output must not be a pipe that someone waits to close.
Error runInheritingOutput(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return Error::fromErrno("fork/exec " + args[0], rc);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Error::fromErrno("wait " + args[0], errno);
  }
  CommandResult r;
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.termSignal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return r.asError();
}

}  // namespace

int runManagedNFSSupervisor() {
  return runManagedNFSSupervisorWith({});
}

int runManagedNFSSupervisorWith(const SupervisorOptions& options) {
  // The server's own output goes where the supervisor's goes (launchd's log files).
  Error startErr = runInheritingOutput(options.serverCommand);
  if (startErr) {
    std::fprintf(stderr, "start managed nfsd: %s\n", startErr.message().c_str());
    return 1;
  }
  auto deadline = Clock::now() + options.publishLimit;
  while (nfsOps().managedNFSProcess() == 0) {
    if (Clock::now() >= deadline) {
      std::fprintf(stderr, "managed nfsd did not publish its exact process identity\n");
      return 1;
    }
    std::this_thread::sleep_for(options.publishPoll);
  }
  while (nfsOps().managedNFSProcess() != 0) std::this_thread::sleep_for(options.watchPoll);
  std::fprintf(stderr, "managed nfsd process exited\n");
  return 1;
}

std::string posixSingleQuote(std::string_view s) {
  if (s.empty()) return "''";
  return quoteShell(s);
}

namespace {

std::string join(std::initializer_list<std::string> lines) {
  std::string out;
  for (const auto& l : lines) {
    if (!out.empty()) out += '\n';
    out += l;
  }
  return out;
}

std::string installLine(std::string_view from, std::string_view to) {
  return "/usr/bin/install -m 0644 -o root -g wheel " + posixSingleQuote(from) + " " + posixSingleQuote(to);
}

// `pidVar=...` and `commandVar=...`: the pid file's content and the command line of that process.
std::string readServerLines(std::string_view pidVar, std::string_view commandVar, std::string_view indent) {
  return fmt::format(
      "{0}{1}=$(/bin/cat {3} 2>/dev/null || true)\n{0}{2}=$(/bin/ps -p \"${1}\" -o command= 2>/dev/null || true)",
      indent, pidVar, commandVar, posixSingleQuote(kNFSPidFile));
}

}  // namespace

std::string renderDarwinManagedNFSAdminScript(std::string_view privateExports, std::string_view conf,
                                              std::string_view plist) {
  const std::string P = posixSingleQuote(kPrivateExportsPath);
  const std::string L = posixSingleQuote(kManagedNFSPlistPath);
  const std::string C = posixSingleQuote(kManagedNFSCommandLine);
  const std::string T = kManagedNFSServiceTarget;
  return join({
      "set -e",
      // A prepared file that the server refuses is never installed.
      "/sbin/nfsd -F " + posixSingleQuote(privateExports) + " checkexports",
      installLine(privateExports, kPrivateExportsPath),
      installLine(conf, kNFSConfPath),
      "plist_changed=1",
      "if /usr/bin/cmp -s " + posixSingleQuote(plist) + " " + L + "; then plist_changed=0; fi",
      installLine(plist, kManagedNFSPlistPath),
      "if [ \"$plist_changed\" = 1 ]; then",
      "  /bin/launchctl bootout " + T + " 2>/dev/null || true",
      readServerLines("old_nfs_pid", "old_nfs_command", "  "),
      "  if [ \"$old_nfs_command\" = " + C + " ]; then /bin/kill -9 \"$old_nfs_pid\"; fi",
      "  /bin/launchctl bootstrap system " + L,
      "else",
      "  if ! /bin/launchctl print " + T + " >/dev/null 2>&1; then /bin/launchctl bootstrap system " + L + "; fi",
      "fi",
      readServerLines("nfs_pid", "nfs_command", ""),
      "case \"$nfs_command\" in",
      "  *'-F /Library/PrivilegedHelperTools/com.quillmere.exports'*) /bin/kill -HUP \"$nfs_pid\"; /bin/sleep 1 ;;",
      "  '') /bin/launchctl kickstart " + T + " ;;",
      "  *) echo 'another NFS service is already running' >&2; exit 1 ;;",
      "esac",
      "attempt=0",
      "while [ \"$attempt\" -lt 60 ]; do",
      readServerLines("nfs_pid", "nfs_command", "  "),
      "  if [ \"$nfs_command\" = " + C + " ]; then break; fi",
      "  attempt=$((attempt + 1))",
      "  /bin/sleep 0.5",
      "done",
      "if [ \"$nfs_command\" != " + C + " ]; then echo 'managed nfsd did not become ready' >&2; exit 1; fi",
      "/sbin/nfsd status | /usr/bin/grep -q 'nfsd is running'",
      "/sbin/nfsd -F " + P + " checkexports",
      "/usr/sbin/rpcinfo -p 127.0.0.1 | /usr/bin/awk '$1 == 100005 && $3 == \"tcp\" { found=1 } END { exit found ? 0 "
      ": 1 }'",
  });
}

std::string renderDarwinManagedNFSStopScript(std::string_view privateExports, std::string_view conf,
                                             std::string_view plist) {
  const std::string C = posixSingleQuote(kManagedNFSCommandLine);
  return join({
      "set -e",
      installLine(privateExports, kPrivateExportsPath),
      installLine(conf, kNFSConfPath),
      installLine(plist, kManagedNFSPlistPath),
      std::string("/bin/launchctl bootout ") + kManagedNFSServiceTarget + " 2>/dev/null || true",
      readServerLines("nfs_pid", "nfs_command", ""),
      "if [ \"$nfs_command\" = " + C + " ]; then /bin/kill -9 \"$nfs_pid\"; fi",
  });
}

}  // namespace quillmere::privilegedhelper
