#include "privilegedhelper/peer.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "base/crypto.hpp"
#include "base/log.hpp"
#include "emergencygate/gate.hpp"
#include "installed_trust_double.hpp"
#include "platform/host.hpp"
#include "platform/ops.hpp"
#include "privilegedhelper/server.hpp"

namespace quillmere::privilegedhelper {
namespace {

struct LogCapture {
  std::vector<std::string> lines;
  LogSink saved = logSink();
  LogCapture() {
    logSink() = [this](std::string_view m) { lines.emplace_back(m); };
  }
  ~LogCapture() { logSink() = saved; }
};

struct ConsoleFixture {
  platform::OpsOverride guard;
  TempDir root = std::move(*TempDir::create("/tmp", "qm-peer-root-"));
  Connection conn{UniqueFd(::dup(0))};
  ConsoleFixture(uid_t peerUID, uid_t consoleUID) {
    auto& o = platform::ops();
    o.installedUpdateRoot = [p = root.path()] { return p; };
    o.peerCredential = [peerUID](int) -> Result<platform::PeerCredential> {
      return platform::PeerCredential{peerUID, 20, 4242};
    };
    o.consoleUserID = [consoleUID]() -> Result<uid_t> { return consoleUID; };
  }
};

TEST(PeerTest, NonConsoleUserIsRefusedNamingBothIds) {
  ConsoleFixture f(502, 501);
  auto id = verifyPeerDarwin(f.conn);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().message(), "特权辅助组件拒绝调用方: 对端 uid 502 不是控制台用户 501");
  EXPECT_TRUE(id.error().is(ErrHelperRejectedCaller));
}

TEST(PeerTest, ConsoleUserOutcomes) {
  struct Case {
    const char* name;
    Result<std::string> path;
    Status identity;
    bool mutation;
    std::string log;
  };
  const std::string app = "/Applications/Quillmere.app/Contents/MacOS/quillmere";
  std::vector<Case> cases = {
      {"desktop app with the helper's code", app, ok(), true, ""},
      {"desktop app in capitals", std::string("/APPLICATIONS/QUILLMERE.APP/CONTENTS/MACOS/QUILLMERE"), ok(), true, ""},
      {"hash differs", app, fail(Error::make("Code Directory hash 不一致")), false,
       "[privhelper] 警告: 对端应用身份与 helper 不匹配（pid 4242）: Code Directory hash 不一致；只允许只读版本查询"},
      {"other program", std::string("/usr/bin/curl"), ok(), false,
       "[privhelper] 警告: 对端进程路径不属于受管桌面 App: \"/usr/bin/curl\"；只允许只读版本查询"},
      {"path unreadable", fail(Error::make("对端 pid 无效: 0")), ok(), false,
       "[privhelper] 警告: 无法解析对端进程路径（pid 4242）: 对端 pid 无效: 0；只允许只读版本查询"},
  };
  for (auto& c : cases) {
    ConsoleFixture f(501, 501);
    auto& o = platform::ops();
    o.processPathForPID = [&](pid_t pid) -> Result<std::string> {
      EXPECT_EQ(pid, 4242);
      return c.path;
    };
    bool compared = false;
    o.executableIdentityMatches = [&](pid_t) {
      compared = true;
      return c.identity;
    };
    LogCapture logs;
    auto id = verifyPeerDarwin(f.conn);
    ASSERT_TRUE(id) << c.name;
    EXPECT_EQ(id->MutationAllowed, c.mutation) << c.name;
    EXPECT_EQ(id->UID, 501u);
    EXPECT_EQ(id->GID, 20u);
    EXPECT_EQ(id->PID, 4242);
    EXPECT_TRUE(id->StartIdentity.empty());
    EXPECT_EQ(id->Path, c.path ? *c.path : std::string()) << c.name;
    if (c.log.empty()) {
      EXPECT_TRUE(logs.lines.empty()) << c.name;
    } else {
      EXPECT_EQ(logs.lines, std::vector<std::string>{c.log}) << c.name;
    }
    // The code identity is only compared for the desktop app.
    EXPECT_EQ(compared, c.path && emergencygate::isManagedDarwinDesktopAppExecutable(*c.path)) << c.name;
  }
}

TEST(PeerTest, CredentialAndConsoleFailuresAreWrapped) {
  ConsoleFixture f(501, 501);
  platform::ops().consoleUserID = []() -> Result<uid_t> { return fail(Error::make("stat failed")); };
  EXPECT_EQ(verifyPeerDarwin(f.conn).error().message(), "读取控制台用户 uid 失败: stat failed");
  platform::ops().peerCredential = [](int) -> Result<platform::PeerCredential> {
    return fail(Error::make("连接不是 unix 域套接字"));
  };
  EXPECT_EQ(verifyPeerDarwin(f.conn).error().message(), "读取对端凭据失败: 连接不是 unix 域套接字");
}

TEST(PeerTest, InstalledTrustReplacesTheConsoleRule) {
  for (const char* file : {"policy.json", "roles.json"}) {
    ConsoleFixture f(777, 501);  // not the console user
    ASSERT_TRUE(atomicWriteFile(f.root.path() + "/" + file, "{}", 0600));
    auto& trust = testsupport::installedTrustDouble();
    auto saved = trust;
    std::string evidenceUser;
    trust.updatePeerEvidence = [&](pid_t pid, const std::string& user) -> Result<PeerEvidence> {
      evidenceUser = user;
      return PeerEvidence{user, std::string(40, 'c'), "1:2", pid, true};
    };
    trust.installedPeer = [](const PeerEvidence& ev, PeerIdentity id) -> Result<PeerIdentity> {
      id.User = ev.User;
      id.StartIdentity = ev.StartIdentity;
      id.ImageID = ev.ImageID;
      return id;
    };
    platform::ops().processPathForPID = [](pid_t) -> Result<std::string> { return std::string("/usr/bin/agent"); };
    auto id = verifyPeerDarwin(f.conn);
    trust = saved;
    ASSERT_TRUE(id) << file;
    EXPECT_EQ(evidenceUser, "777");
    EXPECT_EQ(id->StartIdentity, "1:2");
    EXPECT_EQ(id->Path, "/usr/bin/agent");
  }
}

// Only a trust file that does not exist counts as absent. Anything that stops the helper from
// looking (the update directory is a file, a link loop) takes the installed-trust branch, which
// refuses what it cannot judge; a link to nothing is a file that does not exist.
TEST(PeerTest, TrustFilePresenceCountsOnlyNotExistingAsAbsent) {
  struct Case {
    const char* name;
    std::function<void(const std::string& root)> setUp;
    bool present;
  };
  const std::vector<Case> cases = {
      {"missing", [](const std::string&) {}, false},
      {"regular file", [](const std::string& r) { ASSERT_TRUE(atomicWriteFile(r + "/policy.json", "{}", 0600)); },
       true},
      {"dangling link", [](const std::string& r) { ASSERT_EQ(::symlink("nowhere", (r + "/policy.json").c_str()), 0); },
       false},
      {"link loop", [](const std::string& r) { ASSERT_EQ(::symlink("policy.json", (r + "/policy.json").c_str()), 0); },
       true},
      {"update directory is a file", [](const std::string& r) { ASSERT_TRUE(atomicWriteFile(r + "/dir", "x", 0600)); },
       true},
  };
  for (const auto& c : cases) {
    ConsoleFixture f(501, 501);  // the console user, who the console rule would admit
    std::string root = f.root.path();
    c.setUp(root);
    if (std::string(c.name) == "update directory is a file") {
      root += "/dir";
      platform::ops().installedUpdateRoot = [root] { return root; };
    }
    EXPECT_EQ(trustFilePresent(root, "policy.json"), c.present) << c.name;
    EXPECT_EQ(hasInstalledUpdatePolicy(), c.present) << c.name;
    platform::ops().processPathForPID = [](pid_t) -> Result<std::string> { return std::string("/usr/bin/agent"); };
    auto& trust = testsupport::installedTrustDouble();
    auto saved = trust;
    trust = {};  // the installed-trust branch refuses, as the helper's own does until it is built
    auto id = verifyPeerDarwin(f.conn);
    trust = saved;
    EXPECT_EQ(id.has_value(), !c.present) << c.name;
  }
}

TEST(PeerTest, RequireSamePeerComparesTheProcessFields) {
  PeerIdentity a;
  a.User = "501";
  a.StartIdentity = "1:2";
  a.ImageID = "x";
  a.UID = 501;
  a.PID = 9;
  EXPECT_TRUE(requireSamePeer(a, a));
  PeerIdentity sameButRoles = a;
  sameButRoles.Capabilities = {"nfs_config_v1"};
  sameButRoles.MutationAllowed = true;
  sameButRoles.GID = 5;
  sameButRoles.Path = "/elsewhere";
  EXPECT_TRUE(requireSamePeer(a, sameButRoles));
  for (auto mutate : std::vector<std::function<void(PeerIdentity&)>>{
           [](PeerIdentity& p) { p.User = "0"; }, [](PeerIdentity& p) { p.StartIdentity = "1:3"; },
           [](PeerIdentity& p) { p.ImageID = "y"; }, [](PeerIdentity& p) { p.UID = 0; },
           [](PeerIdentity& p) { p.PID = 10; }}) {
    PeerIdentity b = a;
    mutate(b);
    auto s = requireSamePeer(a, b);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "helper peer process identity changed");
  }
}

