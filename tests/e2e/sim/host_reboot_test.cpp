// The simulated host as a machine that goes down and boots again: its disk outlives a clean
// stop and a crash, each boot starts with empty /run, /var/run and /tmp and loads the installed
// launchd jobs, and launchctl and ditto can be held at a known step.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "sim_fixture.hpp"

namespace quillmere::testsupport {
namespace {

// Host pids of the processes whose pid namespace has this identity.
std::vector<pid_t> ProcessesInPidNamespace(const struct stat& ns) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    struct stat st {};
    if (::stat((e.path() / "ns/pid").c_str(), &st) == 0 && st.st_ino == ns.st_ino && st.st_dev == ns.st_dev)
      out.push_back(static_cast<pid_t>(std::atoi(name.c_str())));
  }
  return out;
}

// A host with a disk kept in a fresh state directory on the host, removed after the test.
class SimHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto why = SimSandbox::UnavailableReason();
    if (!why.empty()) GTEST_SKIP() << why;
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/qm-sim-disk.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    state_ = tmpl;
    Boot();
  }
  void TearDown() override {
    box.Stop();
    if (!state_.empty()) std::filesystem::remove_all(state_);
  }

  void Boot() {
    std::string err;
    ASSERT_TRUE(box.Boot(state_, {}, &err)) << err;
  }

  // Crashes the host, checks that nothing of it is left, and boots it again.
  void CrashAndBoot() {
    // Held open, the namespace keeps its identity until the check is done.
    int nsFd = ::open(("/proc/" + std::to_string(box.InitPid()) + "/ns/pid").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(nsFd, 0);
    struct stat ns {};
    EXPECT_EQ(::fstat(nsFd, &ns), 0);
    std::string err;
    EXPECT_EQ(box.Crash(&err), 128 + SIGKILL) << err;
    EXPECT_EQ(ProcessesInPidNamespace(ns), std::vector<pid_t>{});
    ::close(nsFd);
    Boot();
  }

  SimResult sh(const std::string& script) { return box.Sh(script); }
  bool eventually(const std::string& cond) { return Eventually(box, cond); }

  std::string state_;
  SimSandbox box;
};

enum class Down { Stop, Crash };

void PrintTo(Down d, std::ostream* os) {
  *os << (d == Down::Stop ? "clean stop" : "crash");
}

class SimRebootTest : public SimHostTest, public ::testing::WithParamInterface<Down> {};

TEST_P(SimRebootTest, DiskOutlivesTheRunAndEachBootStartsFresh) {
  // The first boot laid the host out; change what it laid out, and leave traces of this boot.
  ASSERT_EQ(sh("echo '10.0.0.9 edited' >> /etc/hosts && echo '/Users/quill/Documents' > /etc/exports && "
               "chmod 0755 /Users/quill/Documents && mkdir -p '/Library/Application Support/Q' && "
               "echo kept > '/Library/Application Support/Q/f' && echo kept > /var/tmp/f && "
               "echo 1 > /var/run/q.pid && echo gone > /tmp/f && qm-sim-switch nfsd-refuse-exports on && "
               "mkdir -p /Users/quill/mnt && mount -t tmpfs q /Users/quill/mnt && "
               "setsid sleep 1000 < /dev/null > /dev/null 2>&1 &")
                .status,
            0);
  if (GetParam() == Down::Stop) {
    box.Stop();
    Boot();
  } else {
    CrashAndBoot();
  }
  if (HasFatalFailure()) return;

  struct Case {
    const char* what;
    const char* script;
    const char* out;
  };
  // The build and source trees are lent to the sandbox at their own paths; when they lie under
  // /tmp, their first folder there is the lent mount, not a leftover of the last boot.
  std::string tmpFilter = "ls -A /tmp";
  for (std::string lent : {std::string(QM_BINARY_DIR), std::string(QM_SOURCE_DIR)}) {
    if (lent.rfind("/tmp/", 0) == 0) {
      std::string top =
          lent.substr(5, lent.find('/', 5) == std::string::npos ? std::string::npos : lent.find('/', 5) - 5);
      tmpFilter += " | grep -vxF '" + top + "'";
    }
  }
  const std::string runScript = "{ " + tmpFilter + "; true; }; ls -A /var/run; ls -A /run/qm-sim | sort";
  const Case cases[] = {
      {"files written to the disk", "cat '/Library/Application Support/Q/f' /var/tmp/f", "kept\nkept\n"},
      {"host files are not laid out again", "tail -1 /etc/hosts; cat /etc/exports; stat -c %a /Users/quill/Documents",
       "10.0.0.9 edited\n/Users/quill/Documents\n755\n"},
      {"the console user", "id -un 501; stat -c %u /dev/console", "quill\n501\n"},
      {"/run, /var/run and /tmp are empty but for launchd's own", runScript.c_str(),
       "qm-sim\nlaunchd.log\nlaunchd.sock\n"},
      {"switches of the last boot are off", "qm-sim-switch nfsd-refuse-exports status", "off\n"},
      {"mounts of the last boot are gone", "mountpoint -q /Users/quill/mnt || echo none", "none\n"},
      {"no process of the last boot", "pgrep -x sleep || echo none", "none\n"},
      {"the simulated programs work", "launchctl list | head -1; stat -f %Lp /etc/hosts", "PID\tStatus\tLabel\n644\n"},
  };
  for (const auto& c : cases) {
    auto r = sh(c.script);
    EXPECT_EQ(r.out, c.out) << c.what << "\n" << r.err;
  }
}

