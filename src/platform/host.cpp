#include "platform/host.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <tuple>

#include "base/crypto.hpp"
#include "base/fs.hpp"
#include "base/strings.hpp"

namespace quillmere::platform {

const char* const kNFSSettingsBlock =
    "# Quillmere managed NFS settings begin\n"
    "nfs.server.mount.require_resv_port = 0\n"
    "nfs.server.materialize_dataless_files = 1\n"
    "# Quillmere managed NFS settings end\n";

std::string nfsConfigDigestDarwin() {
  // The block is fixed text, so its digest is too.
  static const std::string digest = sha256Hex(kNFSSettingsBlock);
  return digest;
}

Result<PeerCredential> peerCredentialDarwin(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.ss_family != AF_UNIX) {
    return fail(Error::make("连接不是 unix 域套接字"));
  }
  ucred cred{};
  socklen_t clen = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &clen) != 0) {
    return fail(Error::fromErrno("getsockopt SO_PEERCRED", errno));
  }
  return PeerCredential{cred.uid, cred.gid, cred.pid};
}

Result<uid_t> consoleUserIDDarwin(const std::string& consolePath) {
  struct stat st {};
  if (::stat(consolePath.c_str(), &st) != 0) return fail(Error::fromErrno("stat " + consolePath, errno));
  return st.st_uid;
}

Result<std::string> processPathForPIDDarwin(pid_t pid) {
  if (pid <= 0) return fail(errorf("对端 pid 无效: {}", pid));
  std::string link = fmt::format("/proc/{}/exe", pid);
  char buf[4096];
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  if (n < 0) return fail(Error::fromErrno("readlink " + link, errno));
  std::string path(trimSpace(std::string_view(buf, static_cast<size_t>(n))));
  if (path.empty()) return fail(errorf("ps 未返回 pid {} 的命令", pid));
  return path;
}

namespace {

using FileKey = std::tuple<dev_t, ino_t, off_t, long, long, long, long>;

std::mutex cacheMu;
std::map<FileKey, std::string>& cache() {
  static std::map<FileKey, std::string> c;
  return c;
}

// The identity of this very process: the image it was started from cannot change while it runs
// (the system refuses writes to a running executable, and a replaced file leaves the running image
// as it was), so it is taken once per process. Keyed by pid, so a forked child takes its own.
pid_t selfPid = 0;
std::string selfIdentity;

}  // namespace

void resetCodeIdentityCache() {
  std::lock_guard lk(cacheMu);
  cache().clear();
  selfPid = 0;
  selfIdentity.clear();
}