TEST(PeerTest, DesktopAppExecutableRule) {
  struct Case {
    std::string path;
    bool want;
  };
  for (auto& c : std::vector<Case>{
           {"/Applications/Quillmere.app/Contents/MacOS/quillmere", true},
           {"  /Applications/Quillmere.app/Contents/MacOS/Quillmere  ", true},
           {"/Users/a/Quillmere.app.previous-update/Contents/MacOS/quillmere", true},
           {"/x/Quillmere.app.previous-update.candidate.17/Contents/MacOS/quillmere", true},
           {"/x/Quillmere.app.previous-update.candidate./Contents/MacOS/quillmere", false},
           {"/x/Quillmere.app.previous-update.candidate.1a/Contents/MacOS/quillmere", false},
           {"/x/Quillmere.app.previous-update.candidate.１/Contents/MacOS/quillmere", false},
           {"/x/Other.app/Contents/MacOS/quillmere", false},
           {"/x/Quillmere.app/Contents/MacOS/quillmered", false},
           {"/x/Quillmere.app/Contents/MacOS/../MacOS/quillmere", true},
           {"Quillmere.app/Contents/MacOS/quillmere", true},
           {"/Contents/MacOS/quillmere", false},
       }) {
    EXPECT_EQ(emergencygate::isManagedDarwinDesktopAppExecutable(c.path), c.want) << c.path;
  }
}

