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
const std::string kOtherProgram = "/Users/quill/bin/qm-client";
const std::string kDeniedMutation = "调用方应用身份与系统辅助组件不匹配，请重新安装系统辅助组件";
const std::string kDeniedGreeting = "{\"op\":\"hello\",\"status\":\"denied\",\"error\":\"调用方凭据校验失败\"}\n";
// A payload that no apply request accepts: an admitted caller gets "bad_request" (or "unsupported"
// from a helper that does not serve the operation), never the admission refusal.
const std::string kInvalidApply = R"({"entries":"not a list"})";

const std::string kHelperBin = QM_BINARY_DIR "/cmd/quillmere-helper/quillmere-helper";
const std::string kClientBin = QM_BINARY_DIR "/tools/qm-client/qm-client";
const std::string kMulticallBin = QM_BINARY_DIR "/tests/qm-e2e-multicall";
const std::string kInstaller = QM_SOURCE_DIR "/sim/install-helper.sh";

const std::vector<std::string> kDaemonCaps = {"nfs_config_v1", "nfs_access_probe_v1", "wsl_install_v1",
                                              "client_trust_update_v1", "guest_runtime_firewall_v1"};
const std::vector<std::string> kManagerCaps = {"background_update_v1", "client_trust_update_v1"};

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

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

  // The installer's work bundle: the app executable and, when given, the background daemon beside
  // it, each a program with a code identity of its own.
  void stageWorkBundle(const std::string& app = kClientBin, const std::string& daemon = kMulticallBin) {
    std::string script = "set -e; rm -rf " + q(kWork) + "; mkdir -p " + q(kWork + "/Contents/MacOS") + "; cp " +
                         q(app) + " " + q(kWork + "/Contents/MacOS/quillmere");
    if (!daemon.empty()) script += "; cp " + q(daemon) + " " + q(kWork + "/Contents/MacOS/quillmered");
    script += "; chmod -R 0755 " + q(kWork);
    auto r = sh(script);
    ASSERT_EQ(r.status, 0) << r.err;
  }

  // The installer's whole flow: roles recorded for 501 from the work bundle, which then becomes
  // the desktop app. The app is the multi-call program, so it can also speak the protocol in the
  // ways the tests below need; its daemon is the protocol client.
  void installAppWithRoles() {
    stageWorkBundle(kMulticallBin, kClientBin);
    auto r = installRoles({"--user", "501", "--client-bundle", kWork});
    ASSERT_EQ(r.status, 0) << r.err;
    r = sh("rm -rf " + q(kAppBundle) + " && cp -a " + q(kWork) + " " + q(kAppBundle) +
           " && mkdir -p /Users/quill/bin && cp " + q(kClientBin) + " /Users/quill/bin/qm-client" +
           " && chown -R 501:20 /Users/quill/bin");
    ASSERT_EQ(r.status, 0) << r.err;
  }

  // Runs a protocol client with --raw and returns its replies, one parsed object per line.
  std::vector<json> ask(const std::string& program, std::vector<std::string> args, const std::string& user = "501:20",
                        int* status = nullptr) {
    std::vector<std::string> argv = {program, "--raw"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = box.Run(argv, {.user = user});
    if (status) *status = r.status;
    std::vector<json> replies;
    size_t at = 0;
    for (size_t nl; (nl = r.out.find('\n', at)) != std::string::npos; at = nl + 1) {
      replies.push_back(json::parse(r.out.substr(at, nl - at), nullptr, false));
    }
    EXPECT_EQ(at, r.out.size()) << "unterminated reply: " << r.out;
    return replies;
  }

  std::string greeting(const std::string& user, const std::string& program = kMulticallBin) {
    auto r = box.Run({program, "--read-greeting"}, {.user = user});
    return r.out;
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
  stageWorkBundle(kClientBin, "");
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

// As uid 501 the app is admitted with its capabilities, the user's other programs may only ask
// for the version, and every other account is refused when it connects.
TEST_F(InstalledTrustE2E, TheRoleStoreDecidesWhoIsAdmitted) {
  installAppWithRoles();
  struct Case {
    std::string program;
    bool authorized;
  } cases[] = {{kApp, true}, {kAppDaemon, true}, {kOtherProgram, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    auto replies = ask(c.program, {"version", "wsl_install", "nfs_apply", kInvalidApply});
    ASSERT_EQ(replies.size(), 4u);
    EXPECT_EQ(replies[0].value("status", ""), "ok");
    EXPECT_EQ(replies[0]["payload"]["caller_authorized"], c.authorized);
    EXPECT_EQ(replies[1].value("status", ""), "ok");
    if (c.authorized) {
      EXPECT_EQ(
          replies[2],
          (json{{"id", 2}, {"op", "wsl_install"}, {"status", "unsupported"}, {"error", "不支持的操作: wsl_install"}}));
      EXPECT_NE(replies[3].value("status", ""), "denied") << replies[3];
    } else {
      for (int i : {2, 3}) {
        EXPECT_EQ(replies[i].value("status", ""), "denied");
        EXPECT_EQ(replies[i].value("error", ""), kDeniedMutation);
      }
    }
  }
  for (const char* user : {"502:20", "0:0"}) {
    SCOPED_TRACE(user);
    EXPECT_EQ(greeting(user), kDeniedGreeting);
  }
  EXPECT_EQ(count(cat(kLog), "[privhelper] peer verification failed: helper caller account is not installed"), 2u)
      << cat(kLog);
}

// An unprotected role store refuses every caller, the app included, and is left as it is.
TEST_F(InstalledTrustE2E, AnUnprotectedRoleStoreRefusesEveryCaller) {
  installAppWithRoles();
  ASSERT_EQ(sh("cp -p " + q(kRoles) + " /var/tmp/roles.saved").status, 0);
  struct Case {
    std::string arrange, logged;
  } cases[] = {
      {"chmod 0620 " + q(kRoles), "helper install image must be protected root-owned regular file"},
      {"chmod 0640 " + q(kRoles), "helper role file must be private"},
      {"chown 501 " + q(kRoles), "helper install image must be protected root-owned regular file"},
      {"ln " + q(kRoles) + " " + q(kStoreDir + "/second"),
       "helper install image must be protected root-owned regular file"},
      {"mv " + q(kRoles) + " " + q(kStoreDir + "/real") + " && ln -s real " + q(kRoles),
       "helper role trust type invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arrange);
    ASSERT_EQ(sh("cd " + q(kStoreDir) +
                 " && rm -f roles.json second real && cp -p /var/tmp/roles.saved roles.json && " + c.arrange)
                  .status,
              0);
    const std::string before = sh("ls -ln --time-style=+%s.%N " + q(kStoreDir) + " && cat " + q(kRoles)).out;
    EXPECT_EQ(greeting("501:20", kApp), kDeniedGreeting);
    EXPECT_EQ(greeting("501:20"), kDeniedGreeting) << "another program of the user";
    EXPECT_NE(cat(kLog).find("[privhelper] peer verification failed: " + c.logged), std::string::npos) << cat(kLog);
    EXPECT_EQ(sh("ls -ln --time-style=+%s.%N " + q(kStoreDir) + " && cat " + q(kRoles)).out, before)
        << "nothing is rewritten";
  }
  // Writers refuse it too.
  EXPECT_EQ(installRoles({"--user", "502"}).status, 1);
}

// Pid, user and start time survive exec; the image does not. A process verified as the app that
// then becomes another program is refused at its next request, and its connection closes.
TEST_F(InstalledTrustE2E, AProcessThatExecsAnotherImageIsRefusedAtItsNextRequest) {
  installAppWithRoles();
  ASSERT_EQ(sh("cp " + q(kApp) +
               " /Users/quill/bin/changed && echo other >> /Users/quill/bin/changed && chown 501 "
               "/Users/quill/bin/changed")
                .status,
            0);
  const std::string apply = R"({"id":2,"op":"nfs_apply","payload":{"entries":"not a list"}})";
  struct Case {
    std::string image, second;
    bool closed;
  } cases[] = {
      {kApp, "", false},
      {"/Users/quill/bin/changed", R"({"id":2,"op":"nfs_apply","status":"denied","error":"调用方进程身份已改变"})",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.image);
    auto r = box.Run({kApp, "--hello-then-exec", c.image, "--send-inherited", apply}, {.user = "501:20"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto lines = r.out;
    auto hello = json::parse(lines.substr(0, lines.find('\n')), nullptr, false);
    EXPECT_EQ(hello["payload"]["caller_authorized"], true) << lines;
    std::string rest = lines.substr(lines.find('\n') + 1);
    std::string second = rest.substr(0, rest.find('\n'));
    if (c.second.empty()) {
      EXPECT_NE(json::parse(second, nullptr, false).value("status", ""), "denied") << second;
    } else {
      EXPECT_EQ(second, c.second);
    }
    EXPECT_EQ(rest.substr(rest.find('\n') + 1), c.closed ? "closed\n" : "open\n");
  }
}

// The app hands its user's trust over to a new build; the new build is admitted, the old one may
// confirm or go back, and nobody else may do either.
TEST_F(InstalledTrustE2E, ClientTrustHandOverToANewBuildAndBack) {
  installAppWithRoles();
  const std::string helper = cdhash(kStable);
  const std::string oldApp = cdhash(kApp), oldDaemon = cdhash(kAppDaemon);
  ASSERT_EQ(sh("mkdir -p /var/tmp/new && cp " + q(kApp) + " /var/tmp/new/app && echo v2 >> /var/tmp/new/app && cp " +
               q(kAppDaemon) + " /var/tmp/new/daemon && echo v2 >> /var/tmp/new/daemon")
                .status,
            0);
  const std::string newApp = cdhash("/var/tmp/new/app"), newDaemon = cdhash("/var/tmp/new/daemon");
  ASSERT_EQ(newApp.size(), 40u);
  auto handOver = [&](const std::string& app, const std::string& daemon) {
    return json{{"helper_image_id", helper}, {"app_image_id", app}, {"daemon_image_id", daemon}}.dump();
  };
  auto rows = [](const std::string& app, const std::string& daemon) {
    return json{role("daemon", "501", app), role("update-manager", "501", app), role("daemon", "501", daemon)};
  };
  auto trust = [&](const std::string& program, const std::string& payload) {
    auto replies = ask(program, {"client_trust_update", payload});
    return replies.size() == 2 ? replies[1] : json();
  };
  const json ok = {{"id", 1}, {"op", "client_trust_update"}, {"status", "ok"}};
  const json unconfirmed = {
      {"id", 1}, {"op", "client_trust_update"}, {"status", "denied"}, {"error", "应用身份交接未获确认"}};

  EXPECT_EQ(trust(kApp, handOver(newApp, newDaemon)), ok);
  EXPECT_EQ(roles(),
            (json{{"schema", 1}, {"current", rows(newApp, newDaemon)}, {"previous", rows(oldApp, oldDaemon)}}));

  // The new build takes the app's place; the old one is kept in another bundle.
  const std::string old = "/Users/quill/Old.app/Contents/MacOS/quillmere";
  ASSERT_EQ(sh("mkdir -p /Users/quill/Old.app/Contents/MacOS && cp " + q(kApp) + " " + old +
               " && cp /var/tmp/new/app " + q(kApp))
                .status,
            0);
  auto replies = ask(kApp, {"wsl_install"});
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0]["payload"]["caller_authorized"], true);
  EXPECT_EQ(replies[1].value("error", ""), "不支持的操作: wsl_install") << "admitted, then unsupported";

  const std::string handed = cat(kRoles);
  EXPECT_EQ(trust(old, handOver(newApp, newDaemon)), ok) << "the old build confirms";
  EXPECT_EQ(trust(kApp, handOver(newApp, newDaemon)), ok) << "the new build repeats";
  EXPECT_EQ(cat(kRoles), handed);
  EXPECT_EQ(trust(old, handOver(std::string(40, 'e'), std::string(40, 'f'))), unconfirmed);
  EXPECT_EQ(trust(kApp, handOver(std::string(40, 'E'), newDaemon)), unconfirmed);
  EXPECT_EQ(
      trust(kOtherProgram, handOver(newApp, newDaemon)),
      (json{{"id", 1}, {"op", "client_trust_update"}, {"status", "denied"}, {"error", "调用方无权交接应用身份"}}));
  EXPECT_EQ(cat(kRoles), handed);

  EXPECT_EQ(trust(old, handOver(oldApp, oldDaemon)), ok) << "the old build reverts";
  EXPECT_EQ(roles(),
            (json{{"schema", 1}, {"current", rows(oldApp, oldDaemon)}, {"previous", rows(newApp, newDaemon)}}));
}

}  // namespace

namespace {

// The ordinary build carries no release key: an installer's enrollment passes the installer and
// path checks and then fails on the key, and nothing is written into the store.
TEST_F(InstalledTrustE2E, EnrollmentWithoutACompiledReleaseKeyFailsAfterTheInstallerChecks) {
  installAppWithRoles();
  ASSERT_EQ(sh("mkdir -p /usr/local/libexec && cp " + q(kStable) + " /usr/local/libexec/quillmere" +
               " && printf '{}' > /Users/quill/auth.json && printf zip > /Users/quill/helper.zip" +
               " && chown 501:20 /Users/quill/auth.json /Users/quill/helper.zip")
                .status,
            0);
  const std::string before = sh("ls -A " + q(kStoreDir) + " && cat " + q(kRoles)).out;
  const std::string flag = "--quillmere-helper-enroll-update";
  struct Case {
    std::vector<std::string> argv;
    std::string user = "0:0";
    int status;
    std::string text;  // after "helper update trust enrollment failed: "
  };
  const std::vector<Case> cases = {
      {{kStable, flag, "--user", "501", "--authorization", "/Users/quill/auth.json", "--artifact",
        "/Users/quill/helper.zip"},
       "0:0",
       1,
       "this App has no compiled helper release trust key"},
      {{kStable, flag, "--user", "501", "--authorization", "auth.json", "--artifact", "/Users/quill/helper.zip"},
       "0:0",
       1,
       "enrollment inputs must be absolute"},
      {{kStable, flag, "--user", "0", "--authorization", "/Users/quill/auth.json", "--artifact",
        "/Users/quill/helper.zip"},
       "0:0",
       1,
       "enrollment requires explicit administrator installation"},
      {{kStable, flag, "--user", "501", "--authorization", "/Users/quill/auth.json", "--artifact",
        "/Users/quill/helper.zip"},
       "501:20",
       1,
       "enrollment requires explicit administrator installation"},
      {{"/usr/local/libexec/quillmere", flag, "--user", "501", "--authorization", "/Users/quill/auth.json",
        "--artifact", "/Users/quill/helper.zip"},
       "0:0",
       1,
       "enrollment must run from installed protected helper"},
      {{kStable, "--user", flag, "501", "--authorization", "/a", "--artifact", "/z"}, "0:0", 2, ""},
  };
  for (const auto& c : cases) {
    auto r = box.Run(c.argv, {.user = c.user});
    EXPECT_EQ(r.status, c.status) << c.text << r.out << r.err;
    EXPECT_EQ(r.err, c.text.empty() ? "" : "helper update trust enrollment failed: " + c.text + "\n");
  }
  EXPECT_EQ(sh("ls -A " + q(kStoreDir) + " && cat " + q(kRoles)).out, before);
}

}  // namespace