INSTANTIATE_TEST_SUITE_P(CleanStopAndCrash, SimRebootTest, ::testing::Values(Down::Stop, Down::Crash),
                         [](const auto& info) { return info.param == Down::Stop ? "Stop" : "Crash"; });

// Each boot loads /Library/LaunchDaemons: jobs that start on load run again (an armed job
// that was waiting out its throttle at the crash starts at once), on-demand jobs are loaded
// and wait, and a list that was written but never bootstrapped is loaded too.
TEST_F(SimHostTest, BootLoadsTheInstalledJobs) {
  struct Job {
    const char* label;
    const char* keys;
    bool bootstrapped;
    const char* runsBefore;
    const char* runsAfter;
  };
  const Job jobs[] = {
      {"atload", "<key>RunAtLoad</key><true/>", true, "1", "2"},
      {"armed",
       "<key>RunAtLoad</key><true/><key>KeepAlive</key><dict><key>SuccessfulExit</key><false/></dict>"
       "<key>ThrottleInterval</key><integer>60</integer>",
       true, "1", "2"},
      {"ondemand", "", true, "0", "0"},
      {"written", "<key>RunAtLoad</key><true/>", false, "0", "1"},
  };
  // Waits until each job has run as often as expected, then checks that none ran more often.
  auto expectRuns = [&](const char* Job::*field) {
    for (const auto& j : jobs)
      EXPECT_TRUE(
          eventually(std::string("[ $(cat /var/tmp/") + j.label + ".runs 2>/dev/null | wc -l) -eq " + j.*field + " ]"))
          << j.label << " ran " << sh(std::string("cat /var/tmp/") + j.label + ".runs | wc -l").out;
  };
  for (const auto& j : jobs) {
    std::string label = j.label;
    // The armed job fails, so launchd holds its restart back for a minute.
    std::string script = "echo run >> /var/tmp/" + label + ".runs; exit 1";
    ASSERT_EQ(sh(JobPlist(label, script, j.keys) + (j.bootstrapped ? Bootstrap(label) : "true")).status, 0) << label;
  }
  ASSERT_TRUE(eventually("launchctl print system/armed | grep -q 'state = spawn scheduled'"));
  expectRuns(&Job::runsBefore);

  CrashAndBoot();
  if (HasFatalFailure()) return;
  expectRuns(&Job::runsAfter);
  for (const auto& j : jobs)
    EXPECT_EQ(sh(std::string("launchctl print system/") + j.label).status, 0) << j.label << " is loaded at boot";
}

