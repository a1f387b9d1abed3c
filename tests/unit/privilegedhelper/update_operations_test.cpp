// The update operations on the socket over an enrolled store in a temporary directory: role
// gates, payload and source-path rules, status, and the health answer.
#include "privilegedhelper/update_operations.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "helperupdate/enrollment.hpp"
#include "platform/ops.hpp"
#include "privilegedhelper/health_check.hpp"
#include "privilegedhelper/ops.hpp"
#include "privilegedhelper/run.hpp"
#include "unit/helperupdate/release_fixture.hpp"

namespace quillmere::testsupport {
namespace {

using namespace quillmere::privilegedhelper;
namespace hu = quillmere::helperupdate;

class UpdateOpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto t = TempDir::create("/tmp", "qm-update-ops-");
    ASSERT_TRUE(t);
    outer_ = std::move(*t);
    storePath_ = outer_.path() + "/store";
    ASSERT_EQ(::mkdir(storePath_.c_str(), 0700), 0);
    auto s = hu::NewProtectedStore(storePath_);
    ASSERT_TRUE(s);
    store_ = std::move(*s);
    r1_ = signer_.make(1, hu::LayoutExecutable, outer_.path());
    r2_ = signer_.make(2, hu::LayoutExecutable, outer_.path());
    StringReader reader(r1_.bytes);
    auto e = hu::Enroll(background(), store_, r1_.version.Envelope.Authorization.data,
                        r1_.version.Envelope.Signature.data, reader, signer_.policy());
    ASSERT_TRUE(e) << e.error().message();
    auto& ops = platform::ops();
    ops.installedUpdateRoot = [this] { return storePath_; };
    ops.selfExecutable = [this]() -> Result<std::string> { return self_; };
    self_ = storePath_ + "/" + r1_.version.Authorization.SHA256;
  }

  // Stages and activates the release: the helper runs it from its slot.
  void activate(const SignedRelease& r) {
    StringReader reader(r.bytes);
    ASSERT_TRUE(store_.Stage(background(), r.version.Authorization, reader));
    ASSERT_TRUE(store_.Activate(background(), r.version));
    self_ = storePath_ + "/" + r.version.Authorization.SHA256;
  }

  void openJournal(std::string_view phase) {
    testsupport::saveJournal(store_, "tx-1", 'e', phase, r1_.version, r2_.version);
  }

  Message call(std::string_view op, std::string payload, const PeerIdentity& who) {
    Message m;
    m.ID = 9;
    m.Op = std::string(op);
    m.Payload.bytes = std::move(payload);
    return handleUpdate(background(), m, who);
  }

  static PeerIdentity manager() {
    PeerIdentity p;
    p.User = "501";
    p.UID = 501;
    p.Role = "update-manager";
    p.UpdateManager = true;
    p.Capabilities = {"background_update_v1"};
    return p;
  }
  static PeerIdentity recovery() {
    PeerIdentity p;
    p.User = "0";
    p.Role = "recovery";
    return p;
  }
  std::string healthRequest(std::string nonce) { return json::encode(HealthRequest{std::move(nonce)}); }

 public:
  platform::OpsOverride restore_;
  TempDir outer_;
  std::string storePath_, self_;
  hu::ProtectedStore store_;
  ReleaseSigner signer_;
  SignedRelease r1_, r2_;
};

TEST_F(UpdateOpsTest, RoleGates) {
  PeerIdentity managerAsRecovery = manager();
  managerAsRecovery.Role = "update-manager";
  struct Case {
    std::string_view op;
    PeerIdentity who;
    bool denied;
  } cases[] = {
      {OpHelperUpdateStatus, manager(), false},
      {OpHelperUpdateStatus, recovery(), true},
      {OpHelperUpdatePrepare, recovery(), true},
      {OpHelperUpdateHealth, manager(), true},  // the update-manager flag does not suffice
      {OpHelperUpdateHealth, recovery(), false},
      {OpHelperUpdateStatus, PeerIdentity{}, true},
  };
  for (const auto& c : cases) {
    Message r = call(c.op, "{}", c.who);
    EXPECT_EQ(r.Op, c.op);
    if (c.denied) {
      EXPECT_EQ(r.Status, StatusDenied) << c.op;
      EXPECT_EQ(r.Error, "helper update role denied") << c.op;
    } else {
      EXPECT_NE(r.Status, StatusDenied) << c.op << ": " << r.Error;
    }
  }
}

