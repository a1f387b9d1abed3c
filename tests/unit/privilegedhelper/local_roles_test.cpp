#include "privilegedhelper/local_roles.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "helperupdate/store.hpp"
#include "platform/ops.hpp"
#include "privilegedhelper/install_roles.hpp"
#include "support/protected_scratch.hpp"

namespace quillmere::privilegedhelper {
namespace {

const std::string kImageA(40, 'a');
const std::string kImageB(40, 'b');
const std::string kImageC(40, 'c');
const std::string kAppPath = "/Applications/Quillmere.app/Contents/MacOS/quillmere";

// An installed update directory whose parents are all root-owned and not writable by others
// (the build tree, unlike /tmp), so the writers' chain check passes.
struct RolesFixture {
  platform::OpsOverride guard;
  TempDir base = std::move(*TempDir::create(testsupport::protectedScratchParent(), "qm-roles-"));
  std::string root = base.path() + "/HelperUpdate";
  std::string file = root + "/roles.json";
  RolesFixture() {
    ::chmod(base.path().c_str(), 0755);
    platform::ops().installedUpdateRoot = [r = root] { return r; };
  }
  std::string content() const {
    auto d = readFile(file);
    return d ? *d : "<" + d.error().message() + ">";
  }
  // Puts raw content in place as a valid writer would leave it (root, 0600, one link).
  void put(const std::string& data, mode_t mode = 0600) const {
    ASSERT_TRUE(mkdirAll(root, 0700));
    ASSERT_TRUE(atomicWriteFile(file, data, mode));
    ASSERT_EQ(::chmod(file.c_str(), mode), 0);
  }
  std::vector<std::string> strays() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(root)) {
      auto n = e.path().filename().string();
      if (n.starts_with(".roles-")) out.push_back(n);
    }
    return out;
  }
};

std::vector<ClientRole> rolesFor(const std::string& user, const std::string& image) {
  return installRoleRecords(user, image, std::nullopt);
}

std::vector<ClientRole> concat(std::vector<ClientRole> a, const std::vector<ClientRole>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

template <class R>
std::string errText(const R& r) {
  return r ? std::string() : r.error().message();
}

TEST(LocalRolesTest, InstallRecordsAreTheThreeFixedRows) {
  auto two = installRoleRecords("501", kImageA, std::nullopt);
  auto three = installRoleRecords("501", kImageA, kImageB);
  ASSERT_EQ(two.size(), 2u);
  ASSERT_EQ(three.size(), 3u);
  EXPECT_EQ(
      json::encode(three[0]),
      R"({"role":"daemon","user":"501","image_id":")" + kImageA +
          R"(","capabilities":["nfs_config_v1","nfs_access_probe_v1","wsl_install_v1","client_trust_update_v1","guest_runtime_firewall_v1"]})");
  EXPECT_EQ(json::encode(three[1]), R"({"role":"update-manager","user":"501","image_id":")" + kImageA +
                                        R"(","capabilities":["background_update_v1","client_trust_update_v1"]})");
  EXPECT_EQ(three[2].ImageID, kImageB);
  EXPECT_EQ(three[2].Capabilities, three[0].Capabilities);
  EXPECT_EQ(two, std::vector<ClientRole>(three.begin(), three.begin() + 2));
}

