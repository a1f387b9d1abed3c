#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>

#include "nfs_fixture.hpp"
#include "privilegedhelper/access_probe.hpp"

namespace quillmere::privilegedhelper {
namespace {

namespace fs = std::filesystem;
using testsupport::nfsCaller;
using testsupport::NFSHost;

const std::string kBlockWithEntry =
    "# Quillmere managed exports begin\n\"/x\" -alldirs -mapall=501:20 10.0.0.1\n# Quillmere managed exports end\n";
const std::string kRpcinfo = "/usr/sbin/rpcinfo -p 127.0.0.1 | /usr/bin/awk";

TEST(NFSAccessProbe, BlockEntriesAndContainment) {
  struct Block {
    std::string text;
    bool has;
  } blocks[] = {
      {"", false},
      {"/x -ro\n", false},
      {"# Quillmere managed exports begin\n# Quillmere managed exports end\n", false},
      {"# Quillmere managed exports begin\n  # c\n\n# Quillmere managed exports end\n/x -ro\n", false},
      {kBlockWithEntry, true},
      {"# Quillmere managed exports begin\n/x -ro", true},  // no end marker: to the end of the text
  };
  for (const auto& b : blocks) EXPECT_EQ(managedNFSBlockHasEntries(b.text), b.has) << b.text;

  struct Within {
    std::string root, path;
    bool within;
  } within[] = {
      {"/Users/ann", "/Users/ann/Documents", true},
      {"/Users/ann", "/Users/ann", false},
      {"/Users/ann/", "/Users/ann/./", false},
      {"/Users/ann", "/Users/annex/Documents", false},
      {"/Users/ann", "/Users", false},
      {"/Users/ann", "/Users/ann/a/../../ann/b", true},
      {"/Users/ann", "/Users/ann/../bob/Documents", false},
      {"/", "/Users", true},
      {"/Users/ann", "Documents", false},
  };
  for (const auto& w : within) EXPECT_EQ(pathWithinProbeRoot(w.root, w.path), w.within) << w.root << " " << w.path;
}

TEST(NFSAccessProbe, MountServicePort) {
  struct Case {
    std::string out, err, want;  // want: the port, or the error text
  } cases[] = {
      {"2049\n", "", "2049"},
      {" 65535 ", "", "65535"},
      {"0\n", "", "invalid NFS mount service endpoint"},
      {"0123\n", "", "invalid NFS mount service endpoint"},
      {"65536\n", "", "invalid NFS mount service endpoint"},
      {"+80\n", "", "invalid NFS mount service endpoint"},
      {"", "exit status 2\n", "ambiguous NFS mount service endpoint"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out + c.err);
    NFSHost host;
    host.rules = {{kRpcinfo, c.out, c.err}};
    auto port = waitProbeMountd(background(), *host.handler);
    EXPECT_EQ(port ? *port : port.error().message(), c.want);
    EXPECT_EQ(host.scripts.size(), 1u) << "decided at the first answer";
  }
  // No registration yet: asks again every 100 ms until the wait ends.
  NFSHost host;
  ProbeOpsOverride guard;
  probeOps().mountdWait = std::chrono::milliseconds(250);
  host.rules = {{kRpcinfo, "", "exit status 1\n"}};
  auto port = waitProbeMountd(background(), *host.handler);
  ASSERT_FALSE(port);
  EXPECT_EQ(port.error().message(), "NFS mount service readiness: context deadline exceeded");
  EXPECT_GE(host.scripts.size(), 2u);
}

TEST(NFSAccessProbe, LiveExportsFiles) {
  const std::vector<std::string> both = {"/etc/exports", kPrivateExportsPath};
  const std::vector<std::string> privateOnly = {kPrivateExportsPath};
  struct Case {
    std::string name;
    std::string plist;  // "" absent
    std::string statusOut, statusErr;
    pid_t managed;
    std::vector<std::string> want;
    std::string error;
  } cases[] = {
      {"no property list", "", "", "", 0, both, ""},
      {"another property list", "<plist/>\n", "", "", 0, both, ""},
      {"managed job, server stopped", std::string(managedNFSPlist()), "nfsd service is disabled\nnfsd is not running\n",
       "exit status 1\n", 0, privateOnly, ""},
      {"managed server runs", std::string(managedNFSPlist()), "nfsd is running (pid 9, 8 threads)\n", "", 9,
       privateOnly, ""},
      {"system server runs", std::string(managedNFSPlist()), "nfsd is running (pid 9, 8 threads)\n", "", 0, both, ""},
      {"status fails",
       std::string(managedNFSPlist()),
       "",
       "exit status 2\nnfsd: broken",
       0,
       {},
       "exit status 2\nnfsd: broken"},
      {"status unreadable", std::string(managedNFSPlist()), "what?\n", "", 0, {}, "cannot verify NFS server status"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NFSHost host;
    if (!c.plist.empty()) host.files[kManagedNFSPlistPath] = c.plist;
    host.rules = {{"=/sbin/nfsd status", c.statusOut, c.statusErr}};
    host.managedPid = c.managed;
    auto paths = probeExportPaths(background(), *host.handler);
    if (c.error.empty()) {
      ASSERT_TRUE(paths) << paths.error().message();
      EXPECT_EQ(*paths, c.want);
    } else {
      ASSERT_FALSE(paths);
      EXPECT_EQ(paths.error().message(), c.error);
    }
  }
  // With the managed server stopped, entries left in /etc/exports do not count.
  NFSHost host;
  host.files[kManagedNFSPlistPath] = std::string(managedNFSPlist());
  host.files["/etc/exports"] = kBlockWithEntry;
  host.rules = {{"=/sbin/nfsd status", "nfsd is not running\n", "exit status 1\n"}};
  EXPECT_EQ(activeQuillmereNFSExports(background(), *host.handler).value(), false);
  host.files[kPrivateExportsPath] = kBlockWithEntry;
  EXPECT_EQ(activeQuillmereNFSExports(background(), *host.handler).value(), true);
}

// The probe in a home folder of its own, with the round trip replaced.
struct ProbeHost : NFSHost {
  ProbeOpsOverride probeGuard;
  TempDir root = TempDir::create("/tmp", "qm-probe-test-").value();
  std::string home = root.path() + "/home";
  std::string documents = home + "/Documents";
  std::string seenProbeDir, seenMountDir;
  std::vector<std::string> plainLogs;

  ProbeHost() {
    fs::create_directories(documents);
    nfsOps().homeDir = [this](uint32_t) -> Result<std::string> { return home; };
    probeOps().plainLog = [this](std::string_view l) { plainLogs.emplace_back(l); };
    // Writes the reply as the NFS side would.
    probeOps().roundTrip = [this](const Context&, darwinHandler&, const std::string& probeDir,
                                  const std::string& mountDir, const std::string& token,
                                  const std::string& reply) -> Status {
      seenProbeDir = probeDir;
      seenMountDir = mountDir;
      EXPECT_EQ(*readFile(probeDir + "/host-to-nfs.txt"), token);
      EXPECT_EQ(token.size(), 48u);
      EXPECT_EQ(reply, token + "-roundtrip");
      EXPECT_TRUE(atomicWriteFile(probeDir + "/nfs-to-host.txt", reply, 0644));
      return ok();
    };
  }
  Message probe() { return nfsAccessProbe(background(), *handler, nfsCaller(), Message{}); }
  bool documentsEmpty() { return fs::is_empty(documents); }
};

TEST(NFSAccessProbe, SuccessLeavesNothingBehind) {
  ProbeHost host;
  Message reply = host.probe();
  ASSERT_EQ(reply.Status, StatusOK) << reply.Error;
  auto payload = nlohmann::json::parse(reply.Payload.bytes);
  EXPECT_EQ(payload["supported"], true);
  EXPECT_EQ(payload["verified"], true);
  EXPECT_EQ(payload["message"], "Quillmere 已通过实际目录读写验证");
  EXPECT_TRUE(
      std::regex_match(payload["checked_at"].get<std::string>(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
      << payload;
  EXPECT_EQ(payload.size(), 4u);

  // The export was the probe folder, for the caller, to the loopback address; then released.
  EXPECT_TRUE(host.seenProbeDir.starts_with(host.documents + "/.quillmere-access-check-")) << host.seenProbeDir;
  EXPECT_TRUE(host.seenMountDir.starts_with("/var/tmp/quillmere-access-mount-")) << host.seenMountDir;
  EXPECT_TRUE(host.logged("\\\"" + host.seenProbeDir + "\\\" -alldirs -mapall=501:20 127.0.0.1\\n"));
  EXPECT_EQ(host.file("/etc/exports"), "# Quillmere managed exports begin\n# Quillmere managed exports end\n");
  EXPECT_EQ(host.ran("/sbin/umount -f '" + host.seenMountDir + "' >/dev/null 2>&1 || true"), 1u);
  EXPECT_TRUE(host.documentsEmpty());
  EXPECT_FALSE(fs::exists(host.seenMountDir));
  EXPECT_TRUE(host.leftovers().empty());
}

TEST(NFSAccessProbe, RefusalsBeforeTheProbeFolderCreateNothing) {
  struct Case {
    std::string name;
    std::function<void(ProbeHost&)> arrange;
    std::string error;
  } cases[] = {
      {"exports in use", [](ProbeHost& h) { h.files["/etc/exports"] = kBlockWithEntry; },
       "当前仍有完整沙箱在使用本机目录；请先停止对应沙箱后重试验证"},
      {"exports unreadable", [](ProbeHost& h) { h.readErrors["/etc/exports"] = EIO; },
       "无法确认当前目录映射状态，已停止文件访问验证"},
      {"no home folder",
       [](ProbeHost&) {
         nfsOps().homeDir = [](uint32_t) -> Result<std::string> { return fail("user: unknown userid 501"); };
       },
       "无法定位当前用户目录"},
      {"blank home folder",
       [](ProbeHost&) { nfsOps().homeDir = [](uint32_t) -> Result<std::string> { return std::string(" "); }; },
       "无法定位当前用户目录"},
      {"home folder missing", [](ProbeHost& h) { h.home += "-gone"; }, "无法验证当前用户目录"},
      {"Documents missing", [](ProbeHost& h) { fs::remove(h.documents); }, "无法访问当前用户的 Documents 目录"},
      {"Documents links outside the home folder",
       [](ProbeHost& h) {
         fs::remove(h.documents);
         fs::create_directory(h.root.path() + "/elsewhere");
         fs::create_directory_symlink(h.root.path() + "/elsewhere", h.documents);
       },
       "Documents 目录超出当前用户目录，已停止验证"},
      {"Documents links to the home folder",
       [](ProbeHost& h) {
         fs::remove(h.documents);
         fs::create_directory_symlink(h.home, h.documents);
       },
       "Documents 目录超出当前用户目录，已停止验证"},
      {"Documents is a file",
       [](ProbeHost& h) {
         fs::remove(h.documents);
         ASSERT_TRUE(atomicWriteFile(h.documents, "", 0644));
       },
       "当前用户的 Documents 目录不可用"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProbeHost host;
    c.arrange(host);
    Message reply = host.probe();
    EXPECT_EQ(reply.Status, StatusFailed);
    EXPECT_EQ(reply.Error, c.error);
    EXPECT_TRUE(host.scripts.size() <= 1u) << "at most the status of the server ran";
    EXPECT_TRUE(host.seenProbeDir.empty());
    if (fs::is_directory(host.documents) && !fs::is_symlink(host.documents)) {
      EXPECT_TRUE(host.documentsEmpty());
    }
  }
}

TEST(NFSAccessProbe, FailuresAfterTheProbeFolderCleanUp) {
  struct Case {
    std::string name;
    std::function<void(ProbeHost&)> arrange;
    std::string error;  // a trailing "…" compares a prefix
  } cases[] = {
      {"round trip fails",
       [](ProbeHost& h) {
         probeOps().roundTrip = [&h](const Context&, darwinHandler&, const std::string& p, const std::string& m,
                                     const std::string&, const std::string&) -> Status {
           h.seenProbeDir = p;
           h.seenMountDir = m;
           return fail(Error::make("exit status 1\nmount_nfs: can't mount 127.0.0.1:" + p + " onto " + m +
                                   ": sandbox_check failed. nfsd has no read access to " + p + "/x"));
         };
       },
       "macOS 无法完成临时目录读写验证；请在系统设置中检查 Quillmere 的文件访问权限"},
      {"reply does not come back",
       [](ProbeHost& h) {
         probeOps().roundTrip = [&h](const Context&, darwinHandler&, const std::string& p, const std::string&,
                                     const std::string&, const std::string&) -> Status {
           h.seenProbeDir = p;
           return atomicWriteFile(p + "/nfs-to-host.txt", "something else", 0644);
         };
       },
       "临时文件共享写入没有返回宿主目录"},
      {"export refused",
       [](ProbeHost& h) {
         h.rules = {{"/sbin/nfsd restart", "", "exit status 1\nbad", true}};
       },
       "无法启动临时目录访问验证；请在系统设置中检查 Quillmere 的文件访问权限"},
      {"clean-up release fails after a good round trip",
       [](ProbeHost& h) {
         h.rules = {{"/bin/launchctl bootout", "", "exit status 1\ninstall: read-only", false}};
       },
       "文件访问验证清理失败: 清理文件共享配置失败: exit status 1\ninstall: read-only"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProbeHost host;
    c.arrange(host);
    Message reply = host.probe();
    EXPECT_EQ(reply.Status, StatusFailed);
    EXPECT_EQ(reply.Error, c.error);
    EXPECT_TRUE(host.documentsEmpty());
    if (!host.seenMountDir.empty()) {
      EXPECT_FALSE(fs::exists(host.seenMountDir));
    }
    EXPECT_TRUE(host.leftovers().empty());
  }

  // The log names the private folders by role only.
  ProbeHost host;
  cases[0].arrange(host);
  ASSERT_EQ(host.probe().Status, StatusFailed);
  ASSERT_EQ(host.plainLogs.size(), 1u);
  EXPECT_EQ(host.plainLogs[0],
            "[privhelper] macOS file-access round trip failed: exit status 1\nmount_nfs: can't mount "
            "127.0.0.1:<probe-dir> onto <mount-dir>: sandbox_check failed. nfsd has no read access to <probe-dir>/x");
  EXPECT_FALSE(host.logged("round trip failed")) << "not through the warning log";
}

// The probe folder belongs to the user while the probe runs: what the user puts in it is neither
// followed nor waited on, and nothing outside it is touched.
TEST(NFSAccessProbe, WhatTheUserPutsInTheProbeFolderIsNotFollowed) {
  struct Case {
    std::string name;
    std::function<void(const std::string& probeDir, const std::string& reply, const std::string& outside)> plant;
  } cases[] = {
      {"a pipe in place of the reply",
       [](const std::string& dir, const std::string&, const std::string&) {
         ASSERT_EQ(::mkfifo((dir + "/nfs-to-host.txt").c_str(), 0600), 0);
       }},
      {"a link to a file holding the reply",
       [](const std::string& dir, const std::string& reply, const std::string& outside) {
         ASSERT_TRUE(atomicWriteFile(outside + "/nfs-to-host.txt", reply, 0644));
         fs::create_symlink(outside + "/nfs-to-host.txt", dir + "/nfs-to-host.txt");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProbeHost host;
    const std::string outside = host.root.path() + "/outside";
    fs::create_directory(outside);
    probeOps().roundTrip = [&](const Context&, darwinHandler&, const std::string& p, const std::string&,
                               const std::string&, const std::string& reply) -> Status {
      c.plant(p, reply, outside);
      return ok();
    };
    Message reply = host.probe();
    EXPECT_EQ(reply.Error, "临时文件共享写入没有返回宿主目录");
    EXPECT_TRUE(host.documentsEmpty());
    if (!c.name.starts_with("a pipe")) {
      EXPECT_TRUE(fs::exists(outside + "/nfs-to-host.txt")) << "the link's target is left alone";
    }
  }

  // The probe folder swapped for a link to another folder: the host side stays in the real one.
  ProbeHost host;
  const std::string outside = host.root.path() + "/outside";
  fs::create_directory(outside);
  std::string moved;
  probeOps().roundTrip = [&](const Context&, darwinHandler&, const std::string& p, const std::string&,
                             const std::string&, const std::string& reply) -> Status {
    moved = p + "-moved";
    fs::rename(p, moved);
    fs::create_directory_symlink(outside, p);
    EXPECT_TRUE(atomicWriteFile(outside + "/nfs-to-host.txt", reply, 0644));
    return ok();
  };
  Message reply = host.probe();
  EXPECT_EQ(reply.Status, StatusFailed);
  EXPECT_TRUE(reply.Error.starts_with("临时文件共享写入没有返回宿主目录\n文件访问验证清理失败: ")) << reply.Error;
  EXPECT_TRUE(fs::exists(outside + "/nfs-to-host.txt")) << "nothing outside the probe folder is removed";
  EXPECT_FALSE(fs::exists(outside + "/host-to-nfs.txt"));
  EXPECT_TRUE(fs::is_empty(moved)) << "the real probe folder was cleaned through its descriptor";
}

TEST(NFSAccessProbe, ProbeAndCleanUpErrorsAreJoined) {
  ProbeHost host;
  host.rules = {{"/bin/launchctl bootout", "", "exit status 1\nstop", false}};
  probeOps().roundTrip = [](const Context&, darwinHandler&, const std::string&, const std::string&, const std::string&,
                            const std::string&) -> Status { return fail("no mount"); };
  Message reply = host.probe();
  EXPECT_EQ(reply.Error,
            "macOS 无法完成临时目录读写验证；请在系统设置中检查 Quillmere 的文件访问权限\n"
            "文件访问验证清理失败: 清理文件共享配置失败: exit status 1\nstop");
}

}  // namespace
}  // namespace quillmere::privilegedhelper
