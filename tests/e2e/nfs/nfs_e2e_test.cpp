// Sharing folders for real in the simulated macOS host: the desktop app (running the helper's own
// code) asks the helper, through its socket, to share folders, prove file access and release;
// the system files, the NFS servers, launchd and mounts are then checked as they are.
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "support/sim_sandbox.hpp"

namespace {

using nlohmann::json;
using quillmere::testsupport::SimResult;
using quillmere::testsupport::SimRunOptions;
using quillmere::testsupport::SimSandbox;

const std::string kApp = "/Applications/Quillmere.app/Contents/MacOS/quillmere";
const std::string kStable =
    "/Library/PrivilegedHelperTools/com.quillmere.privilegedhelper.app/Contents/MacOS/quillmere";
const std::string kLog = "/Library/Logs/Quillmere/privhelper.log";
const std::string kPrivate = "/Library/PrivilegedHelperTools/com.quillmere.exports";
const std::string kNFSPlist = "/Library/LaunchDaemons/com.quillmere.nfsd.plist";
const std::string kNFSJob = "system/com.quillmere.nfsd";
const std::string kManagedCommand = "/sbin/nfsd -F /Library/PrivilegedHelperTools/com.quillmere.exports -t";
const std::string kMulticallBin = QM_BINARY_DIR "/tests/qm-e2e-multicall";
const std::string kInstaller = QM_SOURCE_DIR "/sim/install-helper.sh";
const SimRunOptions kConsoleUser{.user = "501:20"};

const std::string kBegin = "# Quillmere managed exports begin\n";
const std::string kEnd = "# Quillmere managed exports end\n";
const std::string kSettings =
    "# Quillmere managed NFS settings begin\n"
    "nfs.server.mount.require_resv_port = 0\n"
    "nfs.server.materialize_dataless_files = 1\n"
    "# Quillmere managed NFS settings end\n";
const std::string kPending = "文件共享清理尚未完成，请稍后重试；若仍失败，请导出诊断日志联系支持";
const std::string kNotOwned = "无法确认文件共享归属，已保留现有共享；请导出诊断日志联系支持";

json entry(const std::string& path, const std::string& client = "") {
  json e = {{"host_path", path}};
  if (!client.empty()) e["client_ip"] = client;
  return e;
}

class NFSE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    auto why = SimSandbox::UnavailableReason();
    if (!why.empty()) GTEST_SKIP() << why;
    ASSERT_EQ(::access(kMulticallBin.c_str(), X_OK), 0) << kMulticallBin << " is not built";
    std::string err;
    ASSERT_TRUE(box.Start({}, &err)) << err;
    auto r = box.Run({"/bin/sh", kInstaller, "--app", kMulticallBin});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_EQ(
        sh("mkdir -p /Users/quill/Projects/a /Users/quill/Projects/b && echo hello > /Users/quill/Projects/a/f.txt"
           " && chown -R 501:20 /Users/quill/Projects")
            .status,
        0);
    auto hello = ask({"version"});
    ASSERT_EQ(hello.size(), 1u);
    digest = hello[0]["payload"].value("nfs_config_digest", "");
    ASSERT_EQ(digest.size(), 64u);
  }
  void TearDown() override { box.Stop(); }

  SimResult sh(const std::string& script, const SimRunOptions& o = {}) { return box.Sh(script, o); }
  std::string cat(const std::string& path) { return box.Run({"/bin/cat", path}).out; }
  bool eventually(const std::string& cond, int tenths = 300) {
    return sh("i=0; while [ $i -lt " + std::to_string(tenths) + " ]; do if " + cond +
              "; then exit 0; fi; sleep 0.1; i=$((i+1)); done; exit 1")
               .status == 0;
  }

  // The desktop app's requests; the replies after the handshake, one object each.
  std::vector<json> ask(std::vector<std::string> args, const SimRunOptions& o = kConsoleUser) {
    std::vector<std::string> argv = {kApp, "--raw"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = box.Run(argv, o);
    std::vector<json> replies;
    size_t at = 0;
    for (size_t nl; (nl = r.out.find('\n', at)) != std::string::npos; at = nl + 1) {
      replies.push_back(json::parse(r.out.substr(at, nl - at), nullptr, false));
    }
    if (!replies.empty()) replies.erase(replies.begin());  // the handshake
    return replies;
  }
  json apply(const json& entries, json extra = json::object()) {
    extra["entries"] = entries;
    auto replies = ask({"nfs_apply", extra.dump()});
    EXPECT_EQ(replies.size(), 1u);
    return replies.empty() ? json() : replies[0];
  }
  json probe() {
    auto replies = ask({"nfs_access_probe"});
    EXPECT_EQ(replies.size(), 1u);
    return replies.empty() ? json() : replies[0];
  }
  json ok(bool running, int count) {
    return {{"id", 1},
            {"op", "nfs_apply"},
            {"status", "ok"},
            {"payload",
             {{"nfsd_running", running},
              {"managed_present", count > 0},
              {"export_count", count},
              {"config_digest", digest}}}};
  }
  static json failed(const std::string& op, const std::string& error, const char* status = "failed") {
    return {{"id", 1}, {"op", op}, {"status", status}, {"error", error}};
  }
  int serverPid() {
    auto r = box.Run({"/sbin/nfsd", "status"});
    std::smatch m;
    return std::regex_search(r.out, m, std::regex(R"(is running \(pid (\d+))")) ? std::stoi(m[1]) : 0;
  }
  int jobPid(const std::string& job) {
    auto r = box.Run({"/bin/launchctl", "print", job});
    std::smatch m;
    return r.status == 0 && std::regex_search(r.out, m, std::regex(R"(\bpid = (\d+))")) ? std::stoi(m[1]) : 0;
  }
  std::string leftovers() { return sh("ls -a /tmp /var/tmp | grep quillmere; true").out; }
  std::string mountRead(const std::string& folder, const std::string& file) {
    return sh("set -e; port=$(/usr/sbin/rpcinfo -p 127.0.0.1 | awk '$1==100005 && $2==3 && $3==\"tcp\" {print $4; "
              "exit}');"
              " mkdir -p /var/tmp/m; /sbin/mount_nfs -o vers=3,tcp,port=2049,mountport=$port 127.0.0.1:" +
              folder + " /var/tmp/m; cat /var/tmp/m/" + file + "; /sbin/umount /var/tmp/m")
        .out;
  }

  SimSandbox box;
  std::string digest;
};

