// Installed trust in the simulated macOS host: the installer records the desktop app's code
// identities with --quillmere-helper-install-roles, and from then on the helper admits callers by
// the role store instead of the console-user rule.
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "support/sim_sandbox.hpp"

namespace {

using nlohmann::json;
using quillmere::testsupport::SimResult;
using quillmere::testsupport::SimRunOptions;
using quillmere::testsupport::SimSandbox;

const std::string kStable =
    "/Library/PrivilegedHelperTools/com.quillmere.privilegedhelper.app/Contents/MacOS/quillmere";
const std::string kWork = "/Library/PrivilegedHelperTools/com.quillmere.install-work/clients.app";
const std::string kAppBundle = "/Applications/Quillmere.app";
const std::string kApp = kAppBundle + "/Contents/MacOS/quillmere";
const std::string kAppDaemon = kAppBundle + "/Contents/MacOS/quillmered";
const std::string kStoreDir = "/Library/Application Support/Quillmere/HelperUpdate";
const std::string kRoles = kStoreDir + "/roles.json";
const std::string kLog = "/Library/Logs/Quillmere/privhelper.log";
const std::string kFlag = "--quillmere-helper-install-roles";

const std::string kHelperBin = QM_BINARY_DIR "/cmd/quillmere-helper/quillmere-helper";
const std::string kClientBin = QM_BINARY_DIR "/tools/qm-client/qm-client";
const std::string kMulticallBin = QM_BINARY_DIR "/tests/qm-e2e-multicall";
const std::string kInstaller = QM_SOURCE_DIR "/sim/install-helper.sh";

const std::vector<std::string> kDaemonCaps = {"nfs_config_v1", "nfs_access_probe_v1", "wsl_install_v1",
                                              "client_trust_update_v1", "guest_runtime_firewall_v1"};
const std::vector<std::string> kManagerCaps = {"background_update_v1", "client_trust_update_v1"};

std::string q(const std::string& s) {
  return "'" + s + "'";
}

json role(const std::string& name, const std::string& user, const std::string& image) {
  return {{"role", name},
          {"user", user},
          {"image_id", image},
          {"capabilities", name == "daemon" ? kDaemonCaps : kManagerCaps}};
}

class InstalledTrustE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    auto why = SimSandbox::UnavailableReason();
    if (!why.empty()) GTEST_SKIP() << why;
    for (const auto& bin : {kHelperBin, kClientBin, kMulticallBin}) {
      ASSERT_EQ(::access(bin.c_str(), X_OK), 0) << bin << " is not built";
    }
    std::string err;
    ASSERT_TRUE(box.Start({}, &err)) << err;
    auto r = box.Run({"/bin/sh", kInstaller, kHelperBin});
    ASSERT_EQ(r.status, 0) << r.out << r.err << cat(kLog);
  }
  void TearDown() override { box.Stop(); }

  SimResult sh(const std::string& script, const SimRunOptions& o = {}) { return box.Sh(script, o); }
  std::string cat(const std::string& path) { return box.Run({"/bin/cat", path}).out; }

  std::string cdhash(const std::string& file) {
    auto r = box.Run({"/usr/bin/codesign", "--display", "--verbose=4", file});
    std::smatch m;
    if (r.status != 0 || !std::regex_search(r.err, m, std::regex(R"(\nCDHash=([0-9a-f]{40})\n)"))) return "";
    return m[1];
  }

  // The installer's work bundle: the app executable (the protocol client, a code identity of its
  // own) and, unless left out, the background daemon (another program, another identity).
  void stageWorkBundle(bool withDaemon = true) {
    std::string script = "set -e; rm -rf " + q(kWork) + "; mkdir -p " + q(kWork + "/Contents/MacOS") + "; cp " +
                         q(kClientBin) + " " + q(kWork + "/Contents/MacOS/quillmere");
    if (withDaemon) script += "; cp " + q(kMulticallBin) + " " + q(kWork + "/Contents/MacOS/quillmered");
    script += "; chmod -R 0755 " + q(kWork);
    auto r = sh(script);
    ASSERT_EQ(r.status, 0) << r.err;
  }

  SimResult installRoles(const std::vector<std::string>& extra, const std::string& program = kStable) {
    std::vector<std::string> argv = {program, kFlag};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return box.Run(argv);
  }

  json roles() { return json::parse(cat(kRoles), nullptr, false); }

  SimSandbox box;
};

