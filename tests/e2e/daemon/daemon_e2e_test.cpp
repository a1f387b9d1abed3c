// The helper daemon for real, in the simulated macOS host: installed as an installer does
// (sim/install-helper.sh), started by launchd at its stable path, and spoken to through its socket
// by programs of the console user and of other users.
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

const std::string kLabel = "com.quillmere.privilegedhelper";
const std::string kStable =
    "/Library/PrivilegedHelperTools/com.quillmere.privilegedhelper.app/Contents/MacOS/quillmere";
const std::string kPlist = "/Library/LaunchDaemons/com.quillmere.privilegedhelper.plist";
const std::string kSocket = "/Library/PrivilegedHelperTools/com.quillmere.privhelper.sock";
const std::string kApp = "/Applications/Quillmere.app/Contents/MacOS/quillmere";
const std::string kLog = "/Library/Logs/Quillmere/privhelper.log";
const std::string kLaunchdLog = "/var/run/qm-sim/launchd.log";
const std::string kStartLine =
    "[privhelper] 特权辅助组件已启动（socket /Library/PrivilegedHelperTools/com.quillmere.privhelper.sock，协议版本 "
    "1）";
const std::string kDeniedMutation = "调用方应用身份与系统辅助组件不匹配，请重新安装系统辅助组件";

const std::string kHelperBin = QM_BINARY_DIR "/cmd/quillmere-helper/quillmere-helper";
const std::string kClientBin = QM_BINARY_DIR "/tools/qm-client/qm-client";
const std::string kMulticallBin = QM_BINARY_DIR "/tests/qm-e2e-multicall";
const std::string kInstaller = QM_SOURCE_DIR "/sim/install-helper.sh";

// Another program of the console user: the protocol client in the user's own folder.
const std::string kOtherProgram = "/Users/quill/bin/qm-client";
const SimRunOptions kConsoleUser{.user = "501:20"};

const std::vector<std::string> kAllCapabilities = {
    "standalone_helper_v1", "client_trust_update_v1", "nfs_config_v1",       "nfs_client_names_v1",
    "nfs_reconcile_v1",     "stable_install_v1",      "nfs_access_probe_v1",
};
const std::vector<std::string> kNFSCapabilities = {"nfs_config_v1", "nfs_client_names_v1", "nfs_reconcile_v1"};

// A payload that no apply request accepts: an admitted caller gets "bad_request" (or "unsupported"
// from a helper that does not serve the operation), never the admission refusal.
const std::string kInvalidApply = R"({"entries":"not a list"})";

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

class DaemonE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    auto why = SimSandbox::UnavailableReason();
    if (!why.empty()) GTEST_SKIP() << why;
    for (const auto& bin : {kHelperBin, kClientBin, kMulticallBin}) {
      ASSERT_EQ(::access(bin.c_str(), X_OK), 0) << bin << " is not built";
    }
    std::string err;
    ASSERT_TRUE(box.Start({}, &err)) << err;
    auto r = sh("mkdir -p /Users/quill/bin && cp '" + kClientBin + "' " + kOtherProgram +
                " && chown -R 501:20 /Users/quill/bin");
    ASSERT_EQ(r.status, 0) << r.err;
  }
  void TearDown() override { box.Stop(); }

  SimResult sh(const std::string& script, const SimRunOptions& o = {}) { return box.Sh(script, o); }
  std::string cat(const std::string& path) { return box.Run({"/bin/cat", path}).out; }

  // Installs `exe` as the helper (and with --app as the desktop app too) and waits for its socket.
  void install(const std::string& exe, std::vector<std::string> options = {}) {
    std::vector<std::string> argv = {"/bin/sh", kInstaller};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(exe);
    auto r = box.Run(argv);
    ASSERT_EQ(r.status, 0) << r.out << r.err << cat(kLog);
  }

  bool eventually(const std::string& cond) {
    auto r = sh("i=0; while [ $i -lt 400 ]; do if " + cond + "; then exit 0; fi; sleep 0.05; i=$((i+1)); done; exit 1");
    return r.status == 0;
  }

  // The pid that `launchctl print` reports for the helper job, 0 when there is none.
  int jobPid() {
    auto r = box.Run({"/bin/launchctl", "print", "system/" + kLabel});
    std::smatch m;
    if (r.status != 0 || !std::regex_search(r.out, m, std::regex(R"(\n\s*pid = (\d+)\n)"))) return 0;
    return std::stoi(m[1]);
  }

  std::string cdhash(const std::string& file) {
    auto r = box.Run({"/usr/bin/codesign", "--display", "--verbose=4", file});
    std::smatch m;
    if (r.status != 0 || !std::regex_search(r.err, m, std::regex(R"(\nCDHash=([0-9a-f]{40})\n)"))) return "";
    return m[1];
  }

  // Runs a protocol client with --raw and returns its replies, one parsed object per line.
  std::vector<json> ask(const std::string& program, std::vector<std::string> args, const SimRunOptions& o,
                        int* status = nullptr) {
    std::vector<std::string> argv = {program, "--raw"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = box.Run(argv, o);
    if (status) *status = r.status;
    std::vector<json> replies;
    size_t at = 0;
    for (size_t nl; (nl = r.out.find('\n', at)) != std::string::npos; at = nl + 1) {
      replies.push_back(json::parse(r.out.substr(at, nl - at), nullptr, false));
    }
    EXPECT_EQ(at, r.out.size()) << "unterminated reply: " << r.out;
    return replies;
  }

  SimSandbox box;
};