TEST_F(NFSE2E, ShareTwoFoldersMountOneAndRelease) {
  // The system server already runs: the first apply adds the settings block and restarts it, an
  // unchanged one only tells it to re-read the exports.
  ASSERT_EQ(sh("/sbin/nfsd enable && /sbin/nfsd start").status, 0);
  const int before = serverPid();
  ASSERT_GT(before, 0);
  const json two = {entry("/Users/quill/Projects/a", "127.0.0.1"), entry("/Users/quill/Projects/b", "192.168.5.2")};
  EXPECT_EQ(apply(two), ok(true, 2));
  const std::string block = kBegin + "\"/Users/quill/Projects/a\" -alldirs -mapall=501:20 127.0.0.1\n" +
                            "\"/Users/quill/Projects/b\" -alldirs -mapall=501:20 192.168.5.2\n" + kEnd;
  EXPECT_EQ(cat("/etc/exports"), block);
  EXPECT_TRUE(cat("/etc/nfs.conf").ends_with("\n\n" + kSettings)) << cat("/etc/nfs.conf");
  EXPECT_TRUE(cat("/etc/hosts")
                  .ends_with("# Quillmere managed NFS client names begin\n"
                             "192.168.5.2\tquillmere-nfs-192-168-5-2.invalid\n"
                             "# Quillmere managed NFS client names end\n"))
      << cat("/etc/hosts");
  const int restarted = serverPid();
  EXPECT_NE(restarted, before);
  EXPECT_EQ(mountRead("/Users/quill/Projects/a", "f.txt"), "hello\n");

  EXPECT_EQ(apply(two), ok(true, 2));
  EXPECT_EQ(serverPid(), restarted) << "unchanged settings: update only";

  // Release: empty blocks, no names, the managed service stopped with its list in place.
  EXPECT_EQ(apply(json::array()), ok(true, 0));
  EXPECT_EQ(cat("/etc/exports"), kBegin + kEnd);
  EXPECT_EQ(cat(kPrivate), kBegin + kEnd);
  EXPECT_EQ(cat("/etc/hosts").find("Quillmere"), std::string::npos);
  EXPECT_EQ(box.Run({"/bin/launchctl", "print", kNFSJob}).status, 113);
  EXPECT_NE(cat(kLog).find("[privhelper] nfs_apply: entries=2 managed_service_required=false write_err=<nil> "
                           "script_out=\"\" post_state=exports_contains_entry"),
            std::string::npos)
      << cat(kLog);
  EXPECT_EQ(leftovers(), "");
}

