// The apply operation: validates the desired exports, renders the managed blocks, prepares the
// new /etc/exports and /etc/nfs.conf in temporary files and runs the root scripts that install
// them for the system NFS service or, when the system refuses /etc/exports or everything is
// released, for the helper's own server.
#include "privilegedhelper/nfs_apply.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"
#include "base/subprocess.hpp"
#include "hostnfs/client_names.hpp"
#include "hostnfs/render.hpp"
#include "platform/ops.hpp"
#include "privilegedhelper/nfs_reconcile.hpp"
#include "privilegedhelper/nfs_supervisor.hpp"

namespace quillmere::privilegedhelper {

namespace {

Result<std::string> homeDirDarwin(uint32_t uid) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  for (;;) {
    int rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
    if (rc == ERANGE) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0) return fail(Error::fromErrno(fmt::format("user: lookup userid {}", uid), rc));
    if (!found) return fail(errorf("user: unknown userid {}", uid));
    return std::string(pw.pw_dir ? pw.pw_dir : "");
  }
}

Status createExportsDarwin() {
  auto fd = createExclusive(kSystemExportsPath, 0644);
  if (!fd) return fail(fd.error());
  if (::fchmod(fd->get(), 0644) != 0) return fail(Error::fromErrno(std::string("chmod ") + kSystemExportsPath, errno));
  return fd->close();
}

pid_t managedNFSProcessDefault() {
  return managedNFSProcess();
}

}  // namespace

NFSOps& nfsOps() {
  static NFSOps table{
      .readFile = [](const std::string& path) { return quillmere::readFile(path); },
      .writeTempFile = writeDarwinNFSTempFile,
      .createExports = createExportsDarwin,
      .homeDir = homeDirDarwin,
      .managedNFSProcess = managedNFSProcessDefault,
  };
  return table;
}

std::mutex& nfsLock() {
  static std::mutex mu;
  return mu;
}

bool isIPv4Text(std::string_view s) {
  std::string text(s);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return true;
  in6_addr v6{};
  return ::inet_pton(AF_INET6, text.c_str(), &v6) == 1 && IN6_IS_ADDR_V4MAPPED(&v6);
}

namespace {

bool hasControl(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// The exports reader reads `\X` back as X, so a path is exportable only when its quoted form
// escapes nothing but `"` and `\`.
bool exportsReaderReadsBack(std::string_view path) {
  std::string plain = "\"";
  for (char c : path) {
    if (c == '"' || c == '\\') plain += '\\';
    plain += c;
  }
  plain += '"';
  return hostnfs::quoteExportsPath(path) == plain;
}

// The managed block is found in /etc/exports and in the private exports file by plain substring
// searches for its markers. A rendered path that held a marker text would end the block early, or
// move its start, on the next replacement, and the lines around it would stay outside the block
// for good. Cleaning the path keeps its components as they are and the markers hold no '/', so
// the path as given is what has to be free of them. (The address fields are IPv4 addresses once
// trimmed and hold no line break, so they cannot carry a marker.)
bool holdsExportsMarker(std::string_view path) {
  return path.find(hostnfs::DarwinNFSExportsBeginMarker) != std::string_view::npos ||
         path.find(hostnfs::DarwinNFSExportsEndMarker) != std::string_view::npos;
}

// The client, network and mask fields: control characters are refused with the raw value quoted
// (rendered raw, they would start a new exports line); other values are checked trimmed.
Status validateAddressField(const std::string& raw, const char* sentence) {
  if (hasControl(raw)) return fail(Error::make(std::string(sentence) + goQuote(raw)));
  auto t = trimSpace(raw);
  if (!t.empty() && !isIPv4Text(t)) return fail(Error::make(std::string(sentence) + goQuote(t)));
  return ok();
}

}  // namespace

Status NFSExportEntry::Validate() const {
  auto path = trimSpace(HostPath);
  if (path.empty()) return fail("NFS 导出宿主路径为空");
  if (path.size() > kMaxNFSHostPathBytes) return fail("NFS 导出宿主路径超长");
  if (path.front() != '/') return fail("NFS 导出宿主路径必须是绝对路径: " + goQuote(path));
  if (path.find_first_of("\r\n") != std::string_view::npos) return fail("NFS 导出宿主路径含换行");
  if (!exportsReaderReadsBack(HostPath) || holdsExportsMarker(HostPath)) {
    return fail("NFS 导出宿主路径含无法导出的字符: " + goQuote(HostPath));
  }
  TRY(validateAddressField(ClientIP, "NFS 导出客户端 IP 无效: "));
  TRY(validateAddressField(Network, "NFS 导出网段无效: "));
  TRY(validateAddressField(Mask, "NFS 导出掩码无效: "));
  return ok();
}

Status NFSApplyPayload::Validate() const {
  if (Entries.size() > kMaxNFSExportEntries) return fail(errorf("NFS 导出条目超过上限 {}", kMaxNFSExportEntries));
  for (size_t i = 0; i < Entries.size(); ++i) {
    if (auto s = Entries[i].Validate(); !s) return fail(Error::wrap(fmt::format("NFS 导出条目 {}", i), s.error()));
  }
  if (KnownEntries.size() > kMaxNFSExportEntries) return fail("NFS retained entries exceed limit");
  if (!KnownEntries.empty() && !Reconcile) return fail("NFS retained entries require reconciliation");
  for (size_t i = 0; i < KnownEntries.size(); ++i) {
    if (auto s = KnownEntries[i].Validate(); !s) {
      return fail(Error::wrap(fmt::format("NFS retained entry {}", i), s.error()));
    }
  }
  if (Reconcile) {
    if (KnownEntries.empty()) return fail("NFS reconciliation requires retained ownership");
    for (const auto& e : Entries) {
      if (std::find(KnownEntries.begin(), KnownEntries.end(), e) == KnownEntries.end()) {
        return fail("NFS desired entry has no retained ownership");
      }
    }
  }
  return ok();
}

ShellOutput defaultRunSh(const Context& ctx, const std::string& script) {
  auto r = runCommand(ctx, {"/bin/sh", "-c", script});
  if (!r) return {"", r.error()};
  ShellOutput out{std::move(r->out), {}};
  if (auto e = r->asError()) out.err = Error::make(fmt::format("{}\n{}", e.message(), trimSpace(r->err)));
  return out;
}

Result<std::string> writeDarwinNFSTempFile(std::string_view pattern, std::string_view content) {
  const char* env = std::getenv("TMPDIR");
  std::string dir = env && *env ? env : "/tmp";
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  auto star = pattern.find('*');
  std::string prefix(pattern.substr(0, star));
  auto file = TRY(TempFile::create(dir, prefix, 0600));
  TRY(writeAll(file.fd(), content));
  TRY(file.file().close());
  if (::chmod(file.path().c_str(), 0644) != 0) return fail(Error::fromErrno("chmod " + file.path(), errno));
  return file.release();
}

bool nfsdRunning(const Context& ctx, darwinHandler& handler) {
  auto r = handler.runSh(ctx, "/sbin/nfsd status");
  return !r.err && r.out.find("is running") != std::string::npos;
}

bool darwinManagedNFSFallbackRequired(const Error& err) {
  if (!err) return false;
  auto text = err.message();
  return text.find("/etc/exports") != std::string::npos && text.find("Operation not permitted") != std::string::npos;
}

namespace {

Message failed(std::string text) {
  return errorReply(StatusFailed, std::move(text));
}

// Removes every temporary file of one operation on every way out; removal errors are ignored.
class TempFiles {
 public:
  TempFiles() = default;
  TempFiles(const TempFiles&) = delete;
  TempFiles& operator=(const TempFiles&) = delete;
  ~TempFiles() {
    for (const auto& p : paths_) ::unlink(p.c_str());
  }
  Result<std::string> write(std::string_view pattern, std::string_view content) {
    auto path = TRY(nfsOps().writeTempFile(pattern, content));
    paths_.push_back(path);
    return path;
  }

