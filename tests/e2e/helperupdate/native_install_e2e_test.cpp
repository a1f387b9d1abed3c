// Installing stored app bundles at the helper's stable path in the simulated host, with its
// ditto, plutil and codesign.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/sim_sandbox.hpp"

namespace {

using quillmere::testsupport::SimResult;
using quillmere::testsupport::SimSandbox;

const std::string kDriver = QM_BINARY_DIR "/tests/qm-native-install-driver";
const std::string kStable = "/Library/PrivilegedHelperTools/com.quillmere.privilegedhelper.app";
const std::string kStore = "/Library/Application Support/Quillmere/HelperUpdate";
const std::string kOld = "#!/bin/sh\necho quillmere helper 1.7\n";
const std::string kNew = "#!/bin/sh\necho quillmere helper 1.8\n";

class NativeInstallE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    auto why = SimSandbox::UnavailableReason();
    if (!why.empty()) GTEST_SKIP() << why;
    ASSERT_EQ(::access(kDriver.c_str(), X_OK), 0) << kDriver << " is not built";
    std::string err;
    ASSERT_TRUE(box.Start({}, &err)) << err;
  }
  void TearDown() override { box.Stop(); }

  SimResult driver(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {kDriver};
    argv.insert(argv.end(), args.begin(), args.end());
    return box.Run(argv);
  }
  void ok(const std::vector<std::string>& args) {
    auto r = driver(args);
    ASSERT_EQ(r.status, 0) << args[0] << ": " << r.err;
  }
  std::string sh(const std::string& script) { return box.Sh(script).out; }
  // The helper executable of the bundle at `bundle`, empty when there is none.
  std::string executableAt(const std::string& bundle) {
    auto r = box.Run({"/bin/cat", bundle + "/Contents/MacOS/quillmere"});
    return r.status == 0 ? r.out : "";
  }
  std::string candidates() { return sh("cd /Library/PrivilegedHelperTools && ls -d *.candidate-* 2>/dev/null"); }
  std::string displaced() { return sh("cd '" + kStore + "' && ls -d displaced-* 2>/dev/null"); }
  bool signatureHolds(const std::string& bundle) {
    return box.Run({"/usr/bin/codesign", "--verify", "--deep", "--strict", bundle}).status == 0;
  }

  SimSandbox box;
};