// /etc/exports is immutable: the helper's own server runs under launchd through the supervisor
// mode at the stable path, comes back when killed, and is stopped by the release.
TEST_F(NFSE2E, ImmutableExportsUseTheManagedServer) {
  ASSERT_EQ(sh("/usr/bin/qm-sim-switch exports-immutable on").status, 0);
  EXPECT_EQ(apply(json::array({entry("/Users/quill/Projects/a", "127.0.0.1")})), ok(true, 1));
  EXPECT_EQ(cat(kPrivate), kBegin + "\"/Users/quill/Projects/a\" -alldirs -mapall=501:20 127.0.0.1\n" + kEnd);
  EXPECT_EQ(sh("stat -c '%u:%g %a' " + kPrivate + " " + kNFSPlist).out, "0:0 644\n0:0 644\n");
  const int supervisor = jobPid(kNFSJob);
  ASSERT_GT(supervisor, 0);
  EXPECT_EQ(sh("tr '\\0' ' ' < /proc/" + std::to_string(supervisor) + "/cmdline").out,
            kStable + " --quillmere-managed-nfsd ");
  const int server = serverPid();
  EXPECT_EQ(sh("ps -p " + std::to_string(server) + " -o command=").out, kManagedCommand + "\n");
  EXPECT_EQ(mountRead("/Users/quill/Projects/a", "f.txt"), "hello\n");

  // Another list with the job unchanged: the server re-reads its file, nothing restarts.
  ASSERT_EQ(sh("echo other > /Users/quill/Projects/b/g.txt").status, 0);
  EXPECT_EQ(apply(json::array({entry("/Users/quill/Projects/b", "127.0.0.1")})), ok(true, 1));
  EXPECT_EQ(cat(kPrivate), kBegin + "\"/Users/quill/Projects/b\" -alldirs -mapall=501:20 127.0.0.1\n" + kEnd);
  EXPECT_EQ(jobPid(kNFSJob), supervisor);
  EXPECT_EQ(serverPid(), server);
  EXPECT_EQ(mountRead("/Users/quill/Projects/b", "g.txt"), "other\n");

  ASSERT_EQ(sh("kill -9 " + std::to_string(server)).status, 0);
  ASSERT_TRUE(eventually("[ -n \"$(launchctl print " + kNFSJob +
                         " | grep 'pid = ')\" ] && "
                         "launchctl print " +
                         kNFSJob + " | grep -q 'runs = 2' && /sbin/nfsd status >/dev/null"))
      << box.Run({"/bin/launchctl", "print", kNFSJob}).out;
  EXPECT_NE(cat("/Library/Logs/Quillmere/nfsd.err.log").find("managed nfsd process exited\n"), std::string::npos);
  EXPECT_NE(jobPid(kNFSJob), supervisor);
  EXPECT_NE(serverPid(), server);
  EXPECT_EQ(mountRead("/Users/quill/Projects/b", "g.txt"), "other\n");

  // The stop script kills the server without waiting for it to be reaped, so the reply's
  // nfsd_running may still see it; it is gone soon after.
  json released = apply(json::array());
  EXPECT_EQ(released.value("status", ""), "ok") << released;
  EXPECT_EQ(released["payload"]["managed_present"], false);
  EXPECT_EQ(released["payload"]["export_count"], 0);
  EXPECT_EQ(box.Run({"/bin/launchctl", "print", kNFSJob}).status, 113);
  EXPECT_TRUE(eventually("! /sbin/nfsd status >/dev/null", 50));
  EXPECT_EQ(cat(kPrivate), kBegin + kEnd);
  EXPECT_EQ(leftovers(), "");
}

TEST_F(NFSE2E, ManagedServerNeverRunsBesideTheSystemOne) {
  ASSERT_EQ(sh("/sbin/nfsd enable && /sbin/nfsd start && /usr/bin/qm-sim-switch exports-immutable on").status, 0);
  const int system = serverPid();
  EXPECT_EQ(
      apply(json::array({entry("/Users/quill/Projects/a", "127.0.0.1")})),
      failed("nfs_apply", "启动 Quillmere 受管 NFS 服务失败: exit status 1\nanother NFS service is already running"));
  EXPECT_EQ(serverPid(), system);
  EXPECT_EQ(leftovers(), "");
}

