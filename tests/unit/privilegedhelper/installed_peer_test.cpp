#include "privilegedhelper/installed_peer.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include "base/crypto.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "helperupdate/release_signing.hpp"
#include "platform/host.hpp"
#include "platform/ops.hpp"
#include "privilegedhelper/local_roles.hpp"
#include "support/protected_scratch.hpp"

namespace quillmere::privilegedhelper {
namespace {

namespace hu = helperupdate;

constexpr int64_t kNotBefore = 1700000000;
const std::string kAppImage(40, 'a');
const std::string kOtherImage(40, 'b');
const std::string kAppPath = "/Applications/Quillmere.app/Contents/MacOS/quillmere";

template <class R>
std::string errText(const R& r) {
  return r ? std::string() : r.error().message();
}

PeerEvidence evidence(const std::string& user, const std::string& image = kAppImage) {
  return PeerEvidence{user, image, "1700000000:5", 4242, true};
}

PeerIdentity connecting(const std::string& path = kAppPath) {
  PeerIdentity id;
  id.UID = 501;
  id.PID = 4242;
  id.Path = path;
  return id;
}

// An installed store with a signed policy and state, under the build tree.
struct PolicyFixture {
  platform::OpsOverride guard;
  TempDir base = std::move(*TempDir::create(testsupport::protectedScratchParent(), "qm-installed-"));
  std::string root = base.path() + "/HelperUpdate";
  hu::SigningKey key = *hu::GenerateSigningKey();
  hu::Policy policy;

  PolicyFixture() {
    EXPECT_EQ(::mkdir(root.c_str(), 0700), 0);
    platform::ops().installedUpdateRoot = [r = root] { return r; };
    policy.PublicKey.data = key.publicKey;
    policy.Product = "quillmere";
    policy.Platform = "darwin";
    policy.Architecture = "arm64";
    policy.ABI = 1;
    policy.Capabilities = {"nfs_config_v1", "nfs_access_probe_v1", "background_update_v1"};
    policy.Users = {" 501 ", "502"};
    writePolicy();
  }
  hu::ProtectedStore store() const { return std::move(*hu::NewProtectedStore(root)); }
  void writePolicy() const { ASSERT_TRUE(store().atomicWrite("policy.json", json::encode(policy), 0600)); }

