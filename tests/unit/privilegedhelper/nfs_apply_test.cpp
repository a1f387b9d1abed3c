#include "privilegedhelper/nfs_apply.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "nfs_fixture.hpp"
#include "privilegedhelper/nfs_supervisor.hpp"

namespace quillmere::privilegedhelper {
namespace {

using testsupport::applyRequest;
using testsupport::kDigest;
using testsupport::kSettings;
using testsupport::nfsCaller;
using testsupport::NFSHost;

const std::string kExportsNotPermitted =
    "exit status 1\n/usr/bin/touch: cannot touch '/etc/exports': Operation not permitted";
const std::string kBegin = "# Quillmere managed exports begin\n";
const std::string kEnd = "# Quillmere managed exports end\n";
const std::string kLineA = "\"/Users/ann/A\" -alldirs -mapall=501:20 192.168.5.2";
const std::string kLineB = "\"/Users/ann/B\" -alldirs -mapall=501:20 -network 192.168.5.0 -mask 255.255.255.0";
const std::string kTwoEntries =
    R"({"entries":[{"host_path":"/Users/ann/A","client_ip":"192.168.5.2"},{"host_path":"/Users/ann/B"}]})";
const std::string kPending = "文件共享清理尚未完成，请稍后重试；若仍失败，请导出诊断日志联系支持";

std::string statusPayload(bool running, bool present, int count) {
  return nlohmann::ordered_json{
      {"nfsd_running", running}, {"managed_present", present}, {"export_count", count}, {"config_digest", kDigest}}
      .dump();
}

Message send(NFSHost& host, const std::string& payload, const PeerIdentity& who = nfsCaller()) {
  return nfsApply(background(), *host.handler, who, applyRequest(payload));
}

std::string entries(size_t n, const std::string& path = "/Users/ann/A") {
  nlohmann::json list = nlohmann::json::array();
  for (size_t i = 0; i < n; ++i) list.push_back({{"host_path", path}});
  return nlohmann::json{{"entries", list}}.dump();
}

// Refusals of the request itself: "bad_request" with the exact sentence, and nothing read, run
// or written.
TEST(NFSApplyValidation, RefusesInvalidRequestsBeforeTouchingAnything) {
  const std::string p1024 = "/" + std::string(1023, 'p');
  struct Case {
    std::string payload, error;
  } cases[] = {
      {R"({"entries":"not a list"})", "nfs_apply 载荷无效: "},
      {entries(257), "NFS 导出条目超过上限 256"},
      {entries(1, p1024 + "q"), "NFS 导出条目 0: NFS 导出宿主路径超长"},
      {entries(1, "  \t"), "NFS 导出条目 0: NFS 导出宿主路径为空"},
      {entries(1, "Users/ann"), "NFS 导出条目 0: NFS 导出宿主路径必须是绝对路径: \"Users/ann\""},
      {entries(1, "/Users/ann\n/etc"), "NFS 导出条目 0: NFS 导出宿主路径含换行"},
      {entries(1, "/Users/ann\r"), "NFS 导出条目 0: NFS 导出宿主路径含无法导出的字符: \"/Users/ann\\r\""},
      {entries(1, "/Users/a\tb"), "NFS 导出条目 0: NFS 导出宿主路径含无法导出的字符: \"/Users/a\\tb\""},
      {entries(1, "/Users/a\u00a0b"), "NFS 导出条目 0: NFS 导出宿主路径含无法导出的字符: \"/Users/a\\u00a0b\""},
      {entries(1, "/Users/a\u202fb"), "NFS 导出条目 0: NFS 导出宿主路径含无法导出的字符: \"/Users/a\\u202fb\""},
      {R"({"entries":[{"host_path":"/Users/a\u0000b"}]})",
       "NFS 导出条目 0: NFS 导出宿主路径含无法导出的字符: \"/Users/a\\x00b\""},
      {R"({"entries":[{"host_path":"/A"},{"host_path":"/B","client_ip":"192.168.5.300"}]})",
       "NFS 导出条目 1: NFS 导出客户端 IP 无效: \"192.168.5.300\""},
      {R"({"entries":[{"host_path":"/A","client_ip":" 010.0.0.1 "}]})",
       "NFS 导出条目 0: NFS 导出客户端 IP 无效: \"010.0.0.1\""},
      // Control characters would start a new exports line without hosts: refused, raw value quoted.
      {R"({"entries":[{"host_path":"/A","client_ip":"\n192.168.5.2"}]})",
       "NFS 导出条目 0: NFS 导出客户端 IP 无效: \"\\n192.168.5.2\""},
      {R"({"entries":[{"host_path":"/A","client_ip":"\n"}]})", "NFS 导出条目 0: NFS 导出客户端 IP 无效: \"\\n\""},
      {R"({"entries":[{"host_path":"/A","network":"10.0.0.0\u007f"}]})",
       "NFS 导出条目 0: NFS 导出网段无效: \"10.0.0.0\\x7f\""},
      {R"({"entries":[{"host_path":"/A","mask":"255.0.0.0\t"}]})",
       "NFS 导出条目 0: NFS 导出掩码无效: \"255.0.0.0\\t\""},
      {R"({"entries":[{"host_path":"/A","mask":"255.0.0"}]})", "NFS 导出条目 0: NFS 导出掩码无效: \"255.0.0\""},
      {R"({"entries":[],"known_entries":[{"host_path":"/A"}]})", "NFS retained entries require reconciliation"},
      {R"({"entries":[],"reconcile":true})", "NFS reconciliation requires retained ownership"},
      {R"({"entries":[],"reconcile":true,"known_entries":[{"host_path":"rel"}]})",
       "NFS retained entry 0: NFS 导出宿主路径必须是绝对路径: \"rel\""},
      {R"({"entries":[{"host_path":"/A "}],"reconcile":true,"known_entries":[{"host_path":"/A"}]})",
       "NFS desired entry has no retained ownership"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    NFSHost host;
    Message reply = send(host, c.payload);
    EXPECT_EQ(reply.Status, StatusBadRequest);
    if (c.error.back() == ' ') {
      EXPECT_TRUE(reply.Error.starts_with(c.error)) << reply.Error;
    } else {
      EXPECT_EQ(reply.Error, c.error);
    }
    EXPECT_TRUE(host.scripts.empty());
    EXPECT_EQ(host.file("/etc/exports"), "<missing>");
  }
}

TEST(NFSApplyValidation, AcceptsTheLimitsAndMappedAddresses) {
  NFSApplyPayload p;
  p.Entries.assign(256, NFSExportEntry{"/" + std::string(1023, 'p'), "::ffff:192.168.5.2", " 10.0.0.0 ", ""});
  EXPECT_TRUE(p.Validate());
  // A conditional release: no entries, retained ones.
  NFSApplyPayload release{{}, false, "", true, {NFSExportEntry{"/A", "", "", ""}}};
  EXPECT_TRUE(release.Validate());
  NFSApplyPayload subset{{NFSExportEntry{"/A", "", "", ""}},
                         false,
                         "",
                         true,
                         {NFSExportEntry{"/B", "", "", ""}, NFSExportEntry{"/A", "", "", ""}}};
  EXPECT_TRUE(subset.Validate());
  NFSApplyPayload tooMany{{}, false, "", true, std::vector<NFSExportEntry>(257, NFSExportEntry{"/A", "", "", ""})};
  EXPECT_EQ(tooMany.Validate().error().message(), "NFS retained entries exceed limit");
}

// The managed block is found by plain substring searches for its markers. A host path holding a
// marker text would, once rendered, end the block early on the next replacement (end marker) or
// move its start (begin marker): the lines around it would then lie outside the block, where no
// later apply or release removes them. Such a path is refused like any other path the exports
// file cannot carry, and a release afterwards leaves no export line behind.
TEST(NFSApplyValidation, MarkerTextInAPathCannotSplitTheManagedBlock) {
  const std::string endInPath = "/Users/ann/# Quillmere managed exports end";
  const std::string beginInPath = "/Users/ann/x# Quillmere managed exports begin.d/y";
  struct Case {
    std::string payload, error;
  } cases[] = {
      {nlohmann::json{{"entries", {{{"host_path", endInPath}}, {{"host_path", "/Users/ann/B"}}}}}.dump(),
       "NFS 导出条目 0: NFS 导出宿主路径含无法导出的字符: \"" + endInPath + "\""},
      {nlohmann::json{{"entries", {{{"host_path", "/Users/ann/B"}}, {{"host_path", beginInPath}}}}}.dump(),
       "NFS 导出条目 1: NFS 导出宿主路径含无法导出的字符: \"" + beginInPath + "\""},
      // The untrimmed path is quoted, as for the other characters the exports file cannot carry.
      {nlohmann::json{{"entries", {{{"host_path", " " + endInPath}}}}}.dump(),
       "NFS 导出条目 0: NFS 导出宿主路径含无法导出的字符: \" " + endInPath + "\""},
      {nlohmann::json{
           {"entries", nlohmann::json::array()}, {"reconcile", true}, {"known_entries", {{{"host_path", endInPath}}}}}
           .dump(),
       "NFS retained entry 0: NFS 导出宿主路径含无法导出的字符: \"" + endInPath + "\""},
      // The address fields are rendered too; a marker there is no IPv4 address.
      {R"({"entries":[{"host_path":"/A","network":"# Quillmere managed exports end"}]})",
       "NFS 导出条目 0: NFS 导出网段无效: \"# Quillmere managed exports end\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    NFSHost host;
    host.files["/etc/exports"] = "/usr/share -ro\n";
    Message reply = send(host, c.payload);
    EXPECT_EQ(reply.Status, StatusBadRequest);
    EXPECT_EQ(reply.Error, c.error);
    EXPECT_TRUE(host.scripts.empty());
    // Whatever the first request did, a release leaves the file without export lines of ours.
    EXPECT_EQ(send(host, R"({"entries":[]})").Status, StatusOK);
    EXPECT_EQ(host.file("/etc/exports"), "/usr/share -ro\n\n" + kBegin + kEnd);
    EXPECT_TRUE(host.leftovers().empty());
  }
}

TEST(NFSApply, FirstApplyRestartsTheServerAndAnUnchangedOneOnlyUpdates) {
  NFSHost host;
  host.files["/etc/nfs.conf"] = "nfs.server.verbose = 1\n";
  host.rules = {{"=/sbin/nfsd status", "nfsd service is enabled\nnfsd is running (pid 7, 8 threads)\n", ""}};
  // /etc/exports is missing: it is created and then holds the managed block alone.
  Message reply = send(host, kTwoEntries);
  ASSERT_EQ(reply.Status, StatusOK) << reply.Error;
  EXPECT_EQ(reply.Payload.bytes, statusPayload(true, true, 2));
  EXPECT_EQ(host.file("/etc/exports"), kBegin + kLineA + "\n" + kLineB + "\n" + kEnd);
  EXPECT_EQ(host.file("/etc/nfs.conf"), "nfs.server.verbose = 1\n\n" + kSettings);
  ASSERT_EQ(host.scripts.size(), 2u);  // the apply, then the status
  EXPECT_EQ(host.ran("/sbin/nfsd restart"), 1u);
  EXPECT_NE(host.scripts[0].find("QUILLMERE_NFS_CLIENT_NAMES_SCRIPT"), std::string::npos)
      << "the host-names script goes first";
  EXPECT_EQ(host.ran("/bin/launchctl"), 0u) << "the system service serves";
  EXPECT_TRUE(host.logged("[privhelper] nfs_apply render: specs=2 managed=\"# Quillmere managed exports begin\\n"));
  EXPECT_TRUE(
      host.logged("[privhelper] nfs_apply: entries=2 managed_service_required=false write_err=<nil> "
                  "script_out=\"\" post_state=exports_contains_entry"));

  host.scripts.clear();
  reply = send(host, kTwoEntries);
  ASSERT_EQ(reply.Status, StatusOK) << reply.Error;
  ASSERT_EQ(host.scripts.size(), 2u);
  EXPECT_EQ(host.ran("/sbin/nfsd restart"), 0u);
  EXPECT_EQ(host.ran("  /sbin/nfsd update"), 1u);
  EXPECT_TRUE(host.leftovers().empty());
}

TEST(NFSApply, KeepsForeignLinesAndReadOnlyChangesNothing) {
  NFSHost host;
  host.files["/etc/exports"] =
      "/usr/share -ro\n\n" + kBegin + "\"/old\" -alldirs -mapall=501:20 10.0.0.1\n" + kEnd + "\n/opt -ro\n";
  ASSERT_EQ(send(host, kTwoEntries).Status, StatusOK);
  const std::string expected = "/usr/share -ro\n\n" + kBegin + kLineA + "\n" + kLineB + "\n" + kEnd + "\n/opt -ro\n";
  EXPECT_EQ(host.file("/etc/exports"), expected);
  auto readOnly = nlohmann::json::parse(kTwoEntries);
  readOnly["read_only"] = true;
  readOnly["config_digest"] = "anything";
  ASSERT_EQ(send(host, readOnly.dump()).Status, StatusOK);
  EXPECT_EQ(host.file("/etc/exports"), expected);
}

TEST(NFSApply, FailuresReplyTheirSentenceAndLeaveNoTemporaryFile) {
  struct Case {
    std::string name;
    std::function<void(NFSHost&)> arrange;
    std::string error;
  } cases[] = {
      {"exports unreadable", [](NFSHost& h) { h.readErrors["/etc/exports"] = EIO; },
       "读取 /etc/exports 失败: open /etc/exports: Input/output error"},
      {"exports not creatable", [](NFSHost& h) { h.createErrno = EROFS; },
       "创建 /etc/exports 失败: open /etc/exports: Read-only file system"},
      {"nfs.conf unreadable", [](NFSHost& h) { h.readErrors["/etc/nfs.conf"] = EACCES; },
       "读取 /etc/nfs.conf 失败: open /etc/nfs.conf: Permission denied"},
      {"system script fails",
       [](NFSHost& h) {
         h.rules = {{"/sbin/nfsd -F", "", "exit status 1\n/tmp/x:1: bad line", false}};
       },
       "更新 macOS NFS export 失败: exit status 1\n/tmp/x:1: bad line"},
      {"managed start fails",
       [](NFSHost& h) {
         h.rules = {{"com.quillmere.nfsd", "", "exit status 1\nanother NFS service is already running", false},
                    {"/sbin/nfsd enable", "", kExportsNotPermitted, false}};
       },
       "启动 Quillmere 受管 NFS 服务失败: exit status 1\nanother NFS service is already running"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NFSHost host;
    c.arrange(host);
    Message reply = send(host, kTwoEntries);
    EXPECT_EQ(reply.Status, StatusFailed);
    EXPECT_EQ(reply.Error, c.error);
    EXPECT_TRUE(host.leftovers().empty());
  }
}

// The system refuses /etc/exports: the helper's own server takes the block alone in its private
// file; when the system file cannot even be created the system attempt is skipped.
TEST(NFSApply, RefusedSystemExportsFallBackToTheManagedServer) {
  for (bool createRefused : {false, true}) {
    SCOPED_TRACE(createRefused ? "creation refused" : "script refused");
    NFSHost host;
    if (createRefused) host.createErrno = EPERM;
    host.rules = {{"/sbin/nfsd enable", "", kExportsNotPermitted, false}};
    Message reply = send(host, kTwoEntries);
    ASSERT_EQ(reply.Status, StatusOK) << reply.Error;
    EXPECT_EQ(reply.Payload.bytes, statusPayload(false, true, 2));
    EXPECT_EQ(host.ran("/sbin/nfsd enable"), createRefused ? 0u : 1u);
    EXPECT_EQ(host.ran("/bin/launchctl bootstrap system '/Library/LaunchDaemons/com.quillmere.nfsd.plist'"), 1u);
    EXPECT_EQ(host.file(kPrivateExportsPath), kBegin + kLineA + "\n" + kLineB + "\n" + kEnd);
    EXPECT_EQ(host.file(kManagedNFSPlistPath), managedNFSPlist());
    if (!createRefused) {
      EXPECT_TRUE(host.logged("managed_service_required=true write_err=" + kExportsNotPermitted +
                              " script_out=\"\" post_state=exports_missing_entry"));
    }
    EXPECT_TRUE(host.leftovers().empty());
  }
}

TEST(NFSApply, ReleaseEmptiesBothBlocksStopsTheManagedServerAndChecksOwnership) {
  NFSHost host;
  host.files["/etc/exports"] = kBegin + kLineA + "\n" + kEnd;
  host.files[kPrivateExportsPath] = "# kept\n" + kBegin + kLineB + "\n" + kEnd;
  Message reply = send(host, R"({"entries":null})");
  ASSERT_EQ(reply.Status, StatusOK) << reply.Error;
  EXPECT_EQ(reply.Payload.bytes, statusPayload(false, false, 0));
  EXPECT_EQ(host.file("/etc/exports"), kBegin + kEnd);
  EXPECT_EQ(host.file(kPrivateExportsPath), "# kept\n\n" + kBegin + kEnd);
  EXPECT_EQ(host.ran("/bin/launchctl bootout system/com.quillmere.nfsd"), 1u);
  EXPECT_TRUE(host.leftovers().empty());

  // A line that some other software put inside the block survives the release: pending.
  host.rules = {{"/bin/launchctl bootout", "", "", false}};
  host.files[kPrivateExportsPath] = kBegin + "/foreign -ro\n" + kEnd;
  reply = send(host, R"({"entries":[]})");
  EXPECT_EQ(reply.Status, StatusFailed);
  EXPECT_EQ(reply.Error, kPending);
  EXPECT_TRUE(
      host.logged("[privhelper] NFS release remains pending: cannot reconcile NFS exports at "
                  "/Library/PrivilegedHelperTools/com.quillmere.exports: managed export has no retained "
                  "ownership"));

  host.rules = {{"/bin/launchctl bootout", "", "exit status 1\ninstall: cannot create", false}};
  reply = send(host, R"({"entries":[]})");
  EXPECT_EQ(reply.Error, "清理文件共享配置失败: exit status 1\ninstall: cannot create");
}

// A conditional request proves ownership before it changes anything, and after.
TEST(NFSApply, ConditionalRequestsChangeOnlyWhatTheCallerProvablyOwns) {
  const std::string known = R"("known_entries":[{"host_path":"/Users/ann/A","client_ip":"192.168.5.2"},)"
                            R"({"host_path":"/Users/ann/B"}])";
  const std::string narrow =
      R"({"entries":[{"host_path":"/Users/ann/A","client_ip":"192.168.5.2"}],"reconcile":true,)" + known + "}";
  const std::string other = "\"/Users/ann/A\" -alldirs -mapall=502:20 192.168.5.2";
  struct Case {
    std::string name, exports, error, log;
  } cases[] = {
      {"owned subset", kBegin + kLineA + "\n" + kLineB + "\n" + kEnd, "", ""},
      {"line of another uid", kBegin + kLineA + "\n" + other + "\n" + kEnd,
       "无法确认文件共享归属，已保留现有共享；请导出诊断日志联系支持",
       "[privhelper] conditional NFS release ownership rejected: cannot reconcile NFS exports at /etc/exports: "
       "managed export has no retained ownership"},
      {"blank-suffixed line", kBegin + kLineA + " \n" + kEnd,
       "无法确认文件共享归属，已保留现有共享；请导出诊断日志联系支持", "managed export has no retained ownership"},
      {"stray begin marker", kBegin + kLineA + "\n" + kEnd + kBegin,
       "无法确认文件共享归属，已保留现有共享；请导出诊断日志联系支持", "ambiguous managed exports"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NFSHost host;
    host.files["/etc/exports"] = c.exports;
    host.files["/etc/nfs.conf"] = kSettings;
    Message reply = send(host, narrow);
    if (c.error.empty()) {
      ASSERT_EQ(reply.Status, StatusOK) << reply.Error;
      EXPECT_EQ(host.file("/etc/exports"), kBegin + kLineA + "\n" + kEnd);
      continue;
    }
    EXPECT_EQ(reply.Status, StatusFailed);
    EXPECT_EQ(reply.Error, c.error);
    EXPECT_TRUE(host.logged(c.log));
    EXPECT_TRUE(host.scripts.empty()) << "nothing ran";
    EXPECT_EQ(host.file("/etc/exports"), c.exports);
  }

  NFSHost host;
  host.files["/etc/exports"] = kBegin + kLineA + "\n" + kEnd;
  Message reply = send(host, narrow);  // /etc/nfs.conf lacks the settings block
  EXPECT_EQ(reply.Error, "文件共享设置已变化，已保留现有共享；请导出诊断日志联系支持");
  EXPECT_TRUE(host.scripts.empty());
}

// A conditional request waits for the NFS lock for at most 20 seconds, and the whole operation,
// scripts included, runs under that bound.
TEST(NFSApply, ConditionalRequestsGiveUpOnABusyLockAndRunWithinTwentySeconds) {
  NFSHost host;
  host.files["/etc/nfs.conf"] = kSettings;
  const std::string release = R"({"entries":[],"reconcile":true,"known_entries":[{"host_path":"/A"}]})";
  {
    std::lock_guard busy(nfsLock());
    // The request's own context ends first; the 20-second bound never extends it.
    auto [ctx, cancel] = withTimeout(background(), std::chrono::milliseconds(100));
    Message reply = nfsApply(ctx, *host.handler, nfsCaller(), applyRequest(release));
    cancel();
    EXPECT_EQ(reply.Status, StatusFailed);
    EXPECT_EQ(reply.Error, "文件共享清理尚未完成，请稍后重试");
    EXPECT_TRUE(host.scripts.empty());
  }
  std::optional<Clock::time_point> deadline;
  host.onScript = [&](const Context& ctx, const std::string&) { deadline = ctx->deadline(); };
  auto before = Clock::now();
  Message reply = nfsApply(background(), *host.handler, nfsCaller(), applyRequest(release));
  ASSERT_EQ(reply.Status, StatusOK) << reply.Error;
  ASSERT_TRUE(deadline.has_value());
  EXPECT_GT(*deadline, before);
  EXPECT_LE(*deadline, Clock::now() + std::chrono::seconds(20));
  EXPECT_TRUE(nfsLock().try_lock()) << "the lock is released";
  nfsLock().unlock();

  // An ordinary request has no such bound.
  deadline.reset();
  ASSERT_EQ(nfsApply(background(), *host.handler, nfsCaller(), applyRequest(R"({"entries":[]})")).Status, StatusOK);
  EXPECT_FALSE(deadline.has_value());
}

TEST(NFSApply, ShellRunnerReportsStatusAndStandardError) {
  auto good = defaultRunSh(background(), "printf out; printf err >&2");
  EXPECT_EQ(good.out, "out");
  EXPECT_FALSE(good.err);
  auto bad =
      defaultRunSh(background(), "printf partial; printf '  /etc/exports: Operation not permitted \\n' >&2; exit 3");
  EXPECT_EQ(bad.out, "partial");
  EXPECT_EQ(bad.err.message(), "exit status 3\n/etc/exports: Operation not permitted");
  EXPECT_TRUE(darwinManagedNFSFallbackRequired(bad.err));
  EXPECT_FALSE(darwinManagedNFSFallbackRequired(Error::make("exit status 1\n/etc/hosts: Operation not permitted")));
  EXPECT_FALSE(darwinManagedNFSFallbackRequired(Error()));
}

TEST(NFSApply, TemporaryFilesHoldTheContentReadableAndAreNamedByPattern) {
  NFSHost host;
  auto path = writeDarwinNFSTempFile("quillmere-exports-*", "content\n");
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_NE(path->find("/quillmere-exports-"), std::string::npos);
  EXPECT_EQ(*readFile(*path), "content\n");
  EXPECT_EQ(statPath(*path)->st_mode & 07777, 0644u);
  ::unlink(path->c_str());
}

}  // namespace
}  // namespace quillmere::privilegedhelper