TEST_F(DaemonE2E, LaunchdRunsTheHelperFromItsStablePathWithFullCapabilitiesAndImageID) {
  install(kHelperBin);
  auto print = box.Run({"/bin/launchctl", "print", "system/" + kLabel});
  ASSERT_EQ(print.status, 0);
  EXPECT_NE(print.out.find("state = running"), std::string::npos) << print.out;
  int pid = jobPid();
  ASSERT_GT(pid, 0) << print.out;
  EXPECT_EQ(sh("readlink /proc/" + std::to_string(pid) + "/exe").out, kStable + "\n");
  EXPECT_EQ(sh("stat -c '%u:%g %a' " + kPlist + " " + kStable).out, "0:0 644\n0:0 755\n");
  EXPECT_EQ(box.Run({"/usr/bin/codesign", "--verify", "--deep", "--strict",
                     "/Library/PrivilegedHelperTools/com.quillmere.privilegedhelper.app"})
                .status,
            0);
  EXPECT_EQ(count(cat(kLog), kStartLine), 1u);

  const std::string imageID = cdhash(kStable);
  ASSERT_EQ(imageID.size(), 40u);
  int status = -1;
  auto replies = ask(kOtherProgram, {"version"}, kConsoleUser, &status);
  EXPECT_EQ(status, 0);
  ASSERT_EQ(replies.size(), 2u);
  json& hello = replies[0];
  EXPECT_EQ(hello.value("op", ""), "hello");
  EXPECT_EQ(hello.value("status", ""), "ok");
  json& p = hello["payload"];
  EXPECT_EQ(p.value("protocol_version", 0), 1);
  EXPECT_EQ(p.value("platform", ""), "darwin");
  EXPECT_FALSE(p.value("app_version", "").empty());
  EXPECT_EQ(p.value("nfs_config_digest", "").size(), 64u);
  EXPECT_EQ(p.value("capabilities", std::vector<std::string>{}), kAllCapabilities);
  EXPECT_EQ(p.value("helper_image_id", ""), imageID) << "the image id is the installed file's code-directory hash";
  EXPECT_EQ(p["caller_authorized"], false);
  EXPECT_EQ(replies[1].value("status", ""), "ok");
  EXPECT_EQ(replies[1]["payload"], p) << "version answers what the handshake did";
}

