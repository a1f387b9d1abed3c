// Enrollment of a store, its recovery copy, the canary and the clean-up after a transaction.
#include "helperupdate/enrollment.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "platform/ops.hpp"
#include "unit/helperupdate/bundle_fixture.hpp"
#include "unit/helperupdate/release_fixture.hpp"

namespace quillmere::testsupport {
namespace {

template <class R>
std::string errText(const R& r) {
  return r ? std::string() : r.error().message();
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class EnrollTest : public StoreTest {
 protected:
  Status enroll(const SignedRelease& r, const Policy& p) {
    quillmere::StringReader reader(r.bytes);
    return Enroll(background(), store_, r.version.Envelope.Authorization.data, r.version.Envelope.Signature.data,
                  reader, p);
  }
  Status enroll(const SignedRelease& r) { return enroll(r, signer_.policy()); }

  ReleaseSigner signer_;
};

TEST_F(EnrollTest, AppBundleReleaseBecomesCurrentWithItsRecoveryCopy) {
  SignedRelease r = signer_.make(5, LayoutAppBundle, outer_.path());
  auto s = enroll(r);
  ASSERT_TRUE(s) << s.error().message();
  const std::string sha = r.version.Authorization.SHA256;

  auto st = store_.Read(background());
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->Sequence, 5u);
  EXPECT_EQ(st->Current, r.version);
  EXPECT_FALSE(st->Previous);
  EXPECT_FALSE(st->Transaction);
  EXPECT_EQ(readFile(storeFile("active")).value_or(""), sha);
  EXPECT_EQ(store_.RecoveryVersion().value_or(Version{}), r.version);
  EXPECT_EQ(store_.Policy().value_or(Policy{}), signer_.policy());
  for (const char* name : {"policy.json", "recovery.json", "state.json", "active"})
    EXPECT_EQ(modeOf(storeFile(name)), 0600u) << name;

  // The recovery copy matches the version's own index, byte for byte.
  EXPECT_TRUE(store_.verifyBundleAt(background(), "recovery.app", r.version.Authorization));
  EXPECT_EQ(modeOf(storeFile("recovery.app")), 0700u);
  EXPECT_EQ(modeOf(storeFile("recovery.app/Contents/MacOS/quillmere")), 0755u);
  EXPECT_EQ(store_.RecoveryPath(), storePath_ + "/recovery.app/Contents/MacOS/quillmere");
  EXPECT_EQ(readFile(store_.RecoveryPath()).value_or(""), r.executable);

  // Enrolling again changes nothing.
  auto before = storeNames();
  std::string policyBefore = readFile(storeFile("policy.json")).value_or("");
  SignedRelease later = signer_.make(6, LayoutAppBundle, outer_.path());
  EXPECT_EQ(errText(enroll(later)), "helper update trust already installed or inaccessible");
  EXPECT_EQ(storeNames(), before);
  EXPECT_EQ(readFile(storeFile("policy.json")).value_or(""), policyBefore);
}

TEST_F(EnrollTest, ExecutableReleaseGetsAPrivateRecoveryExecutable) {
  SignedRelease r = signer_.make(3, LayoutExecutable, outer_.path());
  auto s = enroll(r);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(readFile(storeFile("recovery")).value_or(""), r.bytes);
  EXPECT_EQ(modeOf(storeFile("recovery")), 0700u);
  EXPECT_EQ(store_.RecoveryPath(), storePath_ + "/recovery");
}

TEST_F(EnrollTest, Refusals) {
  struct Row {
    std::string name;
    std::function<void(SignedRelease&, Policy&, const std::string& store)> setup;
    std::string err;
    std::vector<std::string> namesAfter;  // empty: nothing at all in the store
  } rows[] = {
      {"trust key of 31 bytes", [](SignedRelease&, Policy& p, const std::string&) { p.PublicKey.data.resize(31); },
       "helper release trust key missing"},
      {"sequence 0",
       [this](SignedRelease& r, Policy&, const std::string&) {
         r.version.Authorization.Sequence = 0;
         r.version.Envelope = signer_.sign(r.version.Authorization);
       },
       "helper update sequence or version invalid"},
      {"signed by another key",
       [](SignedRelease& r, Policy&, const std::string&) { r.version.Envelope.Signature.data[0] ^= 1; },
       "helper update authorization signature invalid"},
      {"policy.json unreadable as a name",
       [](SignedRelease&, Policy&, const std::string& store) {
         ASSERT_EQ(::mkdir((store + "/policy.json").c_str(), 0700), 0);
       },
       "helper update trust already installed or inaccessible",
       {"policy.json"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    TearDown();
    SetUp();
    SignedRelease rel = signer_.make(4, LayoutExecutable, outer_.path());
    Policy p = signer_.policy();
    r.setup(rel, p, storePath_);
    EXPECT_EQ(errText(enroll(rel, p)), r.err);
    auto names = storeNames();
    std::erase(names, "update.lock");
    EXPECT_EQ(names, r.namesAfter);
  }
}

TEST_F(EnrollTest, InterruptedEnrollmentIsRefusedUntilTheCopyIsRemoved) {
  SignedRelease r = signer_.make(4, LayoutExecutable, outer_.path());
  // The first run died after the recovery copy: it stays, and no policy marks the store enrolled.
  ASSERT_TRUE(enroll(r));
  ASSERT_EQ(::unlink(storeFile("policy.json").c_str()), 0);
  EXPECT_EQ(errText(enroll(r)), "open " + storePath_ + "/recovery: File exists");
  ASSERT_EQ(::unlink(storeFile("recovery").c_str()), 0);
  EXPECT_TRUE(enroll(r));
}

TEST_F(EnrollTest, RecoveryPathFallsBackToWhatTheStoreHolds) {
  EXPECT_EQ(store_.RecoveryPath(), storePath_ + "/recovery");
  ASSERT_EQ(::mkdir(storeFile("recovery.app").c_str(), 0700), 0);
  EXPECT_EQ(store_.RecoveryPath(), storePath_ + "/recovery.app/Contents/MacOS/quillmere");
}

TEST_F(EnrollTest, RecoveryCopyFlushesEveryDirectoryBeforeReturning) {
  SignedRelease r =
      signer_.make(4, LayoutAppBundle, outer_.path(), {BundleItem::file("Contents/Resources/deep/er/data", "x")});
  quillmere::StringReader reader(r.bytes);
  ASSERT_TRUE(store_.Stage(background(), r.version.Authorization, reader));

  // Every directory and file of the copy is handed on towards the device and then made durable by
  // one flush of the file system; the store directory that names the copy is flushed last.
  FlushSteps steps;
  ASSERT_TRUE(copyRecovery(background(), store_, r.version));
  std::string app = storeFile("recovery.app");
  for (std::string d :
       {app, app + "/Contents", app + "/Contents/MacOS", app + "/Contents/Resources", app + "/Contents/Resources/deep",
        app + "/Contents/Resources/deep/er", app + "/Contents/_CodeSignature", app + "/Contents/Resources/deep/er/data",
        app + "/Contents/MacOS/quillmere"}) {
    EXPECT_TRUE(steps.handedOnBeforeFileSystemFlush(d)) << d << " not flushed";
  }
  // The store directory is flushed last, after the copy is complete.
  ASSERT_FALSE(steps.steps().empty());
  EXPECT_EQ(steps.steps().back().kind, FlushSteps::Kind::Full);
  EXPECT_EQ(steps.steps().back().path, storePath_);
  // A second copy to the same name is refused without touching it.
  EXPECT_FALSE(copyRecovery(background(), store_, r.version));
  EXPECT_TRUE(store_.verifyBundleAt(background(), "recovery.app", r.version.Authorization));
}

TEST_F(EnrollTest, CanaryLeavesNothingBehind) {
  EXPECT_TRUE(Canary(background(), store_));
  EXPECT_TRUE(storeNames().empty());

  struct Row {
    std::string name;
    std::function<Status(int fd)> flush;
    std::string err;
  } rows[] = {
      {"flush fails", [](int) -> Status { return fail("flush refused"); }, "flush refused"},
      // Something else writes to the file between the write and the read-back.
      {"bytes changed",
       [](int fd) -> Status {
         EXPECT_EQ(::pwrite(fd, "x", 1, 0), 1);
         return {};
       },
       "helper private canary failed"},
      {"bytes added",
       [](int fd) -> Status {
         EXPECT_EQ(::pwrite(fd, "x", 1, 32), 1);
         return {};
       },
       "helper private canary failed"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    platform::OpsOverride p;
    platform::ops().fullFlush = r.flush;
    EXPECT_EQ(errText(Canary(background(), store_)), r.err);
    EXPECT_TRUE(storeNames().empty());
  }
  auto [ctx, cancel] = withCancel(background());
  cancel();
  EXPECT_EQ(errText(Canary(ctx, store_)), "context canceled");
}

class CleanupTest : public EnrollTest {
 protected:
  void SetUp() override {
    EnrollTest::SetUp();
    old_ = signer_.make(5, LayoutAppBundle, outer_.path());
    next_ = signer_.make(6, LayoutAppBundle, outer_.path());
    ASSERT_TRUE(enroll(old_));
    quillmere::StringReader reader(next_.bytes);
    ASSERT_TRUE(store_.Stage(background(), next_.version.Authorization, reader));

    State st = *store_.Read(background());
    Journal j;
    j.Schema = 1;
    j.Transaction = std::string(48, 'c');
    j.Nonce = std::string(48, 'd');
    j.Phase = "rolled_back";
    j.WorkerAttempts = 2;
    j.Previous = old_.version;
    j.Candidate = next_.version;
    j.Failure = "candidate health failed";
    st.Sequence = 6;
    st.Transaction = j;
    ASSERT_TRUE(store_.Save(background(), st));
  }
  std::string displaced(const std::string& id, int attempt, const SignedRelease& r) {
    return displacedBundleName(id, static_cast<uint32_t>(attempt), r.version.Authorization.SHA256);
  }
  void makeDisplaced(const std::string& name) {
    ASSERT_EQ(::mkdir(storeFile(name).c_str(), 0700), 0);
    ASSERT_TRUE(atomicWriteFile(storeFile(name) + "/file", "x", 0600));
  }
  void changeJournal(const std::function<void(State&)>& change) {
    State st = *store_.Read(background());
    change(st);
    ASSERT_TRUE(store_.Save(background(), st));
  }

  SignedRelease old_, next_;
};

TEST_F(CleanupTest, RemovesTheMovedAsideBundlesOfEveryAttempt) {
  const std::string id(48, 'c');
  std::vector<std::string> ours = {displaced(id, 1, old_), displaced(id, 1, next_), displaced(id, 2, old_),
                                   displaced(id, 2, next_)};
  // A third attempt never ran, and another transaction's names are not this one's.
  std::vector<std::string> kept = {displaced(id, 3, old_), displaced(std::string(48, 'e'), 1, old_)};
  EXPECT_EQ(ours[0], "displaced-" + id + "-1-" + old_.version.Authorization.SHA256.substr(0, 12) + ".app");
  for (const auto& n : ours) makeDisplaced(n);
  for (const auto& n : kept) makeDisplaced(n);

  ASSERT_TRUE(CleanupTransactionArtifacts(background(), store_, id));
  auto names = storeNames();
  for (const auto& n : ours) EXPECT_EQ(std::count(names.begin(), names.end(), n), 0) << n;
  for (const auto& n : kept) EXPECT_EQ(std::count(names.begin(), names.end(), n), 1) << n;
  // Missing names are no error.
  EXPECT_TRUE(CleanupTransactionArtifacts(background(), store_, id));
}

TEST_F(CleanupTest, Refusals) {
  const std::string id(48, 'c');
  const std::string needs = "helper cleanup requires its completed transaction";
  struct Row {
    std::string name;
    std::function<void(State&)> change;
    std::string id;
    std::string err;
  } rows[] = {
      {"still verifying", [](State& s) { s.Transaction->Phase = "verifying"; }, id, needs},
      {"another transaction", {}, std::string(48, 'e'), needs},
      {"no transaction", [](State& s) { s.Transaction.reset(); }, id, needs},
      {"unusable digest", [](State& s) { s.Transaction->Candidate.Authorization.SHA256 = "../../x"; }, id,
       "helper cleanup version invalid"},
      {"current damaged", [](State& s) { s.Current.Authorization.Size++; }, id,
       "protected helper version content changed"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    TearDown();
    SetUp();
    const std::string name = displaced(id, 1, old_);
    makeDisplaced(name);
    if (r.change) changeJournal(r.change);
    EXPECT_EQ(errText(CleanupTransactionArtifacts(background(), store_, r.id)), r.err);
    if (r.name != "unusable digest") {
      auto names = storeNames();
      EXPECT_EQ(std::count(names.begin(), names.end(), name), 1) << "removed despite the refusal";
    }
  }
}

}  // namespace
}  // namespace quillmere::testsupport
