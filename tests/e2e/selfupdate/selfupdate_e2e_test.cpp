// The helper's self-update in the simulated Mac, end to end: an installer enrolls the update
// trust; the desktop app, as the update manager (uid 501), hands the helper a signed release over
// the socket; launchd runs the recovery worker from the protected store; the candidate proves
// itself and the transaction commits, or it rolls back. Then the same with the worker killed, and
// the whole host crashed, at every step the host lets us stop at (held launchctl and ditto calls),
// and with the host crashed at random moments.
//
// Every case boots its own copy of one enrolled disk, made once per run of this program.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/update_host.hpp"

namespace quillmere::testsupport {
namespace {

using nlohmann::json;
using namespace updatehost;

const std::string kMaintenance = "系统辅助组件正在更新";
const std::string kInvalidApply = R"({"entries":"not a list"})";

// The held calls of one update, in the order they come.
struct Call {
  std::string tool;
  std::string args;  // a part of its arguments that tells it apart
};
const Call kArmPrint{"launchctl", "print system/" + kRecoveryLabel};
const Call kArmBootstrap{"launchctl", "bootstrap system " + kRecoveryPlist};
const Call kStopHelper{"launchctl", "bootout system/" + kHelperLabel};
const Call kCopyCandidate{"ditto", ".candidate-"};
const Call kStartHelper{"launchctl", "bootstrap system /Library/LaunchDaemons/" + kHelperLabel + ".plist"};
const Call kDisarm{"launchctl", "bootout system/" + kRecoveryLabel};

// The prepare's own calls (the daemon arms the job), then the worker's first run, forward.
const std::vector<Call> kForward = {kArmPrint, kArmBootstrap, kArmPrint, kStopHelper, kStartHelper, kDisarm};

std::string tail(const std::string& text, size_t n = 3000) {
  return text.size() <= n ? text : text.substr(text.size() - n);
}

// The phase of the journal in the host's state file; "" without a transaction.
std::string phaseOnDisk(const UpdateHost& host) {
  json state = json::parse(host.Sh("cat " + ShellQuote(kStore + "/state.json")).out, nullptr, false);
  return state.is_object() && state.contains("transaction") ? state["transaction"].value("phase", "") : "";
}

// The enrolled disk every case boots a copy of: made at first use, removed when the program ends.
struct GoldenDisk {
  std::string dir, error;
  GoldenDisk() {
    dir = UpdateHost::NewDiskDir();
    if (dir.empty()) {
      error = "no disk directory";
    } else if (!UpdateHost::MakeEnrolledDisk(dir, &error) && error.empty()) {
      error = "the installer failed";
    }
  }
  ~GoldenDisk() {
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
};
const GoldenDisk& golden() {
  static GoldenDisk disk;
  return disk;
}

class SelfUpdateE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    auto why = SimSandbox::UnavailableReason();
    if (!why.empty()) GTEST_SKIP() << why;
    ASSERT_EQ(golden().error, "") << "the enrolled disk could not be made";
    std::string err;
    ASSERT_TRUE(host.BootCopyOf(golden().dir, &err)) << err;
  }
  void TearDown() override {
    if (pending.valid()) {
      // A case that failed half way may leave the request waiting on a held call.
      host.Sh("qm-sim-switch pause-launchctl off; qm-sim-switch pause-ditto off");
      pending.wait();
    }
    if (HasFailure()) {
      std::cerr << "--- helper log\n"
                << tail(host.Sh("cat " + ShellQuote(kHelperLog)).out) << "--- launchd log\n"
                << tail(host.Sh("cat /var/run/qm-sim/launchd.log").out) << "--- state\n"
                << host.Sh("cat " + ShellQuote(kStore + "/state.json")).out.substr(0, 600) << "\n";
    }
  }

  void Switch(const std::string& name, bool on) {
    ASSERT_EQ(host.Sh("qm-sim-switch " + name + (on ? " on" : " off")).status, 0);
  }