// Programs of the console user that are not the desktop app running the helper's code may ask for
// the version and nothing that changes state; the helper logs why.
TEST_F(DaemonE2E, OtherProgramsOfTheConsoleUserAreReadOnly) {
  install(kHelperBin);
  // The client copied over the desktop app's path: the right place, but not the helper's code.
  ASSERT_EQ(sh("mkdir -p /Applications/Quillmere.app/Contents/MacOS && cp '" + kClientBin + "' " + kApp).status, 0);
  struct Case {
    std::string program, logged;
  } cases[] = {
      {kOtherProgram,
       "[privhelper] 警告: 对端进程路径不属于受管桌面 App: \"" + kOtherProgram + "\"；只允许只读版本查询"},
      {kApp, "Code Directory hash 不一致；只允许只读版本查询"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    int status = -1;
    auto replies = ask(c.program, {"version", "nfs_apply", kInvalidApply}, kConsoleUser, &status);
    EXPECT_EQ(status, 1);
    ASSERT_EQ(replies.size(), 3u);
    EXPECT_EQ(replies[0].value("status", ""), "ok");
    EXPECT_EQ(replies[0]["payload"]["caller_authorized"], false);
    EXPECT_EQ(replies[1].value("status", ""), "ok");
    EXPECT_EQ(replies[2], (json{{"id", 2}, {"op", "nfs_apply"}, {"status", "denied"}, {"error", kDeniedMutation}}));
    EXPECT_NE(cat(kLog).find(c.logged), std::string::npos) << cat(kLog);
  }
}

// The desktop app and the helper are two copies of one program, so the app runs the helper's own
// code: it may change state. The same program anywhere but the desktop app's path may not.
TEST_F(DaemonE2E, DesktopAppRunningTheHelpersCodeMayChangeState) {
  install(kMulticallBin, {"--app"});
  ASSERT_EQ(sh("cp " + kApp + " /Users/quill/bin/quillmere && chown 501:20 /Users/quill/bin/quillmere").status, 0);
  const std::string imageID = cdhash(kStable);
  ASSERT_EQ(imageID.size(), 40u);
  ASSERT_EQ(cdhash(kApp), imageID);

  struct Case {
    std::string program;
    bool authorized;
  } cases[] = {{kApp, true}, {"/Users/quill/bin/quillmere", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    auto replies = ask(c.program, {"nfs_apply", kInvalidApply}, kConsoleUser);
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0].value("status", ""), "ok");
    EXPECT_EQ(replies[0]["payload"]["caller_authorized"], c.authorized);
    EXPECT_EQ(replies[0]["payload"].value("helper_image_id", ""), imageID);
    EXPECT_EQ(replies[0]["payload"].value("capabilities", std::vector<std::string>{}), kAllCapabilities);
    if (c.authorized) {
      EXPECT_NE(replies[1].value("status", ""), "denied") << replies[1];
      EXPECT_NE(replies[1].value("error", ""), kDeniedMutation);
    } else {
      EXPECT_EQ(replies[1].value("status", ""), "denied");
      EXPECT_EQ(replies[1].value("error", ""), kDeniedMutation);
    }
  }
  EXPECT_EQ(cat(kLog).find("对端应用身份与 helper 不匹配"), std::string::npos) << cat(kLog);
}

// Anyone but the console user is refused as soon as it connects: one "denied" line, then the
// connection closes; the helper goes on serving.
TEST_F(DaemonE2E, CallersOtherThanTheConsoleUserAreRefusedWithOneDeniedLine) {
  install(kHelperBin);
  for (const auto& [user, uid] : {std::pair{"502:20", "502"}, std::pair{"0:0", "0"}}) {
    SCOPED_TRACE(user);
    // Reads what the helper sends without writing first, so the refusal cannot be lost to a write
    // into a connection that the helper has already closed.
    auto r = box.Run({kMulticallBin, "--read-greeting"}, {.user = user});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "{\"op\":\"hello\",\"status\":\"denied\",\"error\":\"调用方凭据校验失败\"}\n");
    EXPECT_NE(cat(kLog).find(std::string("[privhelper] peer verification failed: 特权辅助组件拒绝调用方: 对端 uid ") +
                             uid + " 不是控制台用户 501"),
              std::string::npos)
        << cat(kLog);
  }
  auto replies = ask(kOtherProgram, {}, kConsoleUser);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].value("status", ""), "ok");
}