TEST_F(UpdateOpsTest, StatusFollowsTheJournal) {
  Message none = call(OpHelperUpdateStatus, "", manager());
  EXPECT_EQ(none.Status, StatusOK);
  EXPECT_EQ(none.Payload.bytes, "{}");
  openJournal(hu::PhaseVerifying);
  Message open = call(OpHelperUpdateStatus, "", manager());
  EXPECT_EQ(open.Payload.bytes, R"({"transaction":"tx-1","phase":"verifying"})");
  EXPECT_TRUE(updateMaintenanceActive());
}

TEST_F(UpdateOpsTest, PrepareRefusesBadRequestsWithoutTouchingTheStore) {
  const std::string envelope = json::encode(r2_.version.Envelope);
  auto request = [&](const std::string& path) {
    return "{\"envelope\":" + envelope + ",\"source_path\":" + json::encode(path) + "}";
  };
  const std::string artifact = outer_.path() + "/artifact";
  ASSERT_TRUE(atomicWriteFile(artifact, r2_.bytes, 0644));
  ASSERT_EQ(::chown(artifact.c_str(), 502, 502), 0);
  const std::string before = readFile(storePath_ + "/state.json").value_or("");

  struct Case {
    std::string payload, error;
  } cases[] = {
      {request("relative/path"), "helper source path invalid"},
      {request(""), "helper source path invalid"},
      {request("/" + std::string(4096, 'a')), "helper source path invalid"},
      {request(artifact) + request(artifact), "trailing helper update data"},
      {std::string(262145, ' '), "helper update metadata too large"},
      {request(artifact), "helper artifact source is not peer-owned regular file"},  // owned by 502
  };
  for (const auto& c : cases) {
    Message r = call(OpHelperUpdatePrepare, c.payload, manager());
    EXPECT_EQ(r.Status, StatusFailed);
    EXPECT_EQ(r.Error, c.error) << c.payload.substr(0, 80);
  }
  std::string extra = request(artifact);
  extra.insert(1, "\"extra\":1,");
  Message r = call(OpHelperUpdatePrepare, extra, manager());
  EXPECT_EQ(r.Status, StatusFailed);
  EXPECT_NE(r.Error.find("extra"), std::string::npos) << r.Error;
  EXPECT_EQ(readFile(storePath_ + "/state.json").value_or(""), before);
  EXPECT_FALSE(lstatPath(storePath_ + "/" + r2_.version.Authorization.SHA256));
}

TEST_F(UpdateOpsTest, HealthAnswersForTheJournalsReleaseOnly) {
  // No transaction, and an empty nonce even with one, are refused alike.
  EXPECT_EQ(call(OpHelperUpdateHealth, healthRequest(std::string(64, 'e')), recovery()).Error,
            "helper health transaction mismatch");
  openJournal(hu::PhaseVerifying);
  for (const std::string& nonce : {std::string(), std::string(64, 'f')})
    EXPECT_EQ(call(OpHelperUpdateHealth, healthRequest(nonce), recovery()).Error, "helper health transaction mismatch");

  // The candidate runs from the active slot once switched.
  activate(r2_);
  Message fwd = call(OpHelperUpdateHealth, healthRequest(std::string(64, 'e')), recovery());
  ASSERT_EQ(fwd.Status, StatusOK) << fwd.Error;
  UpdateHealthPayload p;
  ASSERT_TRUE(json::decodeStrict(fwd.Payload.bytes, p));
  EXPECT_EQ(p.SHA256, r2_.version.Authorization.SHA256);
  EXPECT_EQ(p.Nonce, std::string(64, 'e'));
  EXPECT_EQ(p.ABI, 1);
  EXPECT_TRUE(p.Canary);
  EXPECT_EQ(p.Capabilities, r2_.version.Authorization.Capabilities);

  // While rolling back, the previous release is the one to prove.
  openJournal(hu::PhaseRollingBack);
  activate(r1_);
  Message back = call(OpHelperUpdateHealth, healthRequest(std::string(64, 'e')), recovery());
  ASSERT_EQ(back.Status, StatusOK) << back.Error;
  ASSERT_TRUE(json::decodeStrict(back.Payload.bytes, p));
  EXPECT_EQ(p.SHA256, r1_.version.Authorization.SHA256);

  // A process elsewhere than the active slot, or whose bytes differ, proves nothing.
  self_ = outer_.path() + "/copy";
  EXPECT_EQ(call(OpHelperUpdateHealth, healthRequest(std::string(64, 'e')), recovery()).Error,
            "helper running image is not active protected slot");
  // The previous release still active while the journal names the candidate.
  openJournal(hu::PhaseVerifying);
  self_ = storePath_ + "/" + r1_.version.Authorization.SHA256;
  EXPECT_EQ(call(OpHelperUpdateHealth, healthRequest(std::string(64, 'e')), recovery()).Error,
            "helper process image differs from authorized slot");
}

