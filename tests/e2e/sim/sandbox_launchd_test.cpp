// The simulated host itself: the sandbox's isolation and console user, and launchd's job rules.
#include <sys/stat.h>
#include <unistd.h>

#include "sim_fixture.hpp"

namespace quillmere::testsupport {
namespace {

using testsupport::RunCaptured;
using testsupport::SimSandbox;

TEST(SimRunner, RunReturnsCommandStatusAndLeavesHostUntouched) {
  auto why = SimSandbox::UnavailableReason();
  if (!why.empty()) GTEST_SKIP() << why;
  auto r = RunCaptured({SimSandbox::RunnerPath(), "run", "--", "/bin/sh", "-c",
                        "echo changed > /etc/qm-sim-probe; mkdir -p /Library/X; "
                        "sleep 1000 & echo out; echo err >&2; exit 7"});
  EXPECT_EQ(r.status, 7);
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.err, "err\n");
  EXPECT_NE(access("/etc/qm-sim-probe", F_OK), 0);
  EXPECT_NE(access("/Library/X", F_OK), 0);
}

TEST_F(SimTest, ConsoleUserAndMacFolders) {
  auto r =
      sh("stat -c '%u:%g' /dev/console /Users/quill/Documents; id -un 501; "
         "getent group 20 | cut -d: -f1; test -d /Library/PrivilegedHelperTools && "
         "test -d '/Library/Application Support' && test -d /Applications && echo dirs");
  EXPECT_EQ(r.out, "501:20\n501:20\nquill\nstaff\ndirs\n") << r.err;
  // A command run as the console user really is that user.
  auto u = box.Run({"/usr/bin/id", "-u"}, {.user = "501:20"});
  EXPECT_EQ(u.out, "501\n");
  // The host sees the sandbox's files only through the init's root.
  ASSERT_EQ(sh("echo hello > /var/tmp/x").status, 0);
  struct stat st {};
  EXPECT_EQ(::stat(box.HostPath("/var/tmp/x").c_str(), &st), 0);
}

TEST_F(SimTest, StopEndsEveryProcess) {
  ASSERT_EQ(sh("setsid sleep 1000 >/dev/null 2>&1 < /dev/null &").status, 0);
  pid_t init = box.InitPid();
  box.Stop();
  EXPECT_NE(::kill(init, 0), 0);
}

std::string plist(const std::string& label, const std::string& script, const std::string& extra) {
  return JobPlist(label, script, extra);
}

std::string bootstrap(const std::string& label) {
  return Bootstrap(label);
}

TEST_F(SimTest, KeepAliveSuccessfulExitFalseRestartsOnlyFailures) {
  const std::string ka =
      "<key>RunAtLoad</key><true/><key>KeepAlive</key><dict><key>SuccessfulExit</key><false/>"
      "</dict><key>ThrottleInterval</key><integer>0</integer>";
  // Fails twice, then succeeds: three runs, then it stays down.
  ASSERT_EQ(sh(plist("fail2",
                     "n=$(cat /var/tmp/n 2>/dev/null || echo 0); n=$((n+1)); "
                     "echo $n > /var/tmp/n; [ $n -ge 3 ]",
                     ka) +
               bootstrap("fail2"))
                .status,
            0);
  EXPECT_TRUE(eventually("launchctl print system/fail2 | grep -q 'last exit code = 0'"));
  auto p = sh("launchctl print system/fail2");
  EXPECT_NE(p.out.find("runs = 3\n"), std::string::npos) << p.out;
  EXPECT_NE(p.out.find("state = not running\n"), std::string::npos) << p.out;
  EXPECT_EQ(sh("cat /var/tmp/n").out, "3\n");
}

TEST_F(SimTest, ThrottleDefersRestartUntilKickstart) {
  ASSERT_EQ(sh(plist("thr", "echo ran >> /var/tmp/log; exit 1",
                     "<key>KeepAlive</key><true/><key>ThrottleInterval</key><integer>3600</integer>"
                     "<key>StandardOutPath</key><string>/Library/Logs/Thr/out.log</string>") +
               bootstrap("thr"))
                .status,
            0);
  EXPECT_TRUE(eventually("launchctl print system/thr | grep -q 'state = spawn scheduled'"));
  auto p = sh("launchctl print system/thr");
  EXPECT_NE(p.out.find("runs = 1\n"), std::string::npos) << p.out;
  EXPECT_NE(p.out.find("last exit code = 1\n"), std::string::npos) << p.out;
  // kickstart starts it at once despite the throttle.
  ASSERT_EQ(sh("launchctl kickstart system/thr").status, 0);
  EXPECT_TRUE(eventually("[ $(wc -l < /var/tmp/log) -eq 2 ]"));
  EXPECT_TRUE(eventually("test -d /Library/Logs/Thr"));
}

// A job killed while it runs waits out its throttle before launchd starts it again; kickstart
// starts it at once, and only root may ask.
TEST_F(SimTest, KickstartAfterKillSkipsTheThrottle) {
  ASSERT_EQ(sh(plist("armed", "echo $$ >> /var/tmp/armed; exec sleep 1000",
                     "<key>RunAtLoad</key><true/><key>KeepAlive</key><dict><key>SuccessfulExit</key><false/>"
                     "</dict><key>ThrottleInterval</key><integer>60</integer>") +
               bootstrap("armed"))
                .status,
            0);
  ASSERT_TRUE(eventually("test -s /var/tmp/armed"));
  ASSERT_EQ(sh("kill -KILL $(cat /var/tmp/armed)").status, 0);
  ASSERT_TRUE(eventually("launchctl print system/armed | grep -q 'state = spawn scheduled'"));
  auto p = sh("launchctl print system/armed");
  EXPECT_NE(p.out.find("last terminating signal = Killed: 9\n"), std::string::npos) << p.out;
  EXPECT_EQ(box.Run({"/bin/launchctl", "kickstart", "system/armed"}, {.user = "501:20"}).status, 1);
  auto k = sh("launchctl kickstart -p system/armed");
  EXPECT_EQ(k.status, 0) << k.err;
  EXPECT_TRUE(eventually("[ $(wc -l < /var/tmp/armed) -eq 2 ]"));
  EXPECT_EQ(k.out, sh("tail -1 /var/tmp/armed").out) << "kickstart -p prints the new process";
  p = sh("launchctl print system/armed");
  EXPECT_NE(p.out.find("runs = 2\n"), std::string::npos) << p.out;
  EXPECT_NE(p.out.find("state = running\n"), std::string::npos) << p.out;
  // -k kills the running process and answers once the new one runs; -p prints the new one.
  auto kk = sh("launchctl kickstart -k -p system/armed");
  EXPECT_EQ(kk.status, 0) << kk.err;
  EXPECT_TRUE(eventually("[ $(wc -l < /var/tmp/armed) -eq 3 ]"));
  EXPECT_EQ(kk.out, sh("tail -1 /var/tmp/armed").out);
  EXPECT_NE(kk.out, k.out);
}

TEST_F(SimTest, BootoutTerminatesThenKills) {
  // The job ignores SIGTERM; after ExitTimeOut launchd kills it.
  ASSERT_EQ(sh(plist("stubborn", "trap '' TERM; echo $$ > /var/tmp/pid; while :; do sleep 0.1; done",
                     "<key>RunAtLoad</key><true/><key>ExitTimeOut</key><integer>1</integer>") +
               bootstrap("stubborn"))
                .status,
            0);
  ASSERT_TRUE(eventually("test -s /var/tmp/pid"));
  auto p = sh("launchctl print system/stubborn");
  EXPECT_NE(p.out.find("state = running\n"), std::string::npos) << p.out;
  EXPECT_NE(p.out.find("pid = " + sh("cat /var/tmp/pid").out), std::string::npos) << p.out;
  EXPECT_EQ(sh("launchctl bootout system/stubborn").status, 0);
  EXPECT_NE(sh("kill -0 $(cat /var/tmp/pid)").status, 0);
  auto again = sh("launchctl bootout system/stubborn");
  EXPECT_EQ(again.status, 113);
  EXPECT_EQ(again.err, "Boot-out failed: 113: Could not find specified service\n");
  auto pr = sh("launchctl print system/stubborn");
  EXPECT_EQ(pr.status, 113);
}

TEST_F(SimTest, BootstrapRefusals) {
  ASSERT_EQ(sh(plist("once", "sleep 1000", "<key>RunAtLoad</key><true/>")).status, 0);
  EXPECT_EQ(sh(bootstrap("once")).status, 0);
  EXPECT_NE(sh(bootstrap("once")).status, 0) << "a loaded job is loaded again";
  // Group-writable property lists, non-root callers, missing files and malformed lists.
  ASSERT_EQ(sh(plist("loose", "true", "") + "chmod 0664 /Library/LaunchDaemons/loose.plist").status, 0);
  auto loose = sh(bootstrap("loose"));
  EXPECT_NE(loose.status, 0);
  EXPECT_NE(loose.err.find("bad ownership/permissions"), std::string::npos) << loose.err;
  ASSERT_EQ(sh(plist("mine", "true", "")).status, 0);
  EXPECT_EQ(box.Run({"/bin/launchctl", "bootstrap", "system", "/Library/LaunchDaemons/mine.plist"}, {.user = "501:20"})
                .status,
            1);
  EXPECT_EQ(sh(bootstrap("absent")).status, 2);
  ASSERT_EQ(sh("printf '<plist><dict><key>Label</key></dict></plist>' > "
               "/Library/LaunchDaemons/broken.plist")
                .status,
            0);
  EXPECT_EQ(sh(bootstrap("broken")).status, 5);
}

TEST_F(SimTest, JobsRunAsUserNameWithLogPaths) {
  ASSERT_EQ(sh(plist("asuser", "id -un; echo oops >&2",
                     "<key>RunAtLoad</key><true/><key>UserName</key><string>quill</string>"
                     "<key>StandardOutPath</key><string>/var/tmp/o.log</string>"
                     "<key>StandardErrorPath</key><string>/var/tmp/e.log</string>") +
               bootstrap("asuser"))
                .status,
            0);
  EXPECT_TRUE(eventually("launchctl print system/asuser | grep -q 'last exit code = 0'"));
  EXPECT_EQ(sh("cat /var/tmp/o.log").out, "quill\n");
  EXPECT_EQ(sh("cat /var/tmp/e.log").out, "oops\n");
}

TEST_F(SimTest, JobExitKillsItsProcessGroup) {
  ASSERT_EQ(sh(plist("grp", "sleep 1000 & echo $! > /var/tmp/child; exit 0", "<key>RunAtLoad</key><true/>") +
               bootstrap("grp"))
                .status,
            0);
  EXPECT_TRUE(eventually("launchctl print system/grp | grep -q 'last exit code = 0'"));
  EXPECT_TRUE(eventually("! kill -0 $(cat /var/tmp/child) 2>/dev/null"));
}

}  // namespace
}  // namespace quillmere::testsupport