// Releases prove afterwards that nothing foreign remains in the managed blocks.
TEST_F(NFSE2E, ReleaseWithForeignLinesRemainsPending) {
  ASSERT_EQ(sh("mkdir -p /srv/foreign").status, 0);
  struct Case {
    std::string name, file, content, reason;
  } cases[] = {
      {"foreign line after a stray begin marker", "/etc/exports", kBegin + "/srv/foreign -ro\n" + kBegin + kEnd,
       "cannot reconcile NFS exports at /etc/exports: managed export has no retained ownership"},
      {"stray begin marker", "/etc/exports", "/srv/foreign -ro\n" + kBegin + "# note\n" + kBegin + kEnd,
       "cannot reconcile NFS exports at /etc/exports: ambiguous managed exports"},
      {"foreign line in the private file", kPrivate, "/srv/foreign -ro\n" + kBegin + kEnd,
       "cannot reconcile NFS exports at " + kPrivate + ": private export has no retained ownership"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(
        box.Run({"/bin/sh", "-c", "rm -f /etc/exports " + kPrivate + "; cat > " + c.file}, {.input = c.content}).status,
        0);
    EXPECT_EQ(apply(json::array()), failed("nfs_apply", kPending));
    EXPECT_NE(cat(kLog).find("[privhelper] NFS release remains pending: " + c.reason), std::string::npos) << cat(kLog);
    EXPECT_NE(cat(c.file).find("/srv/foreign -ro\n"), std::string::npos) << "the foreign line is kept";
  }
  EXPECT_EQ(leftovers(), "");
}

TEST_F(NFSE2E, ConditionalRequestsRefuseWhatTheCallerDoesNotOwn) {
  const json known = {entry("/Users/quill/Projects/a", "192.168.5.2"), entry("/Users/quill/Projects/b")};
  const json narrow = {{"reconcile", true}, {"known_entries", known}};
  const std::string lineA = "\"/Users/quill/Projects/a\" -alldirs -mapall=501:20 192.168.5.2\n";
  const std::string lineB =
      "\"/Users/quill/Projects/b\" -alldirs -mapall=501:20 -network 192.168.5.0 -mask 255.255.255.0\n";
  ASSERT_EQ(apply(known), ok(true, 2));
  struct Case {
    std::string name, exports;
  } refused[] = {
      {"line rendered for another uid",
       kBegin + lineA +
           "\"/Users/quill/Projects/b\" -alldirs -mapall=502:20 -network 192.168.5.0 -mask "
           "255.255.255.0\n" +
           kEnd},
      {"blank-suffixed line", kBegin + lineA.substr(0, lineA.size() - 1) + " \n" + lineB + kEnd},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(box.Run({"/usr/bin/tee", "/etc/exports"}, {.input = c.exports}).status, 0);
    const std::string hosts = cat("/etc/hosts");
    EXPECT_EQ(apply(json::array({known[0]}), narrow), failed("nfs_apply", kNotOwned));
    EXPECT_EQ(cat("/etc/exports"), c.exports) << "nothing changed";
    EXPECT_EQ(cat("/etc/hosts"), hosts);
  }
  ASSERT_EQ(box.Run({"/usr/bin/tee", "/etc/exports"}, {.input = kBegin + lineA + lineB + kEnd}).status, 0);
  EXPECT_EQ(apply(json::array({known[0]}), narrow), ok(true, 1));
  EXPECT_EQ(cat("/etc/exports"), kBegin + lineA + kEnd);
  EXPECT_EQ(apply(json::array(), narrow), ok(true, 0)) << "a conditional release";
  EXPECT_EQ(cat("/etc/exports"), kBegin + kEnd);
  EXPECT_NE(cat(kLog).find("[privhelper] conditional NFS release ownership rejected: cannot reconcile NFS exports at "
                           "/etc/exports: managed export has no retained ownership"),
            std::string::npos);
  EXPECT_EQ(leftovers(), "");
}

// Hostile values reach the helper through the socket: exact replies, nothing executed, nothing
// installed on a refusal, no temporary file left.
TEST_F(NFSE2E, HostileValuesThroughTheSocket) {
  const std::string odd = "/Users/quill/q'\"$(touch /tmp/pwned-subst)`touch /tmp/pwned-tick`;touch /tmp/pwned-semi";
  const std::string part(200, 'l');
  const std::string long1024 =
      "/Users/quill/" + part + "/" + part + "/" + part + "/" + part + "/" + std::string(1024 - 13 - 4 * 201, 'l');
  ASSERT_EQ(long1024.size(), 1024u);
  ASSERT_EQ(box.Run({"/bin/mkdir", "-p", odd, long1024}).status, 0);
  json many = json::array();
  for (int i = 0; i < 257; ++i) {
    many.push_back(entry("/Users/quill/s/" + std::to_string(i)));
  }
  ASSERT_EQ(sh("for i in $(seq 0 256); do mkdir -p /Users/quill/s/$i; done").status, 0);
  json exactly256 = many;
  exactly256.erase(exactly256.end() - 1);

  const std::string entry0 = "NFS 导出条目 0: ";
  struct Case {
    std::string name;
    json entries;
    json reply;  // null: compare the status and the error's beginning with `prefix`
    std::string prefix;
  } cases[] = {
      {"quotes, substitutions and a semicolon", {entry(odd)}, ok(false, 1), ""},
      {"line feed",
       {entry("/Users/quill/x\n/Users/quill")},
       failed("nfs_apply", entry0 + "NFS 导出宿主路径含换行", "bad_request"),
       ""},
      {"NUL",
       {entry(std::string("/Users/quill/x\0y", 16))},
       failed("nfs_apply", entry0 + "NFS 导出宿主路径含无法导出的字符: \"/Users/quill/x\\x00y\"", "bad_request"),
       ""},
      {"line feed in the client",
       {entry("/Users/quill/Projects/a", "\n192.168.5.2")},
       failed("nfs_apply", entry0 + "NFS 导出客户端 IP 无效: \"\\n192.168.5.2\"", "bad_request"),
       ""},
      {"1025 bytes", {entry(long1024 + "l")}, failed("nfs_apply", entry0 + "NFS 导出宿主路径超长", "bad_request"), ""},
      {"1024 bytes", {entry(long1024)}, ok(false, 1), ""},
      {"257 entries", many, failed("nfs_apply", "NFS 导出条目超过上限 256", "bad_request"), ""},
      {"256 entries", exactly256, ok(false, 256), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(sh("rm -f /etc/exports").status, 0);
    json reply = apply(c.entries);
    EXPECT_EQ(reply.value("status", ""), c.reply.value("status", ""));
    if (c.reply.value("status", "") == "ok") {
      EXPECT_EQ(reply["payload"].value("export_count", -1), c.reply["payload"].value("export_count", -2));
      EXPECT_NE(cat("/etc/exports"), "") << "installed";
    } else {
      EXPECT_EQ(reply, c.reply);
      EXPECT_EQ(sh("[ -e /etc/exports ]").status, 1) << "nothing installed";
    }
    EXPECT_EQ(sh("ls /tmp | grep pwned; true").out, "") << "nothing executed";
    EXPECT_EQ(leftovers(), "");
  }
  EXPECT_NE(cat("/etc/exports").find("/Users/quill/s/255\" -alldirs"), std::string::npos);

  // Invalid UTF-8 reaches the helper as U+FFFD; no such folder exists, and the system refuses.
  ASSERT_EQ(sh("rm -f /etc/exports").status, 0);
  auto r = ask({"--line", R"({"id":7,"op":"nfs_apply","payload":{"entries":[{"host_path":"/Users/quill/)"
                          "\xff\xfe"
                          R"("}]}})"});
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].value("status", ""), "failed");
  EXPECT_TRUE(r[0].value("error", "").starts_with("更新 macOS NFS export 失败: exit status 1\n")) << r[0];
  EXPECT_EQ(leftovers(), "");
}