TEST_F(UpdateOpsTest, AStoreThatCannotBeReadHoldsChangesBack) {
  EXPECT_FALSE(updateMaintenanceActive());
  ASSERT_TRUE(atomicWriteFile(storePath_ + "/state.json", "{", 0600));
  EXPECT_TRUE(updateMaintenanceActive());
  EXPECT_EQ(call(OpHelperUpdateStatus, "", manager()).Status, StatusFailed);
}

// A store whose policy names another target is not the installed store: it holds changes back
// like one that cannot be opened, even with no transaction in its state.
TEST_F(UpdateOpsTest, APolicyForAnotherTargetHoldsChangesBack) {
  auto policy = store_.Policy();
  ASSERT_TRUE(policy);
  policy->Platform = "windows";
  ASSERT_TRUE(store_.atomicWrite(hu::PolicyFileName, json::encode(*policy), 0600));
  EXPECT_TRUE(updateMaintenanceActive());
  EXPECT_EQ(call(OpHelperUpdateStatus, "", manager()).Error, "installed helper policy target mismatch");
}

// The worker's refusals that come before the engine; each leaves the state file as it was.
TEST_F(UpdateOpsTest, RecoveryWorkerRefusesBeforeActing) {
  const std::string before = readFile(storePath_ + "/state.json").value_or("");
  struct Case {
    const char* name;
    std::function<void(UpdateOpsTest&)> arrange;
    std::vector<std::string> args;
    int status;
    std::string stderrText;
  } cases[] = {
      {"extra argument", [](UpdateOpsTest&) {}, {"quillmere", "--quillmere-helper-recovery", "x"}, 2, ""},
      {"run from a copy elsewhere",
       [](UpdateOpsTest& t) { t.self_ = t.outer_.path() + "/recovery"; },
       {"quillmere", "--quillmere-helper-recovery"},
       1,
       "helper recovery requires protected installed executable\n"},
      {"no store",
       [](UpdateOpsTest& t) { t.storePath_ = t.outer_.path() + "/missing"; },
       {"quillmere", "--quillmere-helper-recovery"},
       1,
       "helper recovery installation unavailable\n"},
      {"no journal",
       [](UpdateOpsTest& t) { t.self_ = t.store_.RecoveryPath(); },
       {"quillmere", "--quillmere-helper-recovery"},
       1,
       ""},
      {"image differs",
       [](UpdateOpsTest& t) {
         // The recovery release's bytes at the recovery path are changed.
         t.self_ = t.store_.RecoveryPath();
         ASSERT_TRUE(atomicWriteFile(t.self_, "changed", 0700));
       },
       {"quillmere", "--quillmere-helper-recovery"},
       1,
       ""},
  };
  const std::string store = storePath_;
  for (const auto& c : cases) {
    storePath_ = store;
    self_ = storePath_ + "/" + r1_.version.Authorization.SHA256;
    c.arrange(*this);
    ::testing::internal::CaptureStderr();
    int status = runRecoveryWorker(c.args);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, c.status) << c.name;
    EXPECT_EQ(err, c.stderrText) << c.name;
  }
  EXPECT_EQ(readFile(store + "/state.json").value_or(""), before);
}

}  // namespace
}  // namespace quillmere::testsupport