 private:
  std::vector<std::string> paths_;
};

bool isPermissionError(const Error& e) {
  int n = e.errnum();
  return n == EACCES || n == EPERM;
}

}  // namespace

Message nfsApply(const Context& ctx, darwinHandler& handler, const PeerIdentity& identity, const Message& request) {
  NFSApplyPayload probe;
  if (json::decode(request.Payload.bytes, probe) && probe.Reconcile) {
    auto [bounded, cancel] = withTimeout(ctx, std::chrono::seconds(20));
    ScopedCancel done(cancel);
    if (!lockConditionalNFSRelease(bounded)) return failed("文件共享清理尚未完成，请稍后重试");
    std::lock_guard held(nfsLock(), std::adopt_lock);
    return nfsApplyLocked(bounded, handler, identity, request);
  }
  std::lock_guard held(nfsLock());
  return nfsApplyLocked(ctx, handler, identity, request);
}

Message nfsApplyLocked(const Context& ctx, darwinHandler& handler, const PeerIdentity& identity,
                       const Message& request) {
  NFSApplyPayload payload;
  if (auto s = json::decode(request.Payload.bytes, payload); !s) {
    return errorReply(StatusBadRequest, "nfs_apply 载荷无效: " + s.error().message());
  }
  if (auto s = payload.Validate(); !s) return errorReply(StatusBadRequest, s.error().message());

  if (payload.Reconcile) {
    if (auto s = verifyRetainedNFSExports(payload.KnownEntries, identity); !s) {
      logf("[privhelper] conditional NFS release ownership rejected: {}", s.error());
      return failed("无法确认文件共享归属，已保留现有共享；请导出诊断日志联系支持");
    }
  }

  std::vector<hostnfs::DarwinNFSExportSpec> specs;
  specs.reserve(payload.Entries.size());
  for (const auto& e : payload.Entries) specs.push_back({e.HostPath, e.ClientIP, e.Network, e.Mask});
  const std::string block = hostnfs::RenderDarwinNFSManagedBlock(specs, identity.UID, identity.GID);
  logf("[privhelper] nfs_apply render: specs={} managed={}", specs.size(), goQuote(block));

  auto& fs = nfsOps();
  std::string currentExports;
  bool systemExportsOutOfReach = false;
  if (auto text = fs.readFile(kSystemExportsPath)) {
    currentExports = std::move(*text);
  } else if (isNotExist(text.error())) {
    if (auto created = fs.createExports(); !created) {
      if (!isPermissionError(created.error())) return failed("创建 /etc/exports 失败: " + created.error().message());
      systemExportsOutOfReach = true;
    }
  } else {
    return failed("读取 /etc/exports 失败: " + text.error().message());
  }
  const std::string newExports = hostnfs::ReplaceManagedBlock(currentExports, hostnfs::DarwinNFSExportsBeginMarker,
                                                              hostnfs::DarwinNFSExportsEndMarker, block);

  std::string currentConf;
  if (auto text = fs.readFile(kNFSConfPath)) {
    currentConf = std::move(*text);
  } else if (!isNotExist(text.error())) {
    return failed("读取 /etc/nfs.conf 失败: " + text.error().message());
  }
  const std::string newConf =
      hostnfs::ReplaceManagedBlock(currentConf, kNFSSettingsBeginMarker, kNFSSettingsEndMarker, kNFSSettingsBlock);
  const bool confChanged = newConf != currentConf;
  if (payload.Reconcile && confChanged) return failed("文件共享设置已变化，已保留现有共享；请导出诊断日志联系支持");

  TempFiles temps;
  auto exportsTemp = temps.write("quillmere-exports-*", newExports);
  if (!exportsTemp) return failed("写入临时 exports 失败: " + exportsTemp.error().message());
  auto confTemp = temps.write("quillmere-nfs-conf-*", newConf);
  if (!confTemp) return failed("写入临时 nfs.conf 失败: " + confTemp.error().message());

  const std::string namesScript = hostnfs::RenderDarwinNFSClientNameScript(specs);
  const bool hasEntries = !payload.Entries.empty();
  bool managedRequired = systemExportsOutOfReach;
  if (!systemExportsOutOfReach) {
    auto run =
        handler.runSh(ctx, namesScript + hostnfs::RenderDarwinNFSAdminScript(*exportsTemp, *confTemp, confChanged));
    const Error& scriptErr = run.err;
    managedRequired = darwinManagedNFSFallbackRequired(scriptErr);
    std::string postState = "unknown";
    if (hasEntries) {
      if (auto after = fs.readFile(kSystemExportsPath)) {
        postState = after->find(payload.Entries.front().HostPath) != std::string::npos ? "exports_contains_entry"
                                                                                       : "exports_missing_entry";
      }
    }
    logf("[privhelper] nfs_apply: entries={} managed_service_required={} write_err={} script_out={} post_state={}",
         payload.Entries.size(), managedRequired, scriptErr, goQuote(run.out), postState);
    if (scriptErr && !managedRequired) return failed("更新 macOS NFS export 失败: " + scriptErr.message());
  }

  if (managedRequired || !hasEntries) {
    auto plistTemp = temps.write("quillmere-nfsd-plist-*", managedNFSPlist());
    if (!plistTemp) return failed("准备 Quillmere NFS 服务失败: " + plistTemp.error().message());
    std::string managedScript;
    if (hasEntries) {
      auto privateTemp = temps.write("quillmere-private-apply-*", block);
      if (!privateTemp) return failed(privateTemp.error().message());
      managedScript = renderDarwinManagedNFSAdminScript(*privateTemp, *confTemp, *plistTemp);
    } else {
      std::string currentPrivate;
      if (auto text = fs.readFile(kPrivateExportsPath)) {
        currentPrivate = std::move(*text);
      } else if (!isNotExist(text.error())) {
        return failed("读取私有文件共享配置失败: " + text.error().message());
      }
      auto privateTemp = temps.write("quillmere-private-release-*",
                                     hostnfs::ReplaceManagedBlock(currentPrivate, hostnfs::DarwinNFSExportsBeginMarker,
                                                                  hostnfs::DarwinNFSExportsEndMarker, block));
      if (!privateTemp) return failed(privateTemp.error().message());
      managedScript = renderDarwinManagedNFSStopScript(*privateTemp, *confTemp, *plistTemp);
    }
    if (auto run = handler.runSh(ctx, namesScript + managedScript); run.err) {
      return failed((hasEntries ? "启动 Quillmere 受管 NFS 服务失败: " : "清理文件共享配置失败: ") + run.err.message());
    }
  }

  if (!hasEntries || payload.Reconcile) {
    if (auto s = verifyRetainedNFSExports(payload.Entries, identity); !s) {
      logf("[privhelper] NFS release remains pending: {}", s.error());
      return failed("文件共享清理尚未完成，请稍后重试；若仍失败，请导出诊断日志联系支持");
    }
  }

  NFSStatusPayload status;
  status.NFSDRunning = nfsdRunning(ctx, handler);
  status.ManagedPresent = hasEntries;
  status.ExportCount = static_cast<int64_t>(payload.Entries.size());
  status.ConfigDigest = platform::ops().nfsConfigDigest();
  Message reply;
  reply.Status = StatusOK;
  reply.Payload.bytes = json::encode(status);
  return reply;
}

}  // namespace quillmere::privilegedhelper