  // A release signed by the policy's key, valid from kNotBefore for an hour.
  hu::Version release(uint64_t sequence, std::vector<ClientRole> clients, std::string data = "helper") const {
    hu::Authorization a;
    a.Schema = 1;
    a.Product = "quillmere";
    a.Platform = "darwin";
    a.Architecture = "arm64";
    a.Component = "privileged-helper";
    a.Version = "1." + std::to_string(sequence);
    a.Sequence = sequence;
    a.SHA256 = sha256Hex(data);
    a.Size = static_cast<int64_t>(data.size());
    a.Layout = "helper-executable-v1";
    a.MinimumABI = 1;
    a.MaximumABI = 1;
    a.Capabilities = policy.Capabilities;
    a.Clients = std::move(clients);
    a.NotBefore = kNotBefore;
    a.ExpiresAt = kNotBefore + 3600;  // long past: installed releases do not expire
    return hu::Version{a, *hu::SignAuthorization(key.seed, a)};
  }
  void writeState(const hu::Version& current, std::optional<hu::Version> previous = std::nullopt,
                  std::optional<hu::Journal> tx = std::nullopt) const {
    hu::State s{1, current.Authorization.Sequence, current, std::move(previous), std::move(tx)};
    ASSERT_TRUE(store().Save(background(), s));
  }
};

ClientRole grant(const std::string& role, const std::string& user, const std::string& image,
                 std::vector<std::string> caps) {
  return ClientRole{role, user, image, std::move(caps)};
}

TEST(InstalledPeerTest, WithoutInstalledTrustTheIdentityIsUntouched) {
  platform::OpsOverride guard;
  TempDir base = std::move(*TempDir::create(testsupport::protectedScratchParent(), "qm-installed-"));
  platform::ops().installedUpdateRoot = [r = base.path()] { return r; };
  auto r = authorizeInstalledPeer(evidence("501"), connecting());
  ASSERT_TRUE(r) << errText(r);
  EXPECT_FALSE(r->handled);
  EXPECT_TRUE(r->identity.User.empty());
  EXPECT_TRUE(r->identity.StartIdentity.empty());

  // With only a role store, the local roles decide.
  ASSERT_TRUE(writeLocalRoles(installRoleRecords("501", kAppImage, std::nullopt)));
  r = authorizeInstalledPeer(evidence("501"), connecting());
  ASSERT_TRUE(r) << errText(r);
  EXPECT_TRUE(r->handled);
  EXPECT_EQ(r->identity.User, "501");
  EXPECT_TRUE(r->identity.MutationAllowed);
  EXPECT_TRUE(r->identity.UpdateManager);
  EXPECT_EQ(errText(authorizeInstalledPeer(evidence("502"), connecting())), "helper caller account is not installed");
}

TEST(InstalledPeerTest, PolicyGrantsFollowTheInstalledReleases) {
  const auto daemonNFS = grant("daemon", "installed-user", kAppImage, {"nfs_config_v1"});
  const auto manager = grant("update-manager", "502", kAppImage, {"background_update_v1", "nfs_config_v1"});
  const auto daemonProbe = grant("daemon", "502", kOtherImage, {"nfs_access_probe_v1"});
  struct Case {
    const char* name;
    std::function<void(PolicyFixture&)> arrange;
    PeerEvidence evidence;
    std::string path;
    std::string error;
    std::vector<std::string> caps;
    bool mutation = false, manager = false;
    std::string role;
  };
  auto only = [](std::vector<ClientRole> clients) {
    return [clients](PolicyFixture& f) { f.writeState(f.release(5, clients)); };
  };
  hu::Journal open;
  open.Schema = 1;
  open.Transaction = std::string(48, '1');
  open.Nonce = std::string(48, '2');
  std::vector<Case> cases = {
      {"user listed with blanks", only({daemonNFS}), evidence("501"), kAppPath, "", {"nfs_config_v1"}, true},
      {"installed-user and update-manager; a capability once",
       only({daemonNFS, manager}),
       evidence("502"),
       kAppPath,
       "",
       {"nfs_config_v1", "background_update_v1"},
       true,
       true},
      {"installed-user grants to every listed account",
       only({daemonNFS}),
       evidence("502"),
       kAppPath,
       "",
       {"nfs_config_v1"},
       true},
      {"image of another role gets nothing",
       only({daemonNFS, daemonProbe}),
       evidence("501", kOtherImage),
       kAppPath,
       "",
       {}},
      {"account not listed", only({daemonNFS}), evidence("503"), kAppPath, "helper caller account is not installed"},
      {"root elsewhere than the recovery copy", only({daemonNFS}), evidence("0"), kAppPath,
       "helper caller account is not installed"},
      {"listed account outside an app bundle", only({daemonNFS}), evidence("501"), "/usr/local/bin/tool", "", {}},
      {"two releases grant one capability once",
       [&](PolicyFixture& f) {
         f.writeState(f.release(6, {daemonNFS}), f.release(5, {daemonNFS, daemonProbe}));
       },
       evidence("501"),
       kAppPath,
       "",
       {"nfs_config_v1"},
       true},
      {"previous release no longer verifies",
       [&](PolicyFixture& f) {
         auto previous = f.release(5, {daemonNFS});
         previous.Envelope.Signature.data[0] ^= 1;
         f.writeState(f.release(6, {daemonNFS}), previous);
       },
       evidence("501"), kAppPath, "helper update authorization signature invalid"},
      {"candidate of an open transaction counts",
       [&](PolicyFixture& f) {
         auto tx = open;
         tx.Phase = "verifying";
         tx.Previous = f.release(5, {daemonNFS});
         tx.Candidate = f.release(6, {daemonProbe});
         f.writeState(f.release(5, {daemonNFS}), std::nullopt, tx);
       },
       evidence("502", kOtherImage),
       kAppPath,
       "",
       {"nfs_access_probe_v1"},
       true},
      {"candidate of a rolled-back transaction does not",
       [&](PolicyFixture& f) {
         auto tx = open;
         tx.Phase = "rolled_back";
         tx.Previous = f.release(5, {daemonNFS});
         tx.Candidate = f.release(6, {daemonProbe});
         f.writeState(f.release(5, {daemonNFS}), std::nullopt, tx);
       },
       evidence("502", kOtherImage),
       kAppPath,
       "",
       {}},
      {"policy for another architecture",
       [&](PolicyFixture& f) {
         f.policy.Architecture = "amd64";
         f.writePolicy();
       },
       evidence("501"), kAppPath, "installed helper policy target mismatch"},
      {"policy file not private",
       [&](PolicyFixture& f) { ASSERT_EQ(::chmod((f.root + "/policy.json").c_str(), 0644), 0); }, evidence("501"),
       kAppPath, "helper file ownership invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PolicyFixture f;
    if (c.arrange) c.arrange(f);
    auto r = authorizeInstalledPeer(c.evidence, connecting(c.path));
    ASSERT_EQ(errText(r), c.error);
    if (!r) continue;
    EXPECT_TRUE(r->handled);
    EXPECT_EQ(r->identity.User, c.evidence.User);
    EXPECT_EQ(r->identity.ImageID, c.evidence.ImageID);
    EXPECT_EQ(r->identity.StartIdentity, c.evidence.StartIdentity);
    EXPECT_EQ(r->identity.Capabilities, c.caps);
    EXPECT_EQ(r->identity.MutationAllowed, c.mutation);
    EXPECT_EQ(r->identity.UpdateManager, c.manager);
    EXPECT_EQ(r->identity.Role, c.role);
  }
  // A policy without a state refuses every managed caller.
  PolicyFixture f;
  auto r = authorizeInstalledPeer(evidence("501"), connecting());
  ASSERT_FALSE(r);
  EXPECT_TRUE(isNotExist(r.error())) << r.error().message();
}

TEST(InstalledPeerTest, TheRecoveryWorkerIsRecognisedByItsVerifiedCopy) {
  PolicyFixture f;
  f.writeState(f.release(5, {grant("daemon", "501", kAppImage, {"nfs_config_v1"})}));
  const std::string image = "recovery worker bytes";
  ASSERT_TRUE(f.store().atomicWrite("recovery.json", json::encode(f.release(5, {}, image)), 0600));
  const std::string recovery = f.root + "/recovery";
  ASSERT_TRUE(atomicWriteFile(recovery, image, 0700));

  auto r = authorizeInstalledPeer(evidence("0"), connecting(f.root + "/./recovery"));
  ASSERT_TRUE(r) << errText(r);
  EXPECT_EQ(r->identity.Role, "recovery");
  EXPECT_TRUE(r->identity.Capabilities.empty());
  EXPECT_FALSE(r->identity.MutationAllowed);
  EXPECT_FALSE(r->identity.UpdateManager);

  ASSERT_TRUE(atomicWriteFile(recovery, image + "!", 0700));
  EXPECT_EQ(errText(authorizeInstalledPeer(evidence("0"), connecting(recovery))),
            "helper process image differs from authorized slot");
  // The same path for another user is judged as an ordinary caller.
  EXPECT_EQ(errText(authorizeInstalledPeer(evidence("503"), connecting(recovery))),
            "helper caller account is not installed");
}

TEST(InstalledPeerTest, RunningImageMustBeTheAuthorizedBytes) {
  TempDir dir = std::move(*TempDir::create(testsupport::protectedScratchParent(), "qm-image-"));
  const std::string file = dir.path() + "/exe";
  hu::Authorization exe;
  exe.Layout = "helper-executable-v1";
  exe.SHA256 = sha256Hex("12345");
  exe.Size = 5;
  hu::Authorization bundle = exe;
  bundle.Layout = "helper-app-bundle-v1";
  bundle.SHA256 = std::string(64, '0');
  bundle.Size = 999;
  bundle.EntrySHA256 = sha256Hex("12345");
  bundle.EntrySize = 5;
  ASSERT_EQ(::mkfifo((dir.path() + "/fifo").c_str(), 0600), 0);
  struct Case {
    std::string content;  // empty: use `path` as it is
    std::string path;
    const hu::Authorization* a;
    std::string error;
  };
  std::vector<Case> cases = {
      {"12345", file, &exe, ""},
      {"12345", file, &bundle, ""},
      {"123456", file, &exe, "helper process image differs from authorized slot"},
      {"1234", file, &exe, "helper process image differs from authorized slot"},
      {"12346", file, &exe, "helper process image differs from authorized slot"},
      {"", dir.path(), &exe, "helper process image invalid"},
      {"", dir.path() + "/fifo", &exe, "helper process image invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.content);
    if (!c.content.empty()) {
      ASSERT_TRUE(atomicWriteFile(file, c.content, 0755));
    }
    EXPECT_EQ(errText(verifyRunningProtectedImage(c.path, *c.a)), c.error);
  }
  EXPECT_TRUE(isNotExist(verifyRunningProtectedImage(dir.path() + "/missing", exe).error()));
}

// A record that hands out the readings the test lines up, one per reading.
class ScriptedRecord final : public platform::ProcessRecordHandle {
 public:
  explicit ScriptedRecord(std::vector<Result<platform::ProcessRecord>>& readings) : readings_(readings) {}
  Result<platform::ProcessRecord> startIdentity() override {
    if (readings_.empty()) return fail(Error::make("no reading left"));
    auto next = readings_.front();
    readings_.erase(readings_.begin());
    return next;
  }

 private:
  std::vector<Result<platform::ProcessRecord>>& readings_;
};

TEST(InstalledPeerTest, EvidenceBracketsTheHashBetweenTwoProcessReadings) {
  platform::OpsOverride guard;
  auto& o = platform::ops();
  std::vector<Result<platform::ProcessRecord>> readings;
  int opens = 0;
  o.openProcessRecord = [&](pid_t) -> Result<std::unique_ptr<platform::ProcessRecordHandle>> {
    ++opens;
    return std::unique_ptr<platform::ProcessRecordHandle>(std::make_unique<ScriptedRecord>(readings));
  };
  o.processCDHash = [](pid_t) -> Result<std::string> { return std::string(20, '\xab'); };
  const platform::ProcessRecord same{77, "100:5"};
  struct Case {
    const char* name;
    std::vector<Result<platform::ProcessRecord>> readings;
    std::string error;
  };
  std::vector<Case> cases = {
      {"same process", {same, same}, ""},
      {"pid reused while hashing", {same, platform::ProcessRecord{77, "101:5"}}, "helper peer process changed"},
      {"microseconds differ", {same, platform::ProcessRecord{77, "100:6"}}, "helper peer process changed"},
      {"record of another pid",
       {platform::ProcessRecord{78, "100:5"}, platform::ProcessRecord{78, "100:5"}},
       "helper peer process changed"},
      {"process exited while hashing",
       {same, fail(Error::fromErrno("read /proc/77/stat", ESRCH))},
       "helper peer process changed"},
      {"second reading fails otherwise",
       {same, fail(Error::fromErrno("read /proc/77/stat", EIO))},
       "read /proc/77/stat: Input/output error"},
      {"first reading fails",
       {fail(Error::fromErrno("read /proc/77/stat", ESRCH))},
       "read /proc/77/stat: No such process"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    readings = c.readings;
    opens = 0;
    auto ev = collectPeerEvidence(77, "501");
    ASSERT_EQ(errText(ev), c.error);
    EXPECT_TRUE(readings.empty()) << "the process record is read twice";
    EXPECT_EQ(opens, 1) << "both readings go through one open record";
    if (ev) {
      EXPECT_EQ(*ev, (PeerEvidence{"501", "abababababababababababababababababababab", "100:5", 77, true}));
    }
  }
  o.processCDHash = [](pid_t) -> Result<std::string> { return fail(Error::make("csops failed")); };
  readings = {same, same};
  EXPECT_EQ(errText(collectPeerEvidence(77, "501")), "csops failed");
  o.openProcessRecord = [](pid_t) -> Result<std::unique_ptr<platform::ProcessRecordHandle>> {
    return fail(Error::fromErrno("open /proc/77/stat", ENOENT));
  };
  EXPECT_EQ(errText(collectPeerEvidence(77, "501")), "open /proc/77/stat: No such file or directory");
}

TEST(InstalledPeerTest, TheRealProcessRecordOfThisProcessIsStable) {
  auto record = platform::ops().openProcessRecord(::getpid());
  ASSERT_TRUE(record) << errText(record);
  auto a = (*record)->startIdentity();
  auto b = (*record)->startIdentity();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->pid, ::getpid());
  EXPECT_EQ(a->start, b->start);
  auto ev = collectPeerEvidence(::getpid(), "0");
  ASSERT_TRUE(ev) << errText(ev);
  EXPECT_EQ(ev->StartIdentity, a->start);
  EXPECT_EQ(ev->ImageID, hexEncode(*platform::ops().processCDHash(::getpid())));
}

// A child that names itself like a record's punctuation and waits to be killed.
struct WaitingChild {
  pid_t pid = -1;
  WaitingChild() {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::prctl(PR_SET_NAME, "q) 1 (2) ");
      (void)::write(ready[1], "x", 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char c;
    (void)::read(ready[0], &c, 1);
    ::close(ready[0]);
  }
  void reap() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
  ~WaitingChild() { reap(); }
};

TEST(InstalledPeerTest, AnOpenRecordFailsOnceItsProcessHasExited) {
  WaitingChild child;
  ASSERT_GT(child.pid, 0);
  const pid_t pid = child.pid;
  auto record = platform::ops().openProcessRecord(pid);
  ASSERT_TRUE(record) << errText(record);
  auto live = (*record)->startIdentity();
  ASSERT_TRUE(live) << errText(live);
  EXPECT_EQ(live->pid, pid) << "the name's parentheses and blanks are not fields";
  EXPECT_EQ(live->start, *platform::processStartIdentityDarwin(pid));
  child.reap();
  auto gone = (*record)->startIdentity();
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().errnum(), ESRCH);

  // The same, between the two readings of the evidence.
  WaitingChild hashed;
  ASSERT_GT(hashed.pid, 0);
  platform::OpsOverride guard;
  platform::ops().processCDHash = [&](pid_t) -> Result<std::string> {
    hashed.reap();
    return std::string(20, '\xab');
  };
  EXPECT_EQ(errText(collectPeerEvidence(hashed.pid, "501")), "helper peer process changed");
}

}  // namespace
}  // namespace quillmere::privilegedhelper