// The NFS service's enabled setting is kept on the disk; an enabled service starts at boot
// when /etc/exports exists, whether or not it ran before.
TEST_F(SimHostTest, EnabledNfsServiceStartsAtBoot) {
  struct Case {
    const char* what;
    const char* before;
    const char* statusAfter;
  };
  const Case cases[] = {
      {"enabled and running", "echo /Library/Logs > /etc/exports && nfsd enable && nfsd start",
       "nfsd service is enabled\nnfsd is running"},
      {"enabled, never started", "echo /Library/Logs > /etc/exports && nfsd enable",
       "nfsd service is enabled\nnfsd is running"},
      {"enabled without exports", "nfsd enable", "nfsd service is enabled\nnfsd is not running\n"},
      {"disabled after it ran", "echo /Library/Logs > /etc/exports && nfsd enable && nfsd start && nfsd disable",
       "nfsd service is disabled\nnfsd is not running\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(sh(std::string("nfsd disable && rm -f /etc/exports && ") + c.before).status, 0);
    CrashAndBoot();
    if (HasFatalFailure()) return;
    auto st = sh("nfsd status");
    EXPECT_TRUE(st.out.starts_with(c.statusAfter)) << st.out;
    EXPECT_EQ(st.status, std::string(c.statusAfter).ends_with("running") ? 0 : 1);
  }
  // The server started at boot serves the exports file.
  EXPECT_EQ(sh("mkdir -p /var/tmp/m && mount_nfs -o vers=3,tcp 127.0.0.1:/Library/Logs /var/tmp/m").status, 1)
      << "the last case left the service disabled";
  ASSERT_EQ(sh("echo /Library/Logs > /etc/exports && nfsd enable").status, 0);
  CrashAndBoot();
  if (HasFatalFailure()) return;
  auto m =
      sh("mkdir -p /var/tmp/m && mount_nfs -o vers=3,tcp 127.0.0.1:/Library/Logs /var/tmp/m && mountpoint /var/tmp/m");
  EXPECT_EQ(m.status, 0) << m.err;
}

TEST_F(SimHostTest, OneHostAtATimeBootsFromADisk) {
  SimSandbox second;
  std::string err;
  EXPECT_FALSE(second.Boot(state_, {}, &err));
  // The first host is unharmed.
  EXPECT_EQ(sh("launchctl list | head -1").out, "PID\tStatus\tLabel\n");
  auto notInit = RunCaptured({SimSandbox::RunnerPath(), "crash", std::to_string(::getpid())});
  EXPECT_EQ(notInit.status, 125) << "only a sandbox's init is crashed";
}

// While pause-TOOL is on, a call of TOOL waits before it acts until it is released; the other
// tool is not held.
TEST_F(SimHostTest, PausedToolWaitsUntilReleased) {
  struct Case {
    const char* tool;
    const char* call;
    const char* effect;  // a file the call creates once it acts
    const char* other;   // a call of the other tool, which goes through
  };
  const Case cases[] = {
      {"launchctl", "launchctl bootstrap system /Library/LaunchDaemons/p.plist", "/var/tmp/p.ran",
       "ditto /etc/hosts /var/tmp/other"},
      {"ditto", "ditto /etc/hosts /var/tmp/copy", "/var/tmp/copy", "launchctl list"},
  };
  ASSERT_EQ(sh(JobPlist("p", "touch /var/tmp/p.ran", "<key>RunAtLoad</key><true/>")).status, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    const std::string tool = c.tool;
    ASSERT_EQ(sh("qm-sim-switch pause-" + tool + " on").status, 0);
    ASSERT_EQ(sh(std::string("(") + c.call + "; echo $? > /var/tmp/" + tool + ".status) < /dev/null > /dev/null 2>&1 &")
                  .status,
              0);
    pid_t held = box.WaitHeld(tool);
    ASSERT_GT(held, 0);
    auto list = sh("qm-sim-pause list " + tool);
    EXPECT_EQ(list.out, std::to_string(held) + std::string(c.call).substr(tool.size()) + "\n");
    EXPECT_EQ(sh(std::string(c.other)).status, 0) << "the other tool is not held";
    EXPECT_EQ(sh(std::string("sleep 0.3; test -e ") + c.effect + " || test -e /var/tmp/" + tool + ".status").status, 1)
        << "the held call acted";
    EXPECT_TRUE(box.Release(tool, held));
    EXPECT_TRUE(eventually(std::string("test -e ") + c.effect));
    EXPECT_TRUE(eventually("[ \"$(cat /var/tmp/" + tool + ".status 2>/dev/null)\" = 0 ]"));
    EXPECT_FALSE(box.Release(tool, held)) << "released twice";
    EXPECT_EQ(sh("qm-sim-switch pause-" + tool + " off").status, 0);
  }
}

// A test stops the host at a held step: a call killed while held never acts, and turning the
// switch off lets every other held call go on.
TEST_F(SimHostTest, KilledHeldCallNeverActsAndSwitchOffReleasesTheRest) {
  ASSERT_EQ(sh("qm-sim-switch pause-ditto on").status, 0);
  ASSERT_EQ(sh("ditto /etc/hosts /var/tmp/killed < /dev/null > /dev/null 2>&1 &").status, 0);
  pid_t first = box.WaitHeld("ditto");
  ASSERT_GT(first, 0);
  ASSERT_EQ(sh("kill -KILL " + std::to_string(first)).status, 0);
  EXPECT_TRUE(eventually("[ -z \"$(qm-sim-pause list ditto)\" ]"));
  for (auto* dst : {"/var/tmp/a", "/var/tmp/b"})
    ASSERT_EQ(sh(std::string("ditto /etc/hosts ") + dst + " < /dev/null > /dev/null 2>&1 &").status, 0);
  EXPECT_TRUE(eventually("[ $(qm-sim-pause list ditto | wc -l) -eq 2 ]"));
  ASSERT_EQ(sh("qm-sim-switch pause-ditto off").status, 0);
  EXPECT_TRUE(eventually("test -e /var/tmp/a && test -e /var/tmp/b"));
  EXPECT_EQ(sh("test -e /var/tmp/killed").status, 1);
  // A crash while a call is held: the next boot has no switch on and nothing held.
  ASSERT_EQ(sh("qm-sim-switch pause-launchctl on && (launchctl list < /dev/null > /dev/null 2>&1 &)").status, 0);
  ASSERT_GT(box.WaitHeld("launchctl"), 0);
  CrashAndBoot();
  if (HasFatalFailure()) return;
  EXPECT_EQ(sh("qm-sim-switch pause-launchctl status; qm-sim-pause list launchctl").out, "off\n");
  EXPECT_EQ(sh("launchctl list | head -1").out, "PID\tStatus\tLabel\n");
}

}  // namespace
}  // namespace quillmere::testsupport
