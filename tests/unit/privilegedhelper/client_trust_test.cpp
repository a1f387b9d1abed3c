#include "privilegedhelper/client_trust.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "helperupdate/store.hpp"
#include "platform/ops.hpp"
#include "privilegedhelper/ops.hpp"

namespace quillmere::privilegedhelper {
namespace {

const std::string kHelper = "00112233445566778899aabbccddeeff00112233";  // hex of the stand-in hash below
const std::string kA(40, 'a'), kB(40, 'b'), kC(40, 'c'), kD(40, 'd');

std::vector<ClientRole> grants(const std::string& user, const std::string& app, const std::string& daemon) {
  return installRoleRecords(user, app, daemon);
}

std::vector<ClientRole> concatRoles(std::vector<ClientRole> a, const std::vector<ClientRole>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The caller's identity as the role store would give it to an app image.
PeerIdentity caller(const std::string& image, const std::string& user = "501") {
  PeerIdentity id;
  id.User = user;
  id.StartIdentity = "1700000000:1";
  id.ImageID = image;
  id.UID = 501;
  id.PID = 42;
  id.Path = "/Applications/Quillmere.app/Contents/MacOS/quillmere";
  id.Capabilities = {"nfs_config_v1", "client_trust_update_v1"};
  id.MutationAllowed = true;
  return id;
}

clientTrustUpdate request(const std::string& app, const std::string& daemon, const std::string& helper = kHelper) {
  return clientTrustUpdate{helper, app, daemon};
}

std::string payload(const clientTrustUpdate& r) {
  return json::encode(r);
}

template <class R>
std::string errText(const R& r) {
  return r ? std::string() : r.error().message();
}

// The store moves between A (current) and B: from A to B, B onwards to C, A confirms or reverts.
TEST(ClientTrustTest, NextGrantsFollowTheHandOverStates) {
  const auto A = grants("501", kA, kB);
  const auto B = grants("501", kC, kD);
  const auto other = grants("502", kD, kD);
  const localRoleTrust onlyA{1, concatRoles(A, other), {}};
  const localRoleTrust handedToB{1, concatRoles(B, other), A};
  struct Case {
    const char* name;
    localRoleTrust stored;
    PeerIdentity identity;
    clientTrustUpdate req;
    std::string error;
    std::optional<std::vector<ClientRole>> next;
  };
  std::vector<Case> cases = {
      {"A hands over to B", onlyA, caller(kA), request(kC, kD), "", B},
      {"the daemon image of A may too", onlyA, caller(kB), request(kC, kD), "", B},
      {"A names A again: nothing to do", onlyA, caller(kA), request(kA, kB), "", std::nullopt},
      {"B repeats the hand-over: nothing to do", handedToB, caller(kC), request(kC, kD), "", std::nullopt},
      {"B moves on to a third set", handedToB, caller(kC), request(kA, kA), "", grants("501", kA, kA)},
      {"A confirms B", handedToB, caller(kA), request(kC, kD), "", std::nullopt},
      {"A reverts to A", handedToB, caller(kA), request(kA, kB), "", A},
      {"A names a third set", handedToB, caller(kA), request(kD, kD), "特权辅助组件拒绝调用方"},
      {"an image the user's grants do not name", onlyA, caller(kD), request(kC, kD), "特权辅助组件拒绝调用方"},
      {"another user's image", onlyA, caller(kD, "502"), request(kC, kD), "", grants("502", kC, kD)},
      {"another helper build", onlyA, caller(kA), request(kC, kD, kB), "client update identity invalid"},
      {"upper-case app image", onlyA, caller(kA), request(std::string(40, 'A'), kD), "client update identity invalid"},
      {"short daemon image", onlyA, caller(kA), request(kC, kD.substr(1)), "client update identity invalid"},
      {"root", onlyA, caller(kA, "0"), request(kC, kD), "特权辅助组件拒绝调用方"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto next = nextClientTrust(c.stored, c.req, kHelper, c.identity);
    ASSERT_EQ(errText(next), c.error);
    if (next) {
      EXPECT_EQ(*next, c.next);
    }
  }
  EXPECT_EQ(errText(nextClientTrust(onlyA, request(kC, kD, ""), "", caller(kA))), "client update identity invalid");
  PeerIdentity noCapability = caller(kA);
  noCapability.Capabilities = {" nfs_config_v1 "};
  EXPECT_EQ(errText(nextClientTrust(onlyA, request(kC, kD), kHelper, noCapability)), "特权辅助组件拒绝调用方");
  noCapability.Capabilities = {" client_trust_update_v1 "};
  EXPECT_TRUE(nextClientTrust(onlyA, request(kC, kD), kHelper, noCapability)) << "capabilities compare trimmed";
}

TEST(ClientTrustTest, AuthorityNeedsADaemonOrManagerGrantWithTheCapability) {
  EXPECT_TRUE(clientTrustAuthority({{" daemon ", "501", " " + kA, {" client_trust_update_v1"}}}, kA));
  EXPECT_TRUE(clientTrustAuthority({{"update-manager", "501", kA, {"client_trust_update_v1"}}}, kA));
  EXPECT_FALSE(clientTrustAuthority({{"recovery", "501", kA, {"client_trust_update_v1"}}}, kA));
  EXPECT_FALSE(clientTrustAuthority({{"daemon", "501", kA, {"nfs_config_v1"}}}, kA));
  EXPECT_FALSE(clientTrustAuthority({{"daemon", "501", kB, {"client_trust_update_v1"}}}, kA));
}

// The operation as dispatch calls it, against a role store on disk.
struct HandlerFixture {
  platform::OpsOverride guard;
  TempDir base = std::move(*TempDir::create(QM_BINARY_DIR, "qm-trust-"));
  std::string root = base.path() + "/HelperUpdate";
  HandlerFixture() {
    auto& o = platform::ops();
    o.installedUpdateRoot = [r = root] { return r; };
    o.selfExecutable = []() -> Result<std::string> { return std::string(kStableHelperExecutablePath); };
    o.processCDHash = [](pid_t) -> Result<std::string> {
      return std::string("\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\xcc\xdd\xee\xff\x00\x11\x22\x33", 20);
    };
    EXPECT_TRUE(writeLocalRoles(grants("501", kA, kB)));
  }
  std::string stored() const { return readFile(root + "/roles.json").value_or("<missing>"); }
  Message call(const PeerIdentity& id, const std::string& body, const Context& ctx = background()) const {
    Message req;
    req.Op = "client_trust_update";
    req.Payload.bytes = body;
    return handleClientTrustUpdate(ctx, id, req);
  }
};

TEST(ClientTrustTest, ReplyTable) {
  const std::string toB = payload(request(kC, kD));
  PeerIdentity console;  // the console-user rule: may change state, holds no capability
  console.MutationAllowed = true;
  PeerIdentity managerOnly = caller(kA);
  managerOnly.MutationAllowed = false;
  managerOnly.UpdateManager = true;
  struct Case {
    const char* name;
    PeerIdentity identity;
    std::string body;
    std::string status, error;
    bool written;
  };
  std::vector<Case> cases = {
      {"console permission without the capability", console, toB, "denied", "调用方无权交接应用身份", false},
      {"another helper build", caller(kA), payload(request(kC, kD, kB)), "denied", "应用身份交接未获确认", false},
      {"upper-case image", caller(kA), payload(request(std::string(40, 'C'), kD)), "denied", "应用身份交接未获确认",
       false},
      {"unknown key", caller(kA),
       R"({"helper_image_id":")" + kHelper + R"(","app_image_id":")" + kC + R"(","daemon_image_id":")" + kD +
           R"(","extra":1})",
       "bad_request", "应用身份交接参数无效", false},
      {"trailing data", caller(kA), toB + "{}", "bad_request", "应用身份交接参数无效", false},
      {"no payload", caller(kA), "", "bad_request", "应用身份交接参数无效", false},
      {"nothing to change", caller(kA), payload(request(kA, kB)), "ok", "", false},
      {"the update manager hands over", managerOnly, toB, "ok", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HandlerFixture f;
    std::string before = f.stored();
    Message reply = f.call(c.identity, c.body);
    EXPECT_EQ(reply.Status, c.status);
    EXPECT_EQ(reply.Error, c.error);
    EXPECT_TRUE(reply.Payload.bytes.empty());
    EXPECT_EQ(f.stored() != before, c.written);
    EXPECT_FALSE(mutationSlot().held());
  }
}

TEST(ClientTrustTest, HandOverOnDiskThenConfirmAndRevert) {
  HandlerFixture f;
  ASSERT_EQ(f.call(caller(kA), payload(request(kC, kD))).Status, "ok");
  auto trust = readLocalRoles();
  ASSERT_TRUE(trust) << errText(trust);
  EXPECT_EQ(trust->Current, grants("501", kC, kD));
  EXPECT_EQ(trust->Previous, grants("501", kA, kB));
  const std::string handed = f.stored();
  // The old app confirms (no write), the new one repeats (no write), the old one reverts.
  EXPECT_EQ(f.call(caller(kA), payload(request(kC, kD))).Status, "ok");
  EXPECT_EQ(f.call(caller(kC), payload(request(kC, kD))).Status, "ok");
  EXPECT_EQ(f.stored(), handed);
  EXPECT_EQ(f.call(caller(kA), payload(request(kD, kD))).Error, "应用身份交接未获确认");
  EXPECT_EQ(f.call(caller(kA), payload(request(kA, kB))).Status, "ok");
  trust = readLocalRoles();
  ASSERT_TRUE(trust);
  EXPECT_EQ(trust->Current, grants("501", kA, kB));
  EXPECT_EQ(trust->Previous, grants("501", kC, kD));
}

TEST(ClientTrustTest, RefusedWithoutStableInstallBusySlotMissingStoreOrOpenUpdate) {
  {
    HandlerFixture f;
    platform::ops().selfExecutable = []() -> Result<std::string> { return std::string("/usr/local/bin/copy"); };
    Message reply = f.call(caller(kA), "not even json");
    EXPECT_EQ(reply.Status, "unsupported");
    EXPECT_EQ(reply.Error, "当前组件不支持调用身份交接");
  }
  {
    HandlerFixture f;
    auto [ctx, cancel] = withCancel(background());
    ASSERT_EQ(mutationSlot().take(background(), nullptr), MutationSlot::Outcome::Taken);
    cancel();
    Message reply = f.call(caller(kA), payload(request(kC, kD)), ctx);
    mutationSlot().release();
    EXPECT_EQ(reply.Status, "failed");
    EXPECT_EQ(reply.Error, "系统辅助组件正在停止");
  }
  {
    HandlerFixture f;
    ASSERT_EQ(::unlink((f.root + "/roles.json").c_str()), 0);
    Message reply = f.call(caller(kA), payload(request(kC, kD)));
    EXPECT_EQ(reply.Error, "应用身份交接未获确认");
    EXPECT_EQ(f.stored(), "<missing>") << "a missing store is not created by a hand-over";
  }
  {
    // An open update transaction holds the hand-over back (the store's writers share one lock).
    HandlerFixture f;
    auto store = helperupdate::NewProtectedStore(f.root);
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->atomicWrite("policy.json", "{}", 0600));
    helperupdate::State state;
    state.Schema = 1;
    state.Transaction = helperupdate::Journal{};
    state.Transaction->Schema = 1;
    state.Transaction->Phase = "staged";
    ASSERT_TRUE(store->Save(background(), state));
    std::string before = f.stored();
    Message reply = f.call(caller(kA), payload(request(kC, kD)));
    EXPECT_EQ(reply.Status, "denied");
    EXPECT_EQ(reply.Error, "应用身份交接未获确认");
    EXPECT_EQ(f.stored(), before);
  }
}

}  // namespace
}  // namespace quillmere::privilegedhelper