TEST_F(NativeInstallE2E, FirstInstallationThenTheSwitchMovesTheOldBundleAside) {
  ok({"setup", "good"});
  ok({"layout"});

  // First installation: nothing at the stable path, nothing moved aside.
  auto r = driver({"install-active"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kStable + "/Contents/MacOS/quillmere\n");
  EXPECT_EQ(executableAt(kStable), kOld);
  EXPECT_EQ(displaced(), "");
  EXPECT_TRUE(signatureHolds(kStable));

  ok({"activate-candidate"});
  ASSERT_EQ(driver({"install-active"}).status, 0);
  EXPECT_EQ(executableAt(kStable), kNew);
  EXPECT_TRUE(signatureHolds(kStable));
  EXPECT_EQ(candidates(), "");
  // The old bundle, complete, in the store under the transaction's tag.
  std::string moved = displaced();
  ASSERT_EQ(moved.rfind("displaced-", 0), 0u) << moved;
  ASSERT_EQ(std::count(moved.begin(), moved.end(), '\n'), 1) << moved;
  moved.pop_back();
  EXPECT_TRUE(signatureHolds(kStore + "/" + moved));
  EXPECT_EQ(executableAt(kStore + "/" + moved), kOld);

  // Permissions normalised: directories 0755, execute bits kept, read for everyone.
  EXPECT_EQ(sh("cd " + kStable +
               " && stat -c '%a %n' . Contents Contents/MacOS Contents/MacOS/quillmere "
               "Contents/Info.plist Contents/Resources/tool Contents/Resources/data"),
            "755 .\n755 Contents\n755 Contents/MacOS\n755 Contents/MacOS/quillmere\n644 Contents/Info.plist\n"
            "744 Contents/Resources/tool\n644 Contents/Resources/data\n");
  EXPECT_EQ(sh("readlink " + kStable + "/Contents/Resources/plist"), "../Info.plist\n");

  // A second installation in the same attempt meets its own moved-aside name and stops; the
  // candidate copy is removed and the stable bundle stays.
  r = driver({"install-active"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "helper displacement is already recorded\n");
  EXPECT_EQ(candidates(), "");
  EXPECT_EQ(executableAt(kStable), kNew);
}

TEST_F(NativeInstallE2E, RefusalsLeaveTheInstalledBundleUntouched) {
  struct Row {
    std::string variant;
    std::vector<std::vector<std::string>> before;  // driver steps after the first installation
    std::string err;
  } rows[] = {
      // Its files verify against the store's index, but not against its code signature.
      {"unsealed", {{"activate-candidate"}}, "exit status 1\n"},
      {"wrong-identifier", {{"activate-candidate"}}, "helper bundle identifier differs from signed authorization\n"},
      {"good", {{"drop-journal"}}, "helper bundle switch requires a recovery journal\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.variant);
    TearDown();
    SetUp();
    ok({"setup", row.variant});
    ok({"install-active"});
    for (const auto& step : row.before) ok(step);
    auto r = driver({"install-active"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, row.err);
    EXPECT_EQ(executableAt(kStable), kOld);
    EXPECT_TRUE(signatureHolds(kStable));
    EXPECT_EQ(candidates(), "");
    EXPECT_EQ(displaced(), "");
  }
}

// The recovery worker with a supervisor that installs the active version at the stable path when
// it starts the helper: a healthy candidate ends committed, a sick one rolled back, and either way
// the moved-aside bundles are cleaned up when the job is disarmed.
TEST_F(NativeInstallE2E, WorkerRunsInstallAndCleanUp) {
  struct Row {
    std::string name;
    bool sick;
    std::string phase;
    std::string executable;
  } rows[] = {
      {"healthy candidate", false, "committed", kNew},
      {"sick candidate", true, "rolled_back", kOld},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TearDown();
    SetUp();
    ok({"setup", "good"});
    ok({"install-active"});
    ok({"arm"});
    if (row.sick) {
      ASSERT_EQ(box.Sh("touch /var/tmp/qm-native/sick-1.8").status, 0);
    }
    auto r = driver({"worker"});
    if (row.sick) {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, "candidate health failed: helper unhealthy\n");
    } else {
      EXPECT_EQ(r.status, 0) << r.err;
    }
    EXPECT_EQ(sh("grep -o '\"phase\":\"[a-z_]*\"' '" + kStore + "/state.json'"), "\"phase\":\"" + row.phase + "\"\n");
    EXPECT_EQ(executableAt(kStable), row.executable);
    EXPECT_TRUE(signatureHolds(kStable));
    EXPECT_EQ(candidates(), "");
    EXPECT_EQ(displaced(), "") << "moved-aside bundles left after the disarm";
    EXPECT_EQ(sh("ls /var/tmp/qm-native/armed 2>/dev/null"), "");
  }
}

// The process dies right after one rename of the switch. The stable path then holds the complete
// old bundle, nothing, or the complete new one; the old bundle is there or moved aside complete in
// the store; and the next worker run ends committed or rolled back with the current release
// installed.
TEST_F(NativeInstallE2E, KillAtEveryRenameOfTheSwitch) {
  struct Row {
    std::string name;
    bool sick;
    std::vector<std::string> kill;  // the worker's kill option and its arguments
    std::string atStable;           // "old", "new" or "" (nothing)
  } rows[] = {
      {"forward: old bundle moved aside", false, {"--kill-after-rename-from", kStable, "1"}, ""},
      {"forward: candidate switched in", false, {"--kill-after-rename-to", kStable, "1"}, "new"},
      {"rollback: candidate moved aside", true, {"--kill-after-rename-from", kStable, "2"}, ""},
      {"rollback: old bundle switched back in", true, {"--kill-after-rename-to", kStable, "2"}, "old"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TearDown();
    SetUp();
    ok({"setup", "good"});
    ok({"install-active"});
    ok({"arm"});
    if (row.sick) {
      ASSERT_EQ(box.Sh("touch /var/tmp/qm-native/sick-1.8").status, 0);
    }
    std::vector<std::string> args = {"worker"};
    args.insert(args.end(), row.kill.begin(), row.kill.end());
    auto r = driver(args);
    ASSERT_EQ(r.status, 128 + SIGKILL) << "kill point not reached: " << r.err;

    if (row.atStable.empty()) {
      EXPECT_EQ(sh("ls -d " + kStable + " 2>/dev/null"), "");
    } else {
      EXPECT_EQ(executableAt(kStable), row.atStable == "old" ? kOld : kNew);
      EXPECT_TRUE(signatureHolds(kStable));
    }
    if (row.atStable != "old") {
      // The old bundle is complete in the store, under one of the moved-aside names.
      bool found = false;
      std::string names = displaced();
      for (size_t at = 0, nl; (nl = names.find('\n', at)) != std::string::npos; at = nl + 1) {
        std::string d = kStore + "/" + names.substr(at, nl - at);
        if (executableAt(d) == kOld && signatureHolds(d)) found = true;
      }
      EXPECT_TRUE(found) << "old bundle neither installed nor moved aside: " << names;
    }

    r = driver({"worker"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(sh("grep -o '\"phase\":\"[a-z_]*\"' '" + kStore + "/state.json'"), "\"phase\":\"rolled_back\"\n");
    EXPECT_EQ(executableAt(kStable), kOld);
    EXPECT_TRUE(signatureHolds(kStable));
    EXPECT_EQ(displaced(), "");
    EXPECT_EQ(sh("ls /var/tmp/qm-native/armed 2>/dev/null"), "");
  }
}

}  // namespace