// Only the stable executable (or a link to it) advertises the install-bound capabilities and the
// image id; a copy elsewhere offers the NFS capabilities alone.
TEST_F(DaemonE2E, HelperStartedElsewhereAdvertisesOnlyTheNFSCapabilities) {
  install(kHelperBin);
  ASSERT_EQ(box.Run({"/bin/launchctl", "bootout", "system/" + kLabel}).status, 0);
  ASSERT_EQ(sh("mkdir -p /usr/local/libexec && cp " + kStable + " /usr/local/libexec/quillmere-copy && ln -s " +
               kStable + " /usr/local/libexec/quillmere-link")
                .status,
            0);
  struct Case {
    std::string program;
    std::vector<std::string> capabilities;
    bool imageID;
  } cases[] = {
      {"/usr/local/libexec/quillmere-copy", kNFSCapabilities, false},
      {"/usr/local/libexec/quillmere-link", kAllCapabilities, true},
  };
  const std::string plist = "/Library/LaunchDaemons/com.quillmere.test.elsewhere.plist";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    ASSERT_EQ(sh("rm -f " + kSocket).status, 0);
    box.Run({"/usr/bin/tee", plist}, {.input = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
                                               "<key>Label</key><string>com.quillmere.test.elsewhere</string>"
                                               "<key>ProgramArguments</key><array><string>" +
                                               c.program +
                                               "</string><string>--quillmere-privileged-helper</string></array>"
                                               "<key>RunAtLoad</key><true/></dict></plist>"});
    ASSERT_EQ(box.Run({"/bin/launchctl", "bootstrap", "system", plist}).status, 0);
    ASSERT_TRUE(eventually("[ -S " + kSocket + " ]"));
    auto replies = ask(kOtherProgram, {}, kConsoleUser);
    ASSERT_EQ(replies.size(), 1u);
    const json& p = replies[0]["payload"];
    EXPECT_EQ(p.value("capabilities", std::vector<std::string>{}), c.capabilities);
    EXPECT_EQ(p.contains("helper_image_id"), c.imageID) << p;
    if (c.imageID) {
      EXPECT_EQ(p.value("helper_image_id", ""), cdhash(kStable));
    }
    EXPECT_EQ(box.Run({"/bin/launchctl", "bootout", "system/com.quillmere.test.elsewhere"}).status, 0);
  }
}

TEST_F(DaemonE2E, KeepAliveRestartsAKilledHelperAndBootoutStopsItCleanly) {
  install(kHelperBin, {"--throttle-interval", "1"});
  int first = jobPid();
  ASSERT_GT(first, 0);
  ASSERT_EQ(sh("kill -9 " + std::to_string(first)).status, 0);
  ASSERT_TRUE(eventually("launchctl print system/" + kLabel + " | grep -q 'runs = 2' && [ -S " + kSocket + " ]"))
      << box.Run({"/bin/launchctl", "print", "system/" + kLabel}).out << cat(kLaunchdLog);
  ASSERT_TRUE(eventually("[ \"$(grep -cF '" + kStartLine + "' " + kLog + ")\" = 2 ]")) << cat(kLog);
  int second = jobPid();
  ASSERT_GT(second, 0);
  EXPECT_NE(second, first);
  EXPECT_NE(cat(kLaunchdLog).find(kLabel + ": pid " + std::to_string(first) + " exited (signal 9)"), std::string::npos)
      << cat(kLaunchdLog);
  auto replies = ask(kOtherProgram, {}, kConsoleUser);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].value("status", ""), "ok");

  // SIGTERM drains the daemon, which then ends as killed by the signal: KeepAlive (restart unless
  // the exit was successful) starts it again.
  ASSERT_EQ(sh("kill -TERM " + std::to_string(second)).status, 0);
  ASSERT_TRUE(eventually("launchctl print system/" + kLabel + " | grep -q 'runs = 3' && [ -S " + kSocket + " ]"))
      << box.Run({"/bin/launchctl", "print", "system/" + kLabel}).out << cat(kLaunchdLog);
  EXPECT_NE(cat(kLaunchdLog).find(kLabel + ": pid " + std::to_string(second) + " exited (signal 15)"),
            std::string::npos)
      << cat(kLaunchdLog);
  EXPECT_NE(cat(kLog).find("[privhelper] 收到终止信号 15"), std::string::npos) << cat(kLog);
  ASSERT_TRUE(eventually("[ \"$(grep -cF '" + kStartLine + "' " + kLog + ")\" = 3 ]")) << cat(kLog);
  int third = jobPid();
  ASSERT_GT(third, 0);
  EXPECT_NE(third, second);

  // bootout sends SIGTERM and answers once the daemon has gone; the job is removed, not restarted.
  auto out = box.Run({"/bin/launchctl", "bootout", "system/" + kLabel});
  EXPECT_EQ(out.status, 0) << out.err;
  EXPECT_NE(cat(kLaunchdLog).find(kLabel + ": pid " + std::to_string(third) + " exited (signal 15)"), std::string::npos)
      << cat(kLaunchdLog);
  EXPECT_EQ(box.Run({"/bin/launchctl", "print", "system/" + kLabel}).status, 113);
  EXPECT_NE(sh("[ -d /proc/" + std::to_string(third) + " ]").status, 0) << "the daemon is gone";
}

}  // namespace
