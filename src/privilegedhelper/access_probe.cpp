#include "privilegedhelper/access_probe.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>

#include "base/crypto.hpp"
#include "base/fs.hpp"
#include "base/strings.hpp"
#include "hostnfs/render.hpp"
#include "platform/ops.hpp"
#include "privilegedhelper/nfs_supervisor.hpp"

namespace quillmere::privilegedhelper {

namespace {

constexpr const char* kProbeMessage = "Quillmere 已通过实际目录读写验证";
constexpr const char* kHostToNFS = "host-to-nfs.txt";
constexpr const char* kNFSToHost = "nfs-to-host.txt";
constexpr const char* kLoopbackClient = "127.0.0.1";

void writePlainLine(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  std::string line = fmt::format("{} {}\n", stamp, message);
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

Status roundTripDarwin(const Context& ctx, darwinHandler& handler, const std::string& probeDir,
                       const std::string& mountDir, const std::string& token, const std::string& reply) {
  auto port = TRY(waitProbeMountd(ctx, handler));
  std::string script = "set -eu\n";
  script += "/sbin/mount_nfs -o vers=3,tcp,soft,timeo=10,retrans=2,port=2049,mountport=" + port + ",nolocks " +
            posixSingleQuote(std::string(kLoopbackClient) + ":" + probeDir) + " " + posixSingleQuote(mountDir) + "\n";
  script +=
      "test \"$(/bin/cat " + posixSingleQuote(mountDir + "/" + kHostToNFS) + ")\" = " + posixSingleQuote(token) + "\n";
  script +=
      "/usr/bin/printf '%s' " + posixSingleQuote(reply) + " > " + posixSingleQuote(mountDir + "/" + kNFSToHost) + "\n";
  script += "/bin/sync";
  if (auto r = handler.runSh(ctx, script); r.err) return fail(r.err);
  return ok();
}

Result<NFSAccessProbeResult> runProbeDefault(const Context& ctx, darwinHandler& handler, const PeerIdentity& identity) {
  return runNFSAccessProbeLocked(ctx, handler, identity);
}

std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
  if (from.empty()) return text;
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// chown that is retried while a signal interrupts it; never follows a symbolic link.
Status chownRetrying(int dirFd, const std::string& name, uint32_t uid, uint32_t gid) {
  for (;;) {
    if (::fchownat(dirFd, name.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW) == 0) return ok();
    if (errno != EINTR) return fail(Error::fromErrno("chown " + name, errno));
  }
}

Result<std::string> makeTempDir(const std::string& parent, std::string_view prefix) {
  std::string tmpl = parent + "/" + std::string(prefix) + "XXXXXX";
  if (!::mkdtemp(tmpl.data())) return fail(Error::fromErrno("mkdtemp " + tmpl, errno));
  return tmpl;
}

// The probe folder. Documents and the probe folder belong to the user, who may put a symbolic link
// in place of either while the probe runs, so every step on the host side goes through
// descriptors opened without following links; only the export and the mount name the path.
struct ProbeDir {
  UniqueFd documents;  // the resolved Documents folder
  std::string name;    // the probe folder's name in it
  UniqueFd dir;        // the probe folder
  std::string path;
};

Result<UniqueFd> openDirNoLinks(int at, const std::string& path) {
  open_how how{};
  how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS;
  long fd = ::syscall(SYS_openat2, at, path.c_str(), &how, sizeof how);
  if (fd < 0) return fail(Error::fromErrno("open " + path, errno));
  return UniqueFd(static_cast<int>(fd));
}

Result<ProbeDir> makeProbeDir(const std::string& documents) {
  ProbeDir p;
  p.documents = TRY(openDirNoLinks(AT_FDCWD, documents));
  for (int attempt = 0;; ++attempt) {
    p.name = ".quillmere-access-check-" + hexEncode(TRY(randomBytes(6)));
    if (::mkdirat(p.documents.get(), p.name.c_str(), 0700) == 0) break;
    if (errno != EEXIST || attempt == 100) return fail(Error::fromErrno("mkdir " + documents + "/" + p.name, errno));
  }
  p.path = documents + "/" + p.name;
  auto dir = openDirNoLinks(p.documents.get(), p.name);
  if (!dir) {
    (void)::unlinkat(p.documents.get(), p.name.c_str(), AT_REMOVEDIR);
    return fail(dir.error());
  }
  p.dir = std::move(*dir);
  return p;
}

Status removeIfPresent(int dirFd, const std::string& name, bool dir) {
  if (::unlinkat(dirFd, name.c_str(), dir ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT) {
    return fail(Error::fromErrno((dir ? "rmdir " : "unlink ") + name, errno));
  }
  return ok();
}

// The reply file, only when it is a regular file: a link or a pipe put there is not followed or
// waited on.
Result<std::string> readReplyFile(int dirFd, size_t limit) {
  int fd = ::openat(dirFd, kNFSToHost, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(Error::fromErrno(std::string("open ") + kNFSToHost, errno));
  UniqueFd file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(Error::fromErrno(std::string("stat ") + kNFSToHost, errno));
  if (!S_ISREG(st.st_mode)) return fail(Error::make(std::string(kNFSToHost) + " is not a regular file"));
  return readAll(fd, limit);
}

Result<std::string> resolvePath(const std::string& path) {
  char buf[PATH_MAX];
  if (!::realpath(path.c_str(), buf)) return fail(Error::fromErrno("realpath " + path, errno));
  return std::string(buf);
}

std::string nowRFC3339() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Exit status 2 of the shell runner's error ("exit status 2" and the standard error after it).
bool exitedWith(const Error& e, int code) {
  auto text = e.message();
  auto want = fmt::format("exit status {}", code);
  return text == want || hasPrefix(text, want + "\n");
}

bool validPort(std::string_view t) {
  if (t.empty() || t.size() > 5 || t.front() == '0') return false;
  int v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  return v >= 1 && v <= 65535;
}

}  // namespace

ProbeOps& probeOps() {
  static ProbeOps table{
      .run = runProbeDefault,
      .roundTrip = roundTripDarwin,
      .plainLog = writePlainLine,
  };
  return table;
}

Result<std::vector<std::string>> probeExportPaths(const Context& ctx, darwinHandler& handler) {
  const std::vector<std::string> both = {kSystemExportsPath, kPrivateExportsPath};
  auto plist = nfsOps().readFile(kManagedNFSPlistPath);
  if (!plist) {
    if (isNotExist(plist.error())) return both;
    return fail(plist.error());
  }
  if (*plist != managedNFSPlist()) return both;
  auto status = handler.runSh(ctx, "/sbin/nfsd status");
  if (auto e = ctx->err()) return fail(e);
  if (!status.err || exitedWith(status.err, 1)) {
    size_t at = 0;
    for (;;) {
      size_t nl = status.out.find('\n', at);
      auto line = std::string_view(status.out).substr(at, nl == std::string::npos ? std::string::npos : nl - at);
      if (trimSpace(line) == "nfsd is not running") return std::vector<std::string>{kPrivateExportsPath};
      if (nl == std::string::npos) break;
      at = nl + 1;
    }
  }
  if (status.err) return fail(status.err);
  if (status.out.find("nfsd is running") == std::string::npos) return fail("cannot verify NFS server status");
  if (nfsOps().managedNFSProcess() != 0) return std::vector<std::string>{kPrivateExportsPath};
  return both;
}

Result<bool> activeQuillmereNFSExports(const Context& ctx, darwinHandler& handler) {
  auto paths = TRY(probeExportPaths(ctx, handler));
  for (const auto& p : paths) {
    auto text = nfsOps().readFile(p);
    if (!text) {
      if (isNotExist(text.error())) continue;
      return fail(text.error());
    }
    if (managedNFSBlockHasEntries(*text)) return true;
  }
  return false;
}

bool managedNFSBlockHasEntries(std::string_view text) {
  size_t begin = text.find(hostnfs::DarwinNFSExportsBeginMarker);
  if (begin == std::string_view::npos) return false;
  std::string_view rest = text.substr(begin + hostnfs::DarwinNFSExportsBeginMarker.size());
  size_t end = rest.find(hostnfs::DarwinNFSExportsEndMarker);
  if (end != std::string_view::npos) rest = rest.substr(0, end);
  size_t at = 0;
  for (;;) {
    size_t nl = rest.find('\n', at);
    auto t = trimSpace(rest.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at));
    if (!t.empty() && t.front() != '#') return true;
    if (nl == std::string_view::npos) return false;
    at = nl + 1;
  }
}

bool pathWithinProbeRoot(std::string_view root, std::string_view path) {
  std::string r = cleanPath(root), p = cleanPath(path);
  // Both absolute after cleaning: the relative path exists only when both are, or both are not.
  bool ra = !r.empty() && r.front() == '/', pa = !p.empty() && p.front() == '/';
  if (ra != pa) return false;
  if (r == p) return false;
  if (r == "/") return pa && p != "/";
  if (r == ".") return !pa && p != ".." && !hasPrefix(p, "../");
  return hasPrefix(p, r + "/");
}

Result<Message> nfsApplyProbeRequest(const std::vector<NFSExportEntry>& entries, bool readOnly) {
  NFSApplyPayload payload;
  payload.Entries = entries;
  payload.ReadOnly = readOnly;
  payload.ConfigDigest = platform::ops().nfsConfigDigest();
  Message m;
  m.Op = "nfs_apply";
  m.Payload.bytes = json::encode(payload);
  return m;
}

Result<std::string> waitProbeMountd(const Context& parent, darwinHandler& handler) {
  auto [ctx, cancel] = withTimeout(parent, probeOps().mountdWait);
  ScopedCancel done(cancel);
  const std::string script =
      "/usr/sbin/rpcinfo -p 127.0.0.1 | /usr/bin/awk '$1 == 100005 && $2 == 3 && $3 == \"tcp\" { if (found && found != "
      "$4) exit 2; found=$4 } END { if (!found) exit 1; print found }'";
  for (;;) {
    if (auto e = ctx->err()) return fail(Error::wrap("NFS mount service readiness", e));
    auto r = handler.runSh(ctx, script);
    if (!r.err) {
      auto port = trimSpace(r.out);
      if (!validPort(port)) return fail("invalid NFS mount service endpoint");
      return std::string(port);
    }
    if (exitedWith(r.err, 2)) return fail("ambiguous NFS mount service endpoint");
    if (ctx->waitFor(std::chrono::milliseconds(100))) {
      return fail(Error::wrap("NFS mount service readiness", ctx->err()));
    }
  }
}

Result<NFSAccessProbeResult> runNFSAccessProbeLocked(const Context& ctx, darwinHandler& handler,
                                                     const PeerIdentity& identity) {
  const uint32_t uid = identity.UID, gid = identity.GID;
  auto active = activeQuillmereNFSExports(ctx, handler);
  if (!active) return fail("无法确认当前目录映射状态，已停止文件访问验证");
  if (*active) return fail("当前仍有完整沙箱在使用本机目录；请先停止对应沙箱后重试验证");

  auto home = nfsOps().homeDir(uid);
  if (!home || trimSpace(*home).empty()) return fail("无法定位当前用户目录");
  auto resolvedHome = resolvePath(*home);
  if (!resolvedHome) return fail("无法验证当前用户目录");
  auto documents = resolvePath(*resolvedHome + "/Documents");
  if (!documents) return fail("无法访问当前用户的 Documents 目录");
  if (!pathWithinProbeRoot(*resolvedHome, *documents)) return fail("Documents 目录超出当前用户目录，已停止验证");
  if (auto st = statPath(*documents); !st || !S_ISDIR(st->st_mode)) return fail("当前用户的 Documents 目录不可用");

  auto probeMade = makeProbeDir(*documents);
  if (!probeMade) return fail("系统辅助组件无法访问 Documents；请确认对应完全磁盘访问开关已开启");
  ProbeDir& probe = *probeMade;
  const std::string probeDir = probe.path;
  auto removeProbeDir = [&] {
    (void)::unlinkat(probe.dir.get(), kHostToNFS, 0);
    (void)::unlinkat(probe.dir.get(), kNFSToHost, 0);
    (void)::unlinkat(probe.documents.get(), probe.name.c_str(), AT_REMOVEDIR);
  };
  if (!chownRetrying(probe.documents.get(), probe.name, uid, gid)) {
    removeProbeDir();
    return fail("无法设置临时验证目录的用户身份");
  }
  auto mountDirMade = makeTempDir("/var/tmp", "quillmere-access-mount-");
  if (!mountDirMade) {
    removeProbeDir();
    return fail("无法创建本机回环验证挂载点");
  }
  const std::string mountDir = *mountDirMade;

  // Runs after the outcome is decided, on every way out, with a budget of its own.
  auto cleanUp = [&]() -> Error {
    auto [cctx, cancel] = withTimeout(withoutCancel(ctx), std::chrono::seconds(30));
    ScopedCancel done(cancel);
    std::vector<Error> errs;
    if (auto r = handler.runSh(cctx, "/sbin/umount -f " + posixSingleQuote(mountDir) + " >/dev/null 2>&1 || true");
        r.err) {
      errs.push_back(r.err);
    }
    if (auto release = nfsApplyProbeRequest({}, false); !release) {
      errs.push_back(release.error());
    } else if (auto reply = nfsApplyLocked(cctx, handler, identity, *release); reply.Status != StatusOK) {
      errs.push_back(Error::make(reply.Error));
    }
    if (::rmdir(mountDir.c_str()) != 0 && errno != ENOENT) errs.push_back(Error::fromErrno("rmdir " + mountDir, errno));
    for (const char* name : {kNFSToHost, kHostToNFS}) {
      if (auto s = removeIfPresent(probe.dir.get(), name, false); !s) errs.push_back(s.error());
    }
    if (auto s = removeIfPresent(probe.documents.get(), probe.name, true); !s) errs.push_back(s.error());
    Error joined = Error::join(std::move(errs));
    return joined ? Error::wrap("文件访问验证清理失败", joined) : Error();
  };

  auto outcome = [&]() -> Result<NFSAccessProbeResult> {
    auto token = randomBytes(24);
    if (!token) return fail("无法生成文件访问验证随机值");
    const std::string tokenHex = hexEncode(*token);
    const std::string reply = tokenHex + "-roundtrip";
    {
      int fd = ::openat(probe.dir.get(), kHostToNFS, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      UniqueFd file(fd);
      Status written = fd >= 0 ? writeAll(fd, tokenHex) : Status(fail(Error::fromErrno("create", errno)));
      if (written) written = file.close();
      if (!written) return fail("系统辅助组件无法写入临时验证文件");
    }
    if (!chownRetrying(probe.dir.get(), kHostToNFS, uid, gid)) return fail("无法设置临时验证文件的用户身份");
    auto request = nfsApplyProbeRequest({NFSExportEntry{probeDir, kLoopbackClient, "", ""}}, false);
    if (!request) return fail("无法准备文件访问验证请求");
    if (auto applied = nfsApplyLocked(ctx, handler, identity, *request); applied.Status != StatusOK) {
      return fail("无法启动临时目录访问验证；请在系统设置中检查 Quillmere 的文件访问权限");
    }
    if (auto s = probeOps().roundTrip(ctx, handler, probeDir, mountDir, tokenHex, reply); !s) {
      std::string text = replaceAll(replaceAll(s.error().message(), probeDir, "<probe-dir>"), mountDir, "<mount-dir>");
      if (probeOps().plainLog) probeOps().plainLog("[privhelper] macOS file-access round trip failed: " + text);
      return fail("macOS 无法完成临时目录读写验证；请在系统设置中检查 Quillmere 的文件访问权限");
    }
    auto back = readReplyFile(probe.dir.get(), reply.size() + 1);
    if (!back || *back != reply) return fail("临时文件共享写入没有返回宿主目录");
    return NFSAccessProbeResult{true, true, kProbeMessage, nowRFC3339()};
  }();

  Error cleanupErr = cleanUp();
  if (!cleanupErr) return outcome;
  if (outcome) return fail(cleanupErr);
  return fail(Error::join({outcome.error(), cleanupErr}));
}

Message nfsAccessProbe(const Context& ctx, darwinHandler& handler, const PeerIdentity& identity, const Message&) {
  std::lock_guard held(nfsLock());
  auto result = probeOps().run(ctx, handler, identity);
  if (!result) return errorReply(StatusFailed, result.error().message());
  Message reply;
  reply.Status = StatusOK;
  reply.Payload.bytes = json::encode(*result);
  return reply;
}

}  // namespace quillmere::privilegedhelper