// Enrolment history across writes: the written file, byte for byte where it matters.
TEST(LocalRolesTest, WritesMergePerUserAndKeepTheFormerRolesAsPrevious) {
  RolesFixture f;
  ASSERT_TRUE(writeLocalRoles(rolesFor("501", kImageA)));
  ASSERT_TRUE(writeLocalRoles(rolesFor("502", kImageC)));
  auto first = readLocalRoles();
  ASSERT_TRUE(first) << errText(first);
  EXPECT_EQ(first->Current, concat(rolesFor("502", kImageC), rolesFor("501", kImageA)));
  EXPECT_TRUE(first->Previous.empty());
  EXPECT_EQ(f.content().find("previous"), std::string::npos) << "an empty previous list is left out";

  // The same roles again: nothing changes, no previous entry appears.
  std::string before = f.content();
  ASSERT_TRUE(writeLocalRoles(rolesFor("501", kImageA)));
  EXPECT_EQ(f.content(), before);

  // New roles for 501: they come first, 502 stays, the former 501 roles become previous.
  ASSERT_TRUE(writeLocalRoles(rolesFor("501", kImageB)));
  auto second = readLocalRoles();
  ASSERT_TRUE(second) << errText(second);
  EXPECT_EQ(second->Current, concat(rolesFor("501", kImageB), rolesFor("502", kImageC)));
  EXPECT_EQ(second->Previous, rolesFor("501", kImageA));

  // A second change for 501 drops its older previous roles; a change for 502 keeps 501's.
  ASSERT_TRUE(writeLocalRoles(rolesFor("501", kImageC)));
  ASSERT_TRUE(writeLocalRoles(rolesFor("502", kImageA)));
  auto third = readLocalRoles();
  ASSERT_TRUE(third) << errText(third);
  EXPECT_EQ(third->Current, concat(rolesFor("502", kImageA), rolesFor("501", kImageC)));
  EXPECT_EQ(third->Previous, concat(rolesFor("502", kImageC), rolesFor("501", kImageB)));

  struct stat st {};
  ASSERT_EQ(::stat(f.file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, 0u);
  ASSERT_EQ(::stat(f.root.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(f.content().back(), '}') << "compact JSON without a line feed";
  EXPECT_TRUE(f.strays().empty());
}

TEST(LocalRolesTest, WriterRefusals) {
  struct Case {
    const char* name;
    std::function<void(RolesFixture&)> arrange;
    std::vector<ClientRole> roles;
    std::string error;
  };
  std::vector<ClientRole> seventeen;
  for (int i = 0; i < 17; ++i) seventeen.push_back(rolesFor("501", kImageA)[0]);
  std::vector<ClientRole> fifteenOthers;
  for (int i = 0; i < 15; ++i) fifteenOthers.push_back(rolesFor(std::to_string(600 + i), kImageA)[0]);
  std::vector<Case> cases = {
      {"no roles", nullptr, {}, "helper install roles missing"},
      {"seventeen roles", nullptr, seventeen, "helper install roles missing"},
      {"merged store over capacity", [&](RolesFixture&) { ASSERT_TRUE(writeLocalRoles(fifteenOthers)); },
       rolesFor("501", kImageA), "helper installed role capacity exceeded"},
      {"group-writable parent", [](RolesFixture& f) { ASSERT_EQ(::chmod(f.base.path().c_str(), 0775), 0); },
       rolesFor("501", kImageA), "helper role parent is not protected root authority"},
      {"parent owned by another user", [](RolesFixture& f) { ASSERT_EQ(::chown(f.base.path().c_str(), 1234, 0), 0); },
       rolesFor("501", kImageA), "helper role parent is not protected root authority"},
      {"store directory is a link",
       [](RolesFixture& f) {
         ASSERT_EQ(::mkdir((f.base.path() + "/real").c_str(), 0700), 0);
         ASSERT_EQ(::symlink("real", f.root.c_str()), 0);
       },
       rolesFor("501", kImageA), "helper role parent is not a directory"},
      {"existing store not private",
       [](RolesFixture& f) {
         ASSERT_TRUE(writeLocalRoles(rolesFor("502", kImageC)));
         ASSERT_EQ(::chmod(f.file.c_str(), 0640), 0);
       },
       rolesFor("501", kImageA), "helper role file must be private"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    RolesFixture f;
    if (c.arrange) c.arrange(f);
    std::string before = f.content();
    EXPECT_EQ(errText(writeLocalRoles(c.roles)), c.error);
    EXPECT_EQ(f.content(), before) << "a refused write leaves the store as it was";
    if (std::filesystem::is_directory(f.root)) {
      EXPECT_TRUE(f.strays().empty());
    }
  }
}

TEST(LocalRolesTest, ReaderRefusesUnprotectedOrMalformedFiles) {
  const std::string valid = json::encode(localRoleTrust{1, rolesFor("501", kImageA), {}});
  std::string seventeen;
  for (int i = 0; i < 17; ++i) seventeen += std::string(i ? "," : "") + json::encode(rolesFor("501", kImageA)[0]);
  struct Case {
    const char* name;
    std::function<void(RolesFixture&)> arrange;
    std::string error;  // empty: read succeeds
  };
  std::vector<Case> cases = {
      {"valid", [&](RolesFixture& f) { f.put(valid); }, ""},
      {"exactly 65536 bytes", [&](RolesFixture& f) { f.put(valid + std::string(65536 - valid.size(), ' ')); }, ""},
      {"65537 bytes", [&](RolesFixture& f) { f.put(valid + std::string(65537 - valid.size(), ' ')); },
       "helper role trust too large"},
      {"mode 0640", [&](RolesFixture& f) { f.put(valid, 0640); }, "helper role file must be private"},
      {"group-writable", [&](RolesFixture& f) { f.put(valid, 0620); },
       "helper install image must be protected root-owned regular file"},
      {"two hard links",
       [&](RolesFixture& f) {
         f.put(valid);
         ASSERT_EQ(::link(f.file.c_str(), (f.root + "/second").c_str()), 0);
       },
       "helper install image must be protected root-owned regular file"},
      {"owned by another user",
       [&](RolesFixture& f) {
         f.put(valid);
         ASSERT_EQ(::chown(f.file.c_str(), 501, 20), 0);
       },
       "helper install image must be protected root-owned regular file"},
      {"symbolic link",
       [&](RolesFixture& f) {
         f.put(valid);
         ASSERT_EQ(::rename(f.file.c_str(), (f.root + "/target").c_str()), 0);
         ASSERT_EQ(::symlink("target", f.file.c_str()), 0);
       },
       "helper role trust type invalid"},
      {"directory",
       [&](RolesFixture& f) {
         ASSERT_TRUE(mkdirAll(f.root, 0700));
         ASSERT_EQ(::mkdir(f.file.c_str(), 0700), 0);
       },
       "helper role trust type invalid"},
      {"empty current", [&](RolesFixture& f) { f.put(R"({"schema":1,"current":[]})"); },
       "helper role trust schema invalid"},
      {"schema 2",
       [&](RolesFixture& f) { f.put(R"({"schema":2,"current":[)" + json::encode(rolesFor("501", kImageA)[0]) + "]}"); },
       "helper role trust schema invalid"},
      {"seventeen current", [&](RolesFixture& f) { f.put(R"({"schema":1,"current":[)" + seventeen + "]}"); },
       "helper role trust schema invalid"},
      {"seventeen previous",
       [&](RolesFixture& f) {
         f.put(R"({"schema":1,"current":[)" + json::encode(rolesFor("501", kImageA)[0]) + R"(],"previous":[)" +
               seventeen + "]}");
       },
       "helper role trust schema invalid"},
      {"unknown key", [&](RolesFixture& f) { f.put(R"({"schema":1,"current":[],"extra":true})"); },
       "json: unknown field \"extra\""},
      {"trailing data", [&](RolesFixture& f) { f.put(valid + "{}"); }, "trailing helper update data"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    RolesFixture f;
    c.arrange(f);
    auto r = readLocalRoles();
    EXPECT_EQ(errText(r), c.error);
    // Whatever the reader sees refuses every caller in the same way.
    PeerIdentity id;
    id.Path = kAppPath;
    auto authorized = authorizeLocalPeer(PeerEvidence{"501", kImageA, "1:2", 42, true}, id);
    EXPECT_EQ(errText(authorized), c.error);
  }
  RolesFixture missing;
  auto r = readLocalRoles();
  ASSERT_FALSE(r);
  EXPECT_TRUE(isNotExist(r.error())) << r.error().message();
}

// The decoded store is reused only while the open file is provably the one read before: every
// change below is seen by the next read, also after the file has aged enough to be reused.
TEST(LocalRolesTest, ReaderSeesEveryChangeOfTheFile) {
  RolesFixture f;
  const std::string a = json::encode(localRoleTrust{1, rolesFor("501", kImageA), {}});
  const std::string b = json::encode(localRoleTrust{1, rolesFor("501", kImageB), {}});
  ASSERT_EQ(a.size(), b.size());
  f.put(a);
  // Older than any write to come by more than the timestamp granularity: the reader may reuse it.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  struct Step {
    const char* name;
    std::function<void()> change;
    std::string image;  // of the first current role; empty: the read fails with `error`
    std::string error;
  } steps[] = {
      {"unchanged", [] {}, kImageA, ""},
      {"read again", [] {}, kImageA, ""},
      // Same inode, same size, the modification time put back: only the change time tells.
      {"rewritten in place",
       [&] {
         struct stat before {};
         ASSERT_EQ(::stat(f.file.c_str(), &before), 0);
         UniqueFd fd(::open(f.file.c_str(), O_WRONLY | O_CLOEXEC));
         ASSERT_TRUE(fd);
         ASSERT_EQ(::pwrite(fd.get(), b.data(), b.size(), 0), static_cast<ssize_t>(b.size()));
         const timespec times[2] = {before.st_atim, before.st_mtim};
         ASSERT_EQ(::futimens(fd.get(), times), 0);
       },
       kImageB, ""},
      {"replaced", [&] { f.put(a); }, kImageA, ""},
      {"made readable by its group", [&] { ASSERT_EQ(::chmod(f.file.c_str(), 0640), 0); }, "",
       "helper role file must be private"},
      {"private again", [&] { ASSERT_EQ(::chmod(f.file.c_str(), 0600), 0); }, kImageA, ""},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    s.change();
    auto r = readLocalRoles();
    ASSERT_EQ(errText(r), s.error);
    PeerIdentity id;
    id.Path = kAppPath;
    auto authorized = authorizeLocalPeer(PeerEvidence{"501", kImageB, "1:2", 42, true}, id);
    ASSERT_EQ(errText(authorized), s.error);
    if (!r) continue;
    EXPECT_EQ(r->Current.at(0).ImageID, s.image);
    // Only the store naming image B grants the caller of image B.
    EXPECT_EQ(authorized->MutationAllowed, s.image == kImageB);
  }
}

TEST(LocalRolesTest, AuthorizationFollowsTheCallersUserAndImage) {
  // 501: daemon + update manager for A, daemon for B; 502: update manager for C; 501's old C grant
  // kept in the previous list.
  std::vector<ClientRole> roles = concat(
      installRoleRecords("501", kImageA, kImageB),
      {{"update-manager", "502", kImageC, {"background_update_v1"}}, {"daemon", "501", kImageC, {"nfs_config_v1"}}});
  const std::vector<std::string> daemonCaps = daemonRoleCapabilities();
  std::vector<std::string> appCaps = daemonCaps;
  appCaps.push_back("background_update_v1");
  struct Case {
    const char* name;
    PeerEvidence evidence;
    std::string path;
    std::string error;
    std::vector<std::string> caps;
    bool mutation, manager;
  };
  std::vector<Case> cases = {
      {"app image: both roles, shared capability once",
       {"501", kImageA, "1:2", 42, true},
       kAppPath,
       "",
       appCaps,
       true,
       true},
      {"daemon image",
       {"501", kImageB, "1:2", 42, true},
       "/Applications/Quillmere.app/Contents/MacOS/quillmered",
       "",
       daemonCaps,
       true,
       false},
      {"update-manager only", {"502", kImageC, "1:2", 42, true}, kAppPath, "", {"background_update_v1"}, false, true},
      {"previous grant still counts", {"501", kImageC, "1:2", 42, true}, kAppPath, "", {"nfs_config_v1"}, true, false},
      {"known user, unknown image", {"501", std::string(40, 'd'), "1:2", 42, true}, kAppPath, "", {}, false, false},
      {"known user outside an app bundle",
       {"501", kImageA, "1:2", 42, true},
       "/Users/quill/bin/tool",
       "",
       {},
       false,
       false},
      {"incomplete evidence", {"501", kImageA, "", 42, true}, kAppPath, "", {}, false, false},
      {"other account",
       {"503", kImageA, "1:2", 42, true},
       kAppPath,
       "helper caller account is not installed",
       {},
       false,
       false},
      {"root", {"0", kImageA, "1:2", 42, true}, kAppPath, "helper caller account is not installed", {}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PeerIdentity in;
    in.UID = 501;
    in.PID = 42;
    in.Path = c.path;
    auto id = authorizeLocalRoles(c.evidence, roles, in);
    ASSERT_EQ(errText(id), c.error);
    if (!id) continue;
    EXPECT_EQ(id->User, c.evidence.User);
    EXPECT_EQ(id->StartIdentity, c.evidence.StartIdentity);
    EXPECT_EQ(id->ImageID, c.evidence.ImageID);
    EXPECT_EQ(id->Capabilities, c.caps);
    EXPECT_EQ(id->MutationAllowed, c.mutation);
    EXPECT_EQ(id->UpdateManager, c.manager);
    EXPECT_TRUE(id->Role.empty());
  }
}

// Two processes writing at once, each for its own users: the store lock keeps every grant.
TEST(LocalRolesTest, ConcurrentWritersInTwoProcessesLoseNoGrant) {
  RolesFixture f;
  ASSERT_TRUE(writeLocalRoles(rolesFor("500", kImageA)));
  constexpr int kRounds = 12;
  std::vector<pid_t> children;
  for (int w = 0; w < 2; ++w) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0; i < kRounds; ++i) {
        // Alternating images make every write a real change for that user.
        std::string user = std::to_string(600 + w * 10 + i % 3);
        if (!writeLocalRoles(rolesFor(user, i % 2 ? kImageB : kImageC))) ::_exit(1);
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto trust = readLocalRoles();
  ASSERT_TRUE(trust) << errText(trust);
  std::set<std::string> users;
  for (const auto& r : trust->Current) users.insert(r.User);
  EXPECT_EQ(users, (std::set<std::string>{"500", "600", "601", "602", "610", "611", "612"}));
  EXPECT_EQ(trust->Current.size(), 14u);
  EXPECT_EQ(trust->Previous.size(), 12u);
  EXPECT_TRUE(f.strays().empty());
}

// The role writers share the update store's lock: while an update step holds it, a writer waits
// until its context ends and runs nothing.
TEST(LocalRolesTest, WritersWaitForTheStoreLockAndGiveUpWithTheirContext) {
  RolesFixture f;
  ASSERT_TRUE(writeLocalRoles(rolesFor("501", kImageA)));
  auto store = helperupdate::NewProtectedStore(f.root);
  ASSERT_TRUE(store);
  auto held = store->Lock(background());
  ASSERT_TRUE(held);
  auto [ctx, cancel] = withTimeout(background(), std::chrono::milliseconds(100));
  bool ran = false;
  auto s = withLocalRolesLock(ctx, [&]() -> Status {
    ran = true;
    return ok();
  });
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().is(ErrDeadlineExceeded)) << s.error().message();
  EXPECT_FALSE(ran);
  held->unlock();
  auto [ctx2, cancel2] = withTimeout(background(), std::chrono::seconds(5));
  EXPECT_TRUE(withLocalRolesLock(ctx2, [&]() -> Status {
    ran = true;
    return ok();
  }));
  EXPECT_TRUE(ran);
  // The work's error comes back as it is.
  EXPECT_EQ(errText(withLocalRolesLock(ctx2, [] { return Status(fail("work failed")); })), "work failed");
}

TEST(InstallRolesTest, CommandLineShapes) {
  const std::string flag = kInstallRolesFlag;
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  std::vector<Case> cases = {
      {{"helper", flag, "--user"}, 2},
      {{"helper", flag, "--user", "501", "--client-bundle"}, 2},
      {{"helper", flag, "--user", "501", "--client-bundle", kInstallWorkBundle, "x"}, 2},
      {{"helper", flag, "--uid", "501"}, 2},
      {{"helper", "--other", "--user", "501"}, 2},
      {{"helper", flag, "--user", "0"}, 1},
      {{"helper", flag, "--user", "-1"}, 1},
      {{"helper", flag, "--user", "+501"}, 1},
      {{"helper", flag, "--user", "quill"}, 1},
      {{"helper", flag, "--user", "4294967296"}, 1},
      // Well formed, but this test program is not the installed helper.
      {{"helper", flag, "--user", "501"}, 1},
      {{"helper", flag, "--user", "4294967295"}, 1},
  };
  RolesFixture f;
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    EXPECT_EQ(runInstallRoles(c.args), c.status);
  }
  // Run from the stable path, the bundle option must name the one work bundle.
  platform::ops().selfExecutable = []() -> Result<std::string> {
    return std::string("/Library/PrivilegedHelperTools/com.quillmere.privilegedhelper.app/Contents/MacOS/quillmere");
  };
  EXPECT_EQ(runInstallRoles({"helper", flag, "--user", "501", "--client-bundle", "/Applications/Quillmere.app"}), 2);
  EXPECT_EQ(runInstallRoles({"helper", flag, "--user", "501", "--bundle", kInstallWorkBundle}), 2);
  EXPECT_FALSE(std::filesystem::exists(f.root)) << "nothing is written before the roles are measured";
}

TEST(InstallRolesTest, CodeIdentityComesFromAProtectedFileAndTheToolsHashLine) {
  RolesFixture f;
  ASSERT_TRUE(mkdirAll(f.root, 0700));
  const std::string exe = f.root + "/quillmere";
  ASSERT_TRUE(atomicWriteFile(exe, "binary", 0775));
  // Refused before the code-signing tool runs (which this host does not have).
  EXPECT_EQ(errText(installedFileCDHash(exe)), "helper install image must be protected root-owned regular file");
  ASSERT_EQ(::chmod(exe.c_str(), 0755), 0);
  ASSERT_EQ(::link(exe.c_str(), (exe + "-copy").c_str()), 0);
  EXPECT_EQ(errText(installedFileCDHash(exe)), "helper install image must be protected root-owned regular file");
  EXPECT_FALSE(installedFileCDHash(f.root + "/missing"));

  const std::string h = "0123456789abcdef0123456789abcdef01234567";
  struct Case {
    std::string output, hash;
  };
  std::vector<Case> cases = {
      {"Executable=/x\nIdentifier=q\nCDHash=" + h + "\nSignature=adhoc\n", h},
      {"CDHash=" + h, h},
      {"CDHash=" + std::string(40, 'f') + "\nCDHash=" + h + "\n", std::string(40, 'f')},
      {"CDHash=" + std::string(40, 'F') + "\n", ""},
      {"CDHash=" + h + "0\n", ""},
      {" CDHash=" + h + "\n", ""},
      {"CDHash=" + h + "\r\n", ""},
      {"CandidateCDHash sha256=" + h + "\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    auto got = cdHashFromCodesignOutput(c.output);
    if (c.hash.empty()) {
      EXPECT_EQ(errText(got), "installed executable CDHash unavailable");
    } else {
      EXPECT_EQ(got.value_or(""), c.hash);
    }
  }
}

}  // namespace
}  // namespace quillmere::privilegedhelper