  // Starts helper_update_prepare of `r` by the app on another thread.
  void PrepareAsync(const TestRelease& r) {
    pending = std::async(std::launch::async,
                         [this, r] { return host.Call("helper_update_prepare", UpdateHost::PreparePayload(r)); });
  }

  // Waits for the next held call of `c.tool` and checks that it is `c`; its pid inside the host.
  pid_t Held(const Call& c) {
    auto r = host.Sh("qm-sim-pause wait " + c.tool + " 30");
    EXPECT_EQ(r.status, 0) << "no " << c.tool << " call held; expected " << c.args;
    EXPECT_NE(r.out.find(c.args), std::string::npos) << "held: " << r.out << "expected: " << c.args;
    return static_cast<pid_t>(std::atoi(r.out.c_str()));
  }
  void ReleaseHeld(const std::string& tool, pid_t pid) { EXPECT_TRUE(host.box().Release(tool, pid)); }

  // With the tools of `calls` held, prepares `r` and lets every call of `calls` but the last go on;
  // the last stays held and its pid is returned.
  pid_t PrepareAndHoldAt(const TestRelease& r, const std::vector<Call>& calls) {
    Switch("pause-launchctl", true);
    for (const auto& c : calls)
      if (c.tool == "ditto") Switch("pause-ditto", true);
    PrepareAsync(r);
    pid_t pid = 0;
    for (size_t i = 0; i < calls.size(); ++i) {
      pid = Held(calls[i]);
      if (pid == 0) return 0;
      if (i + 1 < calls.size()) ReleaseHeld(calls[i].tool, pid);
    }
    return pid;
  }

  // SIGKILL for the worker that made the held call, and for the call; the switches go off.
  void KillWorker(pid_t heldCall) {
    pid_t worker = host.ParentOf(heldCall);
    ASSERT_GT(worker, 1);
    EXPECT_EQ(host.Sh("readlink /proc/" + std::to_string(worker) + "/exe").out, kRecoveryExecutable + "\n")
        << "the worker runs from the recovery copy";
    ASSERT_EQ(host.Sh("kill -9 " + std::to_string(worker) + " " + std::to_string(heldCall)).status, 0);
    Switch("pause-launchctl", false);
    Switch("pause-ditto", false);
  }

