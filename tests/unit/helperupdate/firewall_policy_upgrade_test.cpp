// The firewall policy migration of an enrolled store: which installed policies may be widened, the
// candidate that must ask for the capability, and what stays unchanged when it is refused.
#include "helperupdate/firewall_policy_upgrade.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "helperupdate/enrollment.hpp"
#include "helperupdate/release_signing.hpp"
#include "unit/helperupdate/bundle_fixture.hpp"
#include "unit/helperupdate/release_fixture.hpp"

namespace quillmere::testsupport {
namespace {

template <class R>
std::string errText(const R& r) {
  return r ? std::string() : r.error().message();
}

class FirewallUpgradeTest : public StoreTest {
 protected:
  // A bare-executable "windows" release asking for the given capabilities.
  SignedRelease windowsRelease(uint64_t sequence, std::vector<std::string> capabilities) {
    SignedRelease r;
    r.bytes = "windows helper " + std::to_string(sequence);
    ReleaseOptions o;
    o.platform = "windows";
    o.version = "2." + std::to_string(sequence);
    o.sequence = sequence;
    o.capabilities = std::move(capabilities);
    o.clients = {{"update-manager", "501", std::string(64, 'b'), {"background_update_v1"}}};
    int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    o.notBefore = now - 3600;
    o.expiresAt = now + 86400;
    r.version.Authorization = MakeAuthorization(o, *IdentifyBytes(r.bytes));
    r.version.Envelope = signer_.sign(r.version.Authorization);
    return r;
  }

  Policy windowsPolicy(std::vector<std::string> capabilities) const {
    Policy p = signer_.policy();
    p.Platform = "windows";
    p.Architecture = "arm64";
    p.Capabilities = std::move(capabilities);
    return p;
  }

  void enroll(const SignedRelease& r, const Policy& p) {
    StringReader reader(r.bytes);
    auto s = Enroll(background(), store_, r.version.Envelope.Authorization.data, r.version.Envelope.Signature.data,
                    reader, p);
    ASSERT_TRUE(s) << s.error().message();
  }

  Result<Policy> upgrade(const SignedRelease& r, std::string_view key) {
    StringReader reader(r.bytes);
    return UpgradeFirewallPolicy(background(), store_, key, r.version.Envelope.Authorization.data,
                                 r.version.Envelope.Signature.data, reader);
  }
  std::string key() const { return signer_.policy().PublicKey.data; }
  std::string file(const char* name) const { return readFile(storeFile(name)).value_or(""); }

  ReleaseSigner signer_;
};

TEST(SameCapabilities, SetsCompareWithoutOrderButWithCount) {
  using V = std::vector<std::string>;
  EXPECT_TRUE(sameCapabilities(V{"background_update_v1", "wsl_install_v1"}, previousWindowsCapabilities()));
  EXPECT_FALSE(sameCapabilities(V{"wsl_install_v1", "wsl_install_v1"}, previousWindowsCapabilities()));
  EXPECT_FALSE(sameCapabilities(V{"wsl_install_v1"}, previousWindowsCapabilities()));
  EXPECT_FALSE(sameCapabilities(V{"wsl_install_v1", "other_v1"}, previousWindowsCapabilities()));
}

TEST_F(FirewallUpgradeTest, PreviousStandardPolicyIsWidenedWithTheCandidateStaged) {
  // The installed set lists the previous capabilities in another order.
  enroll(windowsRelease(1, {"background_update_v1"}), windowsPolicy({"background_update_v1", "wsl_install_v1"}));
  const std::string state = file("state.json");
  SignedRelease next = windowsRelease(2, {"guest_runtime_firewall_v1", "background_update_v1"});

  auto p = upgrade(next, key());
  ASSERT_TRUE(p) << errText(p);
  EXPECT_EQ(p->Capabilities, currentWindowsCapabilities());
  EXPECT_EQ(store_.Policy().value_or(Policy{}), *p);
  EXPECT_EQ(file("state.json"), state);
  EXPECT_TRUE(store_.Verify(background(), next.version));

  // Again with no update in flight: the same candidate is checked and staged, the same policy written.
  const std::string policy = file("policy.json");
  auto again = upgrade(next, key());
  ASSERT_TRUE(again) << errText(again);
  EXPECT_EQ(file("policy.json"), policy);
}

TEST_F(FirewallUpgradeTest, RefusalsLeaveThePolicyAsItWas) {
  struct Case {
    const char* name;
    Policy installed;
    std::vector<std::string> candidateCapabilities;
    bool otherKey;
    std::string error;
  } cases[] = {
      {"darwin policy",
       signer_.policy(),
       {"guest_runtime_firewall_v1", "background_update_v1"},
       false,
       "firewall policy migration trust target mismatch"},
      {"another signer",
       windowsPolicy(previousWindowsCapabilities()),
       {"guest_runtime_firewall_v1", "background_update_v1"},
       true,
       "firewall policy migration trust target mismatch"},
      {"repeated capability",
       windowsPolicy({"wsl_install_v1", "background_update_v1", "background_update_v1"}),
       {"guest_runtime_firewall_v1", "background_update_v1"},
       false,
       "firewall policy migration requires the standard Windows policy"},
      {"candidate without the capability",
       windowsPolicy(previousWindowsCapabilities()),
       {"wsl_install_v1", "background_update_v1"},
       false,
       "signed candidate does not request the firewall capability"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    Policy installed = c.installed;
    if (installed.Platform == "darwin") {
      enroll(signer_.make(1, LayoutExecutable, outer_.path()), installed);
    } else {
      enroll(windowsRelease(1, {"background_update_v1"}), installed);
    }
    const std::string policy = file("policy.json");
    std::string k = key();
    if (c.otherKey) k[0] ^= 1;
    EXPECT_EQ(errText(upgrade(windowsRelease(2, c.candidateCapabilities), k)), c.error);
    EXPECT_EQ(file("policy.json"), policy);
  }
}

TEST_F(FirewallUpgradeTest, AnUpdateInFlightBlocksAMigrationNotYetMade) {
  SignedRelease first = windowsRelease(1, {"background_update_v1"});
  enroll(first, windowsPolicy(previousWindowsCapabilities()));
  saveJournal(store_, "tx-1", 'a', PhaseVerifying, first.version, first.version);
  const std::string policy = file("policy.json");
  EXPECT_EQ(errText(upgrade(windowsRelease(2, {"guest_runtime_firewall_v1", "background_update_v1"}), key())),
            "helper update already in progress");
  EXPECT_EQ(file("policy.json"), policy);
}

}  // namespace
}  // namespace quillmere::testsupport