TEST(PeerTest, ManagedDaemonOrAppRule) {
  EXPECT_TRUE(isManagedDaemonOrApp("/Applications/Quillmere.app/Contents/MacOS/quillmered"));
  EXPECT_TRUE(isManagedDaemonOrApp("/Applications/Quillmere.app/Contents/MacOS/Quillmere"));
  EXPECT_TRUE(isManagedDaemonOrApp("/A/X.app/Contents/MacOS//./quillmere"));
  EXPECT_FALSE(isManagedDaemonOrApp("/Applications/Quillmere.app/Contents/MacOS/QUILLMERE"));
  EXPECT_FALSE(isManagedDaemonOrApp("/usr/bin/quillmere"));
}

TEST(HostStandInTest, ReadsTheKernelFactsOfThisProcess) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  UniqueFd a(sv[0]), b(sv[1]);
  auto cred = platform::peerCredentialDarwin(a.get());
  ASSERT_TRUE(cred);
  EXPECT_EQ(cred->uid, ::geteuid());
  EXPECT_EQ(cred->pid, ::getpid());
  int pfd[2];
  ASSERT_EQ(::pipe(pfd), 0);
  UniqueFd p0(pfd[0]), p1(pfd[1]);
  EXPECT_EQ(platform::peerCredentialDarwin(p0.get()).error().message(), "连接不是 unix 域套接字");

  auto path = platform::processPathForPIDDarwin(::getpid());
  ASSERT_TRUE(path);
  EXPECT_EQ(platform::processPathForPIDDarwin(0).error().message(), "对端 pid 无效: 0");

  auto hash = platform::processCDHashDarwin(::getpid());
  ASSERT_TRUE(hash);
  EXPECT_EQ(*hash, *codeIdentityOfFile(*path));
  EXPECT_EQ(platform::processCDHashDarwin(::getpid()).value_or(""), *hash) << "taken once, answered again";
  EXPECT_EQ(platform::processCDHashDarwin(-1).error().message(), "进程 ID 无效: -1");
  EXPECT_TRUE(platform::executableIdentityMatchesDarwin(::getpid()));

  auto start = platform::processStartIdentityDarwin(::getpid());
  ASSERT_TRUE(start);
  EXPECT_TRUE(std::regex_match(*start, std::regex("[0-9]{9,}:[0-9]{1,6}"))) << *start;
  EXPECT_EQ(*start, *platform::processStartIdentityDarwin(::getpid()));
  EXPECT_NE(*start, *platform::processStartIdentityDarwin(1));
}