TEST_F(InstalledTrustE2E, InstallerRecordsTheAppsCodeIdentitiesInAPrivateRootOwnedStore) {
  stageWorkBundle();
  const std::string app = cdhash(kWork + "/Contents/MacOS/quillmere");
  const std::string daemon = cdhash(kWork + "/Contents/MacOS/quillmered");
  ASSERT_EQ(app.size(), 40u);
  ASSERT_EQ(daemon.size(), 40u);
  ASSERT_NE(app, daemon);

  auto r = installRoles({"--user", "501", "--client-bundle", kWork});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out + r.err, "") << "the command reports through its status alone";
  EXPECT_EQ(sh("stat -c '%u:%g %a %h %F' " + q(kRoles) + " " + q(kStoreDir)).out,
            "0:0 600 1 regular file\n0:0 700 2 directory\n");
  EXPECT_EQ(sh("ls -A " + q(kStoreDir)).out, "roles.json\nupdate.lock\n") << "no temporary file is left";
  const json first = {
      {"schema", 1},
      {"current", {role("daemon", "501", app), role("update-manager", "501", app), role("daemon", "501", daemon)}}};
  EXPECT_EQ(roles(), first);
  const std::string bytes = cat(kRoles);

  // The same command again changes nothing.
  EXPECT_EQ(installRoles({"--user", "501", "--client-bundle", kWork}).status, 0);
  EXPECT_EQ(cat(kRoles), bytes);

  // The short form measures the running helper itself; with no daemon beside it, two roles.
  const std::string helper = cdhash(kStable);
  EXPECT_EQ(installRoles({"--user", "502"}).status, 0);
  json second = {{"schema", 1},
                 {"current",
                  {role("daemon", "502", helper), role("update-manager", "502", helper), role("daemon", "501", app),
                   role("update-manager", "501", app), role("daemon", "501", daemon)}}};
  EXPECT_EQ(roles(), second);

  // A new app for 501 without its daemon: two roles, the former three kept as previous.
  stageWorkBundle(false);
  ASSERT_EQ(sh("echo changed >> " + q(kWork + "/Contents/MacOS/quillmere")).status, 0);
  const std::string app2 = cdhash(kWork + "/Contents/MacOS/quillmere");
  EXPECT_EQ(installRoles({"--user", "501", "--client-bundle", kWork}).status, 0);
  EXPECT_EQ(roles(), (json{{"schema", 1},
                           {"current",
                            {role("daemon", "501", app2), role("update-manager", "501", app2),
                             role("daemon", "502", helper), role("update-manager", "502", helper)}},
                           {"previous", first["current"]}}));
}

TEST_F(InstalledTrustE2E, InstallRolesRefusals) {
  stageWorkBundle();
  ASSERT_EQ(sh("mkdir -p /usr/local/libexec && cp " + q(kStable) + " /usr/local/libexec/quillmere").status, 0);
  struct Case {
    const char* name;
    std::string arrange;
    std::vector<std::string> args;
    std::string program;
    int status;
    std::string err;
  };
  std::vector<Case> cases = {
      {"five arguments", "", {"--user", "501", "--client-bundle"}, kStable, 2, ""},
      {"no --user", "", {"--uid", "501"}, kStable, 2, ""},
      {"another bundle", "", {"--user", "501", "--client-bundle", kAppBundle}, kStable, 2, ""},
      {"user 0", "", {"--user", "0"}, kStable, 1, ""},
      {"negative user", "", {"--user", "-5"}, kStable, 1, ""},
      {"user a word", "", {"--user", "quill"}, kStable, 1, ""},
      {"a copy outside the helper tools folder", "", {"--user", "501"}, "/usr/local/libexec/quillmere", 1, ""},
      {"group-writable app",
       "chmod g+w " + q(kWork + "/Contents/MacOS/quillmere"),
       {"--user", "501", "--client-bundle", kWork},
       kStable,
       1,
       ""},
      {"hard-linked daemon",
       "ln " + q(kWork + "/Contents/MacOS/quillmered") + " " + q(kWork + "/Contents/second"),
       {"--user", "501", "--client-bundle", kWork},
       kStable,
       1,
       ""},
      {"group-writable store parent",
       "mkdir -p " + q(kStoreDir) + " && chmod g+w '/Library/Application Support'",
       {"--user", "501", "--client-bundle", kWork},
       kStable,
       1,
       "helper install role trust failed\n"},
      {"not run as root", "", {"--user", "501"}, kStable, 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stageWorkBundle();
    if (!c.arrange.empty()) {
      ASSERT_EQ(sh(c.arrange).status, 0);
    }
    SimResult r = std::string(c.name) == "not run as root"
                      ? box.Run({c.program, kFlag, "--user", "501"}, {.user = "501:20"})
                      : installRoles(c.args, c.program);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out + r.err, c.err);
    EXPECT_NE(sh("[ -e " + q(kRoles) + " ]").status, 0) << "nothing is written";
    ASSERT_EQ(sh("chmod g-w '/Library/Application Support' 2>/dev/null; true").status, 0);
  }
}

// Two installers at once, each recording its own users: the store lock keeps every grant.
TEST_F(InstalledTrustE2E, TwoRoleWritersAtOnceLoseNoGrant) {
  const std::string loop = [] {
    std::string s;
    for (const char* group : {"60", "70"}) {
      s += "(for i in 1 2 3 4; do " + q(kStable) + " " + kFlag + " --user " + group + "$i || exit 1; done) & p" +
           group + "=$!; ";
    }
    return s + "wait $p60 && wait $p70";
  }();
  auto r = sh(loop);
  ASSERT_EQ(r.status, 0) << r.err;
  const json stored = roles();
  std::set<std::string> users;
  for (const auto& g : stored["current"]) users.insert(g.value("user", ""));
  EXPECT_EQ(users, (std::set<std::string>{"601", "602", "603", "604", "701", "702", "703", "704"})) << cat(kRoles);
  EXPECT_EQ(stored["current"].size(), 16u);
}

}  // namespace