TEST_F(NFSE2E, AccessProbe) {
  // Success leaves no probe folder, mount folder, mount or export.
  json reply = probe();
  ASSERT_EQ(reply.value("status", ""), "ok") << reply;
  EXPECT_EQ(reply["payload"]["supported"], true);
  EXPECT_EQ(reply["payload"]["verified"], true);
  EXPECT_EQ(reply["payload"]["message"], "Quillmere 已通过实际目录读写验证");
  EXPECT_TRUE(reply["payload"].value("checked_at", "").ends_with("Z")) << reply;
  EXPECT_EQ(sh("ls -A /Users/quill/Documents").out, "");
  EXPECT_EQ(sh("grep -c quillmere /proc/mounts; true").out, "0\n");
  EXPECT_EQ(cat("/etc/exports"), kBegin + kEnd);
  EXPECT_EQ(leftovers(), "");

  // An ambiguous mount service is reported at once.
  ASSERT_EQ(sh("/usr/bin/qm-sim-switch mountd-ambiguous on").status, 0);
  reply = probe();
  EXPECT_EQ(reply,
            failed("nfs_access_probe", "macOS 无法完成临时目录读写验证；请在系统设置中检查 Quillmere 的文件访问权限"));
  EXPECT_NE(cat(kLog).find("[privhelper] macOS file-access round trip failed: ambiguous NFS mount service endpoint\n"),
            std::string::npos);
  ASSERT_EQ(sh("/usr/bin/qm-sim-switch mountd-ambiguous off").status, 0);

  // A clean-up that cannot release: its sentence follows the probe's outcome.
  ASSERT_EQ(sh("touch " + kPrivate + " && chattr +i " + kPrivate).status, 0);
  reply = probe();
  EXPECT_EQ(reply.value("status", ""), "failed");
  EXPECT_TRUE(reply.value("error", "").starts_with("文件访问验证清理失败: 清理文件共享配置失败: exit status 1\n"))
      << reply;
  ASSERT_EQ(sh("chattr -i " + kPrivate).status, 0);
  EXPECT_EQ(sh("ls -A /Users/quill/Documents").out, "");

  // Exports in use, and a Documents folder outside the home folder, stop the probe at once.
  ASSERT_EQ(apply(json::array({entry("/Users/quill/Projects/a", "127.0.0.1")})).value("status", ""), "ok");
  EXPECT_EQ(probe(), failed("nfs_access_probe", "当前仍有完整沙箱在使用本机目录；请先停止对应沙箱后重试验证"));
  ASSERT_EQ(apply(json::array()).value("status", ""), "ok");
  ASSERT_EQ(sh("mkdir -p /srv/docs && rmdir /Users/quill/Documents && ln -s /srv/docs /Users/quill/Documents").status,
            0);
  EXPECT_EQ(probe(), failed("nfs_access_probe", "Documents 目录超出当前用户目录，已停止验证"));
  EXPECT_EQ(sh("ls -A /srv/docs").out, "");
  EXPECT_EQ(leftovers(), "");
}