Result<std::string> processCDHashDarwin(pid_t pid) {
  if (pid <= 0) return fail(errorf("进程 ID 无效: {}", pid));
  const bool self = pid == ::getpid();
  if (self) {
    std::lock_guard lk(cacheMu);
    if (selfPid == pid) return selfIdentity;
  }
  auto fd = TRY(openFile(fmt::format("/proc/{}/exe", pid), O_RDONLY));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(Error::fromErrno("fstat", errno));
  FileKey key{st.st_dev,          st.st_ino,         st.st_size,        st.st_mtim.tv_sec,
              st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
  {
    std::lock_guard lk(cacheMu);
    if (auto it = cache().find(key); it != cache().end()) {
      if (self) {
        selfPid = pid;
        selfIdentity = it->second;
      }
      return it->second;
    }
  }
  auto id = TRY(codeIdentityOfFd(fd.get()));
  std::lock_guard lk(cacheMu);
  if (cache().size() > 256) cache().clear();
  cache()[key] = id;
  if (self) {
    selfPid = pid;
    selfIdentity = id;
  }
  return id;
}

Status executableIdentityMatchesDarwin(pid_t pid) {
  auto peer = TRY_WRAP(processCDHashDarwin(pid), "读取对端 Code Directory hash");
  auto self = TRY_WRAP(processCDHashDarwin(::getpid()), "读取 helper Code Directory hash");
  if (peer != self) return fail(Error::make("Code Directory hash 不一致"));
  return ok();
}

Result<ProcessRecord> parseProcessRecordDarwin(std::string_view stat) {
  ProcessRecord record;
  {
    const char* first = stat.data();
    const char* last = first + stat.size();
    auto [end, ec] = std::from_chars(first, last, record.pid);
    if (ec != std::errc() || end == last || *end != ' ' || record.pid <= 0) {
      return fail(Error::make("malformed process record"));
    }
  }
  // The command name may hold blanks and parentheses; fields resume after the last ')'.
  const auto* close = static_cast<const char*>(::memrchr(stat.data(), ')', stat.size()));
  if (close == nullptr) return fail(Error::make("malformed process record"));
  // Field 3 (state) is the first after ')'; start time is field 22. Fields are separated by blanks
  // and the record ends with a line feed.
  const char* p = close + 1;
  const char* const end = stat.data() + stat.size();
  int field = 2;
  unsigned long long ticks = 0;
  bool found = false;
  while (p < end) {
    while (p < end && *p == ' ') ++p;
    const char* q = p;
    while (q < end && *q != ' ') ++q;
    if (q > p && ++field == 22) {
      // Only digits, and all of them: the field ends at the next blank or line feed.
      const char* last = q;
      while (last > p && last[-1] == '\n') --last;
      auto [stop, ec] = std::from_chars(p, last, ticks);
      found = ec == std::errc() && stop == last;
      break;
    }
    p = q;
  }
  if (!found) return fail(Error::make("malformed process record"));
  static const unsigned long long btime = [] {
    auto s = readFile("/proc/stat");
    if (!s) return 0ULL;
    auto pos = s->find("\nbtime ");
    if (pos == std::string::npos) return 0ULL;
    return std::stoull(s->substr(pos + 7));
  }();
  static const unsigned long long hz = [] {
    long v = ::sysconf(_SC_CLK_TCK);
    return v > 0 ? static_cast<unsigned long long>(v) : 100ULL;
  }();
  unsigned long long secs = btime + ticks / hz;
  unsigned long long usec = (ticks % hz) * 1000000ULL / hz;
  char text[48];
  char* out = std::to_chars(text, text + 24, secs).ptr;
  *out++ = ':';
  out = std::to_chars(out, text + sizeof text, usec).ptr;
  record.start.assign(text, out);
  return record;
}

namespace {

// /proc/PID/stat held open. The descriptor keeps the process it was opened for: after that process
// exits, a read of it fails with ESRCH instead of describing whichever process has the pid now.
class ProcStatRecord final : public ProcessRecordHandle {
 public:
  ProcStatRecord(UniqueFd fd, const char* path) : fd_(std::move(fd)) { std::snprintf(path_, sizeof path_, "%s", path); }

  Result<ProcessRecord> startIdentity() override {
    // The record is one short line: one read of a small buffer from its start takes all of it,
    // and each read from the start describes the process afresh.
    char buf[4096];
    ssize_t n;
    do {
      n = ::pread(fd_.get(), buf, sizeof buf, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return fail(Error::fromErrno(std::string("read ") + path_, errno));
    if (static_cast<size_t>(n) == sizeof buf) return fail(Error::make("malformed process record"));
    return parseProcessRecordDarwin(std::string_view(buf, static_cast<size_t>(n)));
  }

 private:
  UniqueFd fd_;
  char path_[32];
};

}  // namespace

Result<std::unique_ptr<ProcessRecordHandle>> openProcessRecordDarwin(pid_t pid) {
  if (pid <= 0) return fail(errorf("进程 ID 无效: {}", pid));
  // Opened for every request of a caller judged by installed trust: the path stays on the stack.
  char path[32];
  *fmt::format_to_n(path, sizeof path - 1, "/proc/{}/stat", pid).out = '\0';
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(Error::fromErrno(std::string("open ") + path, errno));
  return std::unique_ptr<ProcessRecordHandle>(std::make_unique<ProcStatRecord>(UniqueFd(fd), path));
}

Result<std::string> processStartIdentityDarwin(pid_t pid) {
  auto record = TRY(openProcessRecordDarwin(pid));
  return TRY(record->startIdentity()).start;
}

}  // namespace quillmere::platform