// A process record as the kernel writes it: pid, (name), then fields 3 to 52, the start time
// (field 22) given as text.
std::string processRecord(const std::string& head, const std::string& start, int fields = 52) {
  std::string r = head;
  for (int f = 3; f <= fields; ++f) r += " " + (f == 3 ? std::string("S") : f == 22 ? start : std::to_string(f));
  return r + "\n";
}

TEST(HostStandInTest, ParsesTheStartOfAProcessRecord) {
  const long hz = ::sysconf(_SC_CLK_TCK);
  ASSERT_GT(hz, 0);
  auto boot = platform::parseProcessRecordDarwin(processRecord("1 (init)", "0"));
  ASSERT_TRUE(boot) << boot.error().message();
  ASSERT_TRUE(boot->start.ends_with(":0")) << boot->start;
  const unsigned long long bootSeconds = std::stoull(boot->start);
  // Five and a half seconds after boot.
  const std::string ticks = std::to_string(hz * 5 + hz / 2);
  const std::string later = fmt::format("{}:{}", bootSeconds + 5, (hz / 2) * 1000000 / hz);
  struct Case {
    const char* name;
    std::string record;
    pid_t pid;  // 0: refused as malformed
  };
  std::vector<Case> cases = {
      {"plain", processRecord("4242 (quillmere)", ticks), 4242},
      {"name with blanks and parentheses", processRecord("4242 (a) 1 2 (3) )", ticks), 4242},
      {"doubled blanks",
       [&] {
         auto r = processRecord("77 (x)", ticks);
         return r.replace(r.find(" S "), 3, "  S  ");
       }(),
       77},
      {"start time is the last field", processRecord("77 (x)", ticks, 22), 77},
      {"record ends before the start time", processRecord("77 (x)", ticks, 21), 0},
      {"start time not a number", processRecord("77 (x)", ticks + "x"), 0},
      {"start time negative", processRecord("77 (x)", "-" + ticks), 0},
      {"start time only a line feed", processRecord("77 (x)", "", 22), 0},
      {"no closing parenthesis", processRecord("77 (x", ticks), 0},
      {"no pid", processRecord("(x)", ticks), 0},
      {"pid zero", processRecord("0 (x)", ticks), 0},
      {"pid glued to the name", processRecord("77(x)", ticks), 0},
      {"empty", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = platform::parseProcessRecordDarwin(c.record);
    if (c.pid == 0) {
      ASSERT_FALSE(r) << r->start;
      EXPECT_EQ(r.error().message(), "malformed process record");
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->pid, c.pid);
    EXPECT_EQ(r->start, later);
  }
}

TEST(HostStandInTest, ConsoleOwner) {
  auto dir = TempDir::create("/tmp", "qm-console-");
  ASSERT_TRUE(dir);
  std::string console = dir->path() + "/console";
  ASSERT_TRUE(atomicWriteFile(console, "", 0600));
  ASSERT_EQ(::chown(console.c_str(), 501, 20), 0);
  EXPECT_EQ(*platform::consoleUserIDDarwin(console), 501u);
  EXPECT_FALSE(platform::consoleUserIDDarwin(dir->path() + "/missing"));
}

}  // namespace
}  // namespace quillmere::privilegedhelper