// The privacy settings keep the NFS server out of Documents. Refused from the start, the export
// itself fails; withdrawn after the export is installed, the round trip fails and the log names
// the private folders by their roles only.
TEST_F(NFSE2E, AccessProbeUnderThePrivacySwitch) {
  const std::string startSentence = "无法启动临时目录访问验证；请在系统设置中检查 Quillmere 的文件访问权限";
  const std::string roundTripSentence = "macOS 无法完成临时目录读写验证；请在系统设置中检查 Quillmere 的文件访问权限";
  // Turns the switch on as soon as the probe's export lands in /etc/exports, after its check.
  ASSERT_EQ(sh("( i=0; while [ $i -lt 3000 ]; do if grep -q access-check /etc/exports 2>/dev/null; then "
               "/usr/bin/qm-sim-switch nfsd-no-documents-access on; exit 0; fi; sleep 0.005; i=$((i+1)); done ) "
               ">/dev/null 2>&1 &")
                .status,
            0);
  EXPECT_EQ(probe(), failed("nfs_access_probe", roundTripSentence));
  const std::string log = cat(kLog);
  ASSERT_NE(log.find(" [privhelper] macOS file-access round trip failed: exit status 1\nmount_nfs: can't mount "
                     "<probe-dir> from 127.0.0.1 onto <mount-dir>: "),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("quillmere-access-mount-"), std::string::npos) << log;
  EXPECT_EQ(sh("ls -A /Users/quill/Documents").out, "");
  EXPECT_EQ(cat("/etc/exports"), kBegin + kEnd);

  EXPECT_EQ(probe(), failed("nfs_access_probe", startSentence)) << "the switch is on from the start";
  EXPECT_EQ(sh("ls -A /Users/quill/Documents").out, "");
  EXPECT_EQ(leftovers(), "");
}

// Folders that lie within one another are refused by the system's own check: nothing installed.
TEST_F(NFSE2E, NestedFoldersFailInTheSystemCheck) {
  json reply = apply(json::array({entry("/Users/quill/Projects"), entry("/Users/quill/Projects/a")}));
  EXPECT_EQ(reply.value("status", ""), "failed");
  const std::string error = reply.value("error", "");
  EXPECT_TRUE(error.starts_with("更新 macOS NFS export 失败: exit status ")) << error;
  EXPECT_NE(error.find("/Users/quill/Projects/a conflicts with existing export /Users/quill/Projects"),
            std::string::npos)
      << error;
  EXPECT_EQ(sh("[ -s /etc/exports ]").status, 1) << cat("/etc/exports");
  EXPECT_EQ(leftovers(), "");
}

}  // namespace