  // Waits until launchd has seen the killed worker exit (the job then waits out its throttle).
  void WaitThrottled() {
    std::string print;
    for (int i = 0; i < 100; ++i) {
      if (host.Loaded(kRecoveryLabel, &print) && print.find("state = running") == std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(print.find("state = running"), std::string::npos) << print;
  }
  // Starts the recovery job again at once instead of after its throttle.
  void KickstartRecovery() {
    WaitThrottled();
    auto r = host.Sh("launchctl kickstart system/" + kRecoveryLabel);
    ASSERT_EQ(r.status, 0) << r.err;
  }

  // The end of every run: a finished transaction in `phase` with `release` current and serving,
  // the recovery job gone, a store that verifies and at most three worker runs.
  void ExpectSettled(const std::string& phase, const TestRelease& current) {
    EXPECT_EQ(host.WaitTerminal(60), phase);
    std::string err;
    json check = host.StoreCheck(&err);
    ASSERT_TRUE(check.is_object()) << err;
    EXPECT_EQ(check["phase"], phase);
    EXPECT_EQ(check["current"], current.version);
    EXPECT_GE(check["attempts"].get<int>(), 1);
    EXPECT_LE(check["attempts"].get<int>(), 3);
    json version = host.Call("version");
    EXPECT_EQ(version.value("status", ""), "ok") << version;
    const json payload = version.value("payload", json::object());
    EXPECT_EQ(payload.value("app_version", ""), current.version);
    EXPECT_EQ(payload.value("helper_image_id", ""), host.CDHash(current.dir + "/quillmere"));
    // launchd may still be ending the worker that disarmed its own job.
    for (int i = 0; i < 50 && host.Loaded(kRecoveryLabel); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(host.Loaded(kRecoveryLabel)) << "the recovery job is gone";
    EXPECT_NE(host.Sh("[ -e " + ShellQuote(kRecoveryPlist) + " ]").status, 0);
    json apply = host.Call("nfs_apply", kInvalidApply);
    EXPECT_NE(apply.value("error", ""), kMaintenance) << "changes are admitted again";
  }

  json Check() {
    std::string err;
    json c = host.StoreCheck(&err);
    EXPECT_TRUE(c.is_object()) << err;
    return c;
  }

  UpdateHost host;
  std::future<json> pending;
  const TestRelease a_ = testsupport::Release("a"), b_ = testsupport::Release("b"),
                    failing_ = testsupport::Release("failing");
};

std::string storeSnapshot(const UpdateHost& host) {
  return host
      .Sh("cd " + ShellQuote(kStore) +
          " && find . -printf '%p %y %m %u:%g %s %T@\\n' | sort && find . -type f -exec sha256sum {} + | sort")
      .out;
}

TEST_F(SelfUpdateE2E, TheInstallerEnrollsOnceAndASecondRunChangesNothing) {
  json check = Check();
  EXPECT_EQ(check, (json{{"phase", ""}, {"attempts", 0}, {"failure", ""}, {"current", a_.version}, {"sequence", 1}}));
  json policy = json::parse(host.Sh("cat " + ShellQuote(kStore + "/policy.json")).out, nullptr, false);
  const std::string key = host.Sh("cat " + ShellQuote(QM_BINARY_DIR "/test-releases/release.pub")).out;
  EXPECT_EQ(policy, (json{{"PublicKey", key.substr(0, key.find('\n'))},
                          {"Product", "quillmere"},
                          {"Platform", "darwin"},
                          {"Architecture", "arm64"},
                          {"ABI", 1},
                          {"Capabilities", {"nfs_config_v1", "nfs_access_probe_v1", "background_update_v1"}},
                          {"Users", {"501"}}}));
  json state = json::parse(host.Sh("cat " + ShellQuote(kStore + "/state.json")).out, nullptr, false);
  json recovery = json::parse(host.Sh("cat " + ShellQuote(kStore + "/recovery.json")).out, nullptr, false);
  EXPECT_EQ(recovery, state["current"]) << "the recovery copy is of the first version";
  EXPECT_FALSE(state.contains("transaction"));
  EXPECT_FALSE(host.Loaded(kRecoveryLabel)) << "enrollment arms nothing";
  EXPECT_EQ(host.Call("version").value("payload", json::object()).value("app_version", ""), a_.version);

  const std::string before = storeSnapshot(host);
  auto r = host.Sh(ShellQuote(kStable) + " --quillmere-helper-enroll-update --user 501 --authorization " +
                   ShellQuote(a_.EnvelopeInHost()) + " --artifact " + ShellQuote(a_.ArchiveInHost()));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out + r.err, "helper update trust enrollment failed: firewall policy migration trust target mismatch\n");
  EXPECT_EQ(storeSnapshot(host), before);
}

// The update manager prepares release B and follows it through every phase; the host holds each
// launchctl call of the update so that the phase can be read while it is waiting.
TEST_F(SelfUpdateE2E, AnUpdateCommitsThroughEveryPhase) {
  // Who may ask: the app's other programs may not follow the update, the update manager may not
  // answer for a candidate, and a file the app does not own outright is not taken.
  EXPECT_EQ(
      host.Call("helper_update_status", "", kOtherProgram),
      (json{{"id", 1}, {"op", "helper_update_status"}, {"status", "denied"}, {"error", "helper update role denied"}}));
  EXPECT_EQ(
      host.Call("helper_update_health", R"({"nonce":"x"})"),
      (json{{"id", 1}, {"op", "helper_update_health"}, {"status", "denied"}, {"error", "helper update role denied"}}));
  // The archive is opened without following a last symbolic link and must be the app's own file
  // with a single link.
  ASSERT_EQ(host.Sh("cd /Users/quill/releases && ln -s b.zip link.zip && ln b.zip second.zip && chown -h 501:20 "
                    "link.zip")
                .status,
            0);
  struct Source {
    std::string path, error;
  } sources[] = {
      {"/Users/quill/releases/link.zip", "open /Users/quill/releases/link.zip: Too many levels of symbolic links"},
      {"/Users/quill/releases/second.zip", "helper artifact source is not peer-owned regular file"},
  };
  for (const auto& src : sources) {
    json refused = host.Call("helper_update_prepare", UpdateHost::PreparePayload(b_, src.path));
    EXPECT_EQ(refused.value("error", ""), src.error) << refused;
  }
  ASSERT_EQ(host.Sh("rm /Users/quill/releases/link.zip /Users/quill/releases/second.zip").status, 0);
  EXPECT_EQ(host.Status(), json::object()) << "no transaction";

  std::vector<std::string> phases;
  auto phaseNow = [&] {
    json s = host.Status();
    phases.push_back(s.is_object() ? s.value("phase", "") : "(not serving)");
  };
  Switch("pause-launchctl", true);
  PrepareAsync(b_);
  pid_t pid = Held(kArmPrint);
  phaseNow();  // saved before the job is armed
  ReleaseHeld("launchctl", pid);
  ReleaseHeld("launchctl", Held(kArmBootstrap));
  json prepared = pending.get();
  ASSERT_EQ(prepared.value("status", ""), "ok") << prepared;
  EXPECT_EQ(prepared["payload"].value("phase", ""), "staged");
  const std::string transaction = prepared["payload"].value("transaction", "");
  EXPECT_EQ(transaction.size(), 48u);

  pid = Held(kArmPrint);  // the worker re-arms its own job
  EXPECT_EQ(host.Sh("readlink /proc/" + std::to_string(host.ParentOf(pid)) + "/exe").out, kRecoveryExecutable + "\n")
      << "launchd runs the worker from the recovery copy";
  phaseNow();
  json apply = host.Call("nfs_apply", kInvalidApply);
  EXPECT_EQ(apply.value("error", ""), kMaintenance) << apply;
  ReleaseHeld("launchctl", pid);

  pid = Held(kStopHelper);
  phaseNow();
  ReleaseHeld("launchctl", pid);
  pid = Held(kStartHelper);
  phaseNow();  // nobody serves between the stop and the start
  EXPECT_EQ(host.CDHash(kStable), host.CDHash(b_.dir + "/quillmere")) << "B is at the stable path";
  EXPECT_EQ(phaseOnDisk(host), "verifying");
  ReleaseHeld("launchctl", pid);
  pid = Held(kDisarm);
  phaseNow();  // the candidate answers
  ReleaseHeld("launchctl", pid);
  Switch("pause-launchctl", false);

  EXPECT_EQ(phases, (std::vector<std::string>{"staged", "worker_owned", "stopping", "(not serving)", "committed"}));
  EXPECT_EQ(host.Status(), (json{{"transaction", transaction}, {"phase", "committed"}}));
  ExpectSettled("committed", b_);
  EXPECT_EQ(Check()["attempts"], 1);
}

// A candidate that exits at start never answers; when the budget of 120 seconds is spent the
// worker brings release A back. The one slow case of the suite.
TEST_F(SelfUpdateE2E, ACandidateThatCannotProveItselfIsRolledBack) {
  json prepared = host.Call("helper_update_prepare", UpdateHost::PreparePayload(failing_));
  ASSERT_EQ(prepared.value("status", ""), "ok") << prepared;
  EXPECT_EQ(host.WaitTerminal(200), "rolled_back");
  json status = host.Status();
  EXPECT_EQ(status.value("failure", ""), "candidate health failed");
  ExpectSettled("rolled_back", a_);
  EXPECT_EQ(Check()["sequence"], 3) << "the sequence is never lowered";
}

struct KillPoint {
  const char* name;
  std::vector<Call> calls;  // the held call of the last is where the worker dies
  std::string phase;        // the phase saved at that moment
  std::string outcome;
};

void PrintTo(const KillPoint& p, std::ostream* os) {
  *os << p.name;
}

const std::vector<KillPoint>& workerKillPoints() {
  static const std::vector<KillPoint> points = {
      {"re-arming", {kArmPrint, kArmBootstrap, kArmPrint}, "worker_owned", "rolled_back"},
      {"stopping the helper", {kArmPrint, kArmBootstrap, kArmPrint, kStopHelper}, "stopping", "rolled_back"},
      {"copying the candidate",
       {kArmPrint, kArmBootstrap, kArmPrint, kStopHelper, kCopyCandidate},
       "verifying",
       "rolled_back"},
      {"starting the candidate",
       {kArmPrint, kArmBootstrap, kArmPrint, kStopHelper, kStartHelper},
       "verifying",
       "rolled_back"},
      {"disarming", kForward, "committed", "committed"},
  };
  return points;
}

// SIGKILL of the worker at each step: launchd's next run (kickstarted here instead of after its
// throttle) finishes what was committed and rolls back everything else.
class WorkerKilled : public SelfUpdateE2E, public ::testing::WithParamInterface<KillPoint> {};

TEST_P(WorkerKilled, TheNextRunFinishesOrRollsBack) {
  const KillPoint& p = GetParam();
  pid_t held = PrepareAndHoldAt(b_, p.calls);
  ASSERT_GT(held, 0);
  EXPECT_EQ(phaseOnDisk(host), p.phase);
  KillWorker(held);
  if (p.phase == "worker_owned" || p.phase == "stopping") {
    // The old helper still serves: until the next run the open transaction holds every other
    // change back, another release included.
    EXPECT_EQ(host.Call("nfs_apply", kInvalidApply).value("error", ""), kMaintenance);
    EXPECT_EQ(host.Call("helper_update_prepare", UpdateHost::PreparePayload(failing_)).value("error", ""),
              "helper update already in progress; request is not an untouched staged intent");
  }
  KickstartRecovery();
  ExpectSettled(p.outcome, p.outcome == "committed" ? b_ : a_);
  json check = Check();
  // A finished journal is only disarmed: its attempt is not counted again.
  EXPECT_EQ(check["attempts"], p.outcome == "committed" ? 1 : 2);
  EXPECT_EQ(check["failure"], p.outcome == "committed" ? "" : "interrupted update recovered");
}

std::string pointName(const ::testing::TestParamInfo<KillPoint>& info) {
  std::string n;
  for (char c : std::string(info.param.name)) n += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return n;
}

INSTANTIATE_TEST_SUITE_P(AtEachStep, WorkerKilled, ::testing::ValuesIn(workerKillPoints()), pointName);

// A power cut at each step, then a boot from the same disk: launchd loads the armed recovery job
// at boot, and its run finishes or rolls back. Crashed while the daemon is still arming the job,
// the worker's first run is at boot and goes forward.
class HostCrashed : public SelfUpdateE2E, public ::testing::WithParamInterface<KillPoint> {};

TEST_P(HostCrashed, TheBootFinishesOrRollsBack) {
  const KillPoint& p = GetParam();
  pid_t held = PrepareAndHoldAt(b_, p.calls);
  ASSERT_GT(held, 0);
  EXPECT_EQ(phaseOnDisk(host), p.phase);
  std::string err;
  ASSERT_EQ(host.Crash(&err), 137) << err;
  if (pending.valid()) pending.wait();
  ASSERT_TRUE(host.Reboot(&err)) << err;
  ExpectSettled(p.outcome, p.outcome == "committed" ? b_ : a_);
  json check = Check();
  EXPECT_EQ(check["attempts"], p.outcome == "committed" ? 1 : 2);
  EXPECT_EQ(check["failure"], p.outcome == "committed" ? "" : "interrupted update recovered");
}

std::vector<KillPoint> hostCrashPoints() {
  std::vector<KillPoint> points = {{"arming", {kArmPrint}, "staged", "committed"}};
  points.insert(points.end(), workerKillPoints().begin(), workerKillPoints().end());
  return points;
}

INSTANTIATE_TEST_SUITE_P(AtEachStep, HostCrashed, ::testing::ValuesIn(hostCrashPoints()), pointName);

// Runs that die while rolling back: the third run finishes the rollback, and a journal whose three
// runs all died is given up: the fourth run says so and succeeds, so launchd stops restarting it,
// and the helper stays in maintenance for an operator.
TEST_F(SelfUpdateE2E, RunsThatDieWhileRollingBackAndTheFourthRun) {
  pid_t held = PrepareAndHoldAt(b_, {kArmPrint, kArmBootstrap, kArmPrint, kStopHelper});
  ASSERT_GT(held, 0);
  KillWorker(held);
  // Runs two and three die at the rollback's first step.
  for (int run = 2; run <= 3; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    WaitThrottled();
    Switch("pause-launchctl", true);
    ASSERT_EQ(host.Sh("launchctl kickstart system/" + kRecoveryLabel + " >/dev/null 2>&1 &").status, 0);
    ReleaseHeld("launchctl", Held({"launchctl", "kickstart system/" + kRecoveryLabel}));
    held = Held(kStopHelper);
    ASSERT_GT(held, 0);
    EXPECT_EQ(phaseOnDisk(host), "rolling_back");
    KillWorker(held);
  }
  const std::string before = host.Sh("cat " + ShellQuote(kStore + "/state.json")).out;
  json status = host.Status();
  EXPECT_EQ(status.value("phase", ""), "rolling_back");
  EXPECT_EQ(status.value("failure", ""), "interrupted update recovered");
  EXPECT_EQ(Check()["attempts"], 3);

  // The fourth run, by launchd and by hand from the recovery copy.
  KickstartRecovery();
  std::string print;
  for (int i = 0; i < 100; ++i) {
    host.Loaded(kRecoveryLabel, &print);
    if (print.find("last exit code = 0") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_NE(print.find("last exit code = 0"), std::string::npos) << print;
  EXPECT_EQ(print.find("spawn scheduled"), std::string::npos) << "launchd does not start it again: " << print;
  auto r = host.box().Run({kRecoveryExecutable, "--quillmere-helper-recovery"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out + r.err, "helper recovery incomplete; protected journal retained\n");
  EXPECT_EQ(host.Sh("cat " + ShellQuote(kStore + "/state.json")).out, before) << "nothing is saved any more";
  EXPECT_EQ(host.Call("nfs_apply", kInvalidApply).value("error", ""), kMaintenance);
  EXPECT_EQ(host.Call("version").value("payload", json::object()).value("app_version", ""), a_.version)
      << "the old helper was never stopped";
}

// A power cut while rolling back: the run at boot rolls back again, the third and last run.
TEST_F(SelfUpdateE2E, AHostCrashWhileRollingBack) {
  pid_t held = PrepareAndHoldAt(b_, {kArmPrint, kArmBootstrap, kArmPrint, kStopHelper});
  ASSERT_GT(held, 0);
  KillWorker(held);
  WaitThrottled();
  Switch("pause-launchctl", true);
  ASSERT_EQ(host.Sh("launchctl kickstart system/" + kRecoveryLabel + " >/dev/null 2>&1 &").status, 0);
  ReleaseHeld("launchctl", Held({"launchctl", "kickstart system/" + kRecoveryLabel}));
  ASSERT_GT(Held(kStopHelper), 0);
  EXPECT_EQ(phaseOnDisk(host), "rolling_back");
  std::string err;
  ASSERT_EQ(host.Crash(&err), 137) << err;
  ASSERT_TRUE(host.Reboot(&err)) << err;
  ExpectSettled("rolled_back", a_);
  json check = Check();
  EXPECT_EQ(check["attempts"], 3);
  EXPECT_EQ(check["failure"], "interrupted update recovered");
}

int envNumber(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

// Power cuts at random moments of an update, each followed by a boot from the same disk. The
// app repeats its request when the cut came before the transaction was armed, as it would on
// finding no transaction or an unarmed one. QM_CRASH_CAMPAIGN_ITERATIONS sets the number of
// updates (scripts/crash-campaign runs a hundred), QM_CRASH_CAMPAIGN_SEED repeats a campaign.
TEST_F(SelfUpdateE2E, HostCrashesAtRandomMoments) {
  const int iterations = envNumber("QM_CRASH_CAMPAIGN_ITERATIONS", 3);
  const unsigned seed = static_cast<unsigned>(envNumber("QM_CRASH_CAMPAIGN_SEED", std::random_device{}()));
  std::mt19937 random(seed);
  // The moments lie between the request and the commit of an undisturbed update of this host.
  const auto start = std::chrono::steady_clock::now();
  json prepared = host.Call("helper_update_prepare", UpdateHost::PreparePayload(b_));
  ASSERT_EQ(prepared.value("status", ""), "ok") << prepared;
  while (phaseOnDisk(host) != "committed" && std::chrono::steady_clock::now() - start < std::chrono::seconds(60)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(phaseOnDisk(host), "committed");
  const int span = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  std::cout << "an undisturbed update commits after " << span << " ms\n";
  std::uniform_int_distribution<int> moment(0, span);
  int committed = 0, rolledBack = 0;
  std::map<std::string, int> cuts;
  for (int i = 0; i < iterations; ++i) {
    const int ms = moment(random);
    SCOPED_TRACE("seed " + std::to_string(seed) + ", update " + std::to_string(i + 1) + ", crash after " +
                 std::to_string(ms) + " ms");
    std::string err;
    ASSERT_TRUE(host.BootCopyOf(golden().dir, &err)) << err;
    PrepareAsync(b_);
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    ASSERT_EQ(host.Crash(&err), 137) << err;
    pending.wait();
    // Where the cut came, read from the disk while the host is down.
    std::ifstream in(host.disk() + "/upper" + kStore + "/state.json");
    json state = json::parse(in, nullptr, false);
    const std::string cutAt = state.is_object() && state.contains("transaction")
                                  ? state["transaction"].value("phase", "?")
                                  : "before the transaction";
    ++cuts[cutAt];
    ASSERT_TRUE(host.Reboot(&err)) << err;

    std::string phase;
    for (int tries = 0; tries < 2; ++tries) {
      phase = host.WaitTerminal(tries == 0 ? 10 : 60);
      if (phase == "committed" || phase == "rolled_back") break;
      // Nothing to undo, or a staged intent that was never armed: the identical request again.
      json again = host.Call("helper_update_prepare", UpdateHost::PreparePayload(b_));
      ASSERT_EQ(again.value("status", ""), "ok") << "after phase \"" << phase << "\": " << again;
    }
    ASSERT_TRUE(phase == "committed" || phase == "rolled_back") << phase;
    (phase == "committed" ? committed : rolledBack)++;
    ExpectSettled(phase, phase == "committed" ? b_ : a_);
    if (HasFailure()) break;
  }
  std::cout << "crash campaign (seed " << seed << "): " << committed << " committed, " << rolledBack
            << " rolled back; cut at:";
  for (const auto& [phase, n] : cuts) std::cout << " " << phase << " " << n;
  std::cout << "\n";
}

}  // namespace
}  // namespace quillmere::testsupport
