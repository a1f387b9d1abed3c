#include <gtest/gtest.h>

#include <latch>

#include "helperupdate/store.hpp"
#include "platform/ops.hpp"
#include "server_fixture.hpp"

namespace quillmere::privilegedhelper {
namespace {

using testsupport::FuncHandler;
using testsupport::LineClient;
using testsupport::TestServer;

PeerIdentity consoleApp(bool mutation) {
  PeerIdentity id;
  id.UID = 501;
  id.PID = 42;
  id.MutationAllowed = mutation;
  return id;
}

PeerIdentity installedCaller(std::vector<std::string> caps, bool mutation) {
  PeerIdentity id = consoleApp(mutation);
  id.User = "501";
  id.StartIdentity = "1700000000:1";
  id.ImageID = std::string(40, 'a');
  id.Capabilities = std::move(caps);
  return id;
}

// The handler of the platform with a fixed version record, so replies are byte-exact.
struct Fixture {
  platform::OpsOverride guard;
  Fixture() {
    platform::ops().selfExecutable = []() -> Result<std::string> { return std::string("/usr/local/bin/elsewhere"); };
    platform::ops().nfsConfigDigest = [] { return std::string(64, 'd'); };
  }
};

TEST(DispatchTest, FailureTableOnOneConnection) {
  Fixture f;
  std::atomic<int> handled{0};
  FuncHandler h;
  auto real = newDarwinHandler(nullptr);
  h.fn = [&](const Context& ctx, const PeerIdentity& id, const Message& req) {
    ++handled;
    return real->Handle(ctx, id, req);
  };
  TestServer server(testsupport::fixedVerifier(consoleApp(true)), h);
  LineClient c(server.socketPath);
  c.hello();
  struct Case {
    std::string request, reply;
  };
  std::vector<Case> cases = {
      {R"({"id":1,"op":"hello","payload":{"app_version":"1","protocol_version":1}})",
       R"({"id":1,"op":"hello","status":"bad_request","error":"握手已完成，不可重复 hello"})"},
      {R"({"id":2,"op":"VERSION"})",
       R"({"id":2,"op":"VERSION","status":"unsupported","error":"不支持的操作: VERSION"})"},
      {R"({"id":3,"op":"version "})",
       R"({"id":3,"op":"version ","status":"unsupported","error":"不支持的操作: version "})"},
      {R"({"id":4,"op":"wsl_install"})",
       R"({"id":4,"op":"wsl_install","status":"unsupported","error":"不支持的操作: wsl_install"})"},
      {R"({"id":5,"op":"firewall_host_proxy_ensure"})",
       R"({"id":5,"op":"firewall_host_proxy_ensure","status":"unsupported","error":"不支持的操作: firewall_host_proxy_ensure"})"},
      {R"({"id":6,"op":"helper_update_status"})",
       R"({"id":6,"op":"helper_update_status","status":"denied","error":"helper update role denied"})"},
      {R"({"id":7,"op":"client_trust_update"})",
       R"({"id":7,"op":"client_trust_update","status":"denied","error":"调用方无权交接应用身份"})"},
      {R"({"op":"version"})",
       R"({"op":"version","status":"ok","payload":{"protocol_version":1,"app_version":"0.5.4","platform":"darwin","nfs_config_digest":")" +
           std::string(64, 'd') +
           R"(","capabilities":["nfs_config_v1","nfs_client_names_v1","nfs_reconcile_v1"],"caller_authorized":true}})"},
  };
  for (auto& cs : cases) EXPECT_EQ(c.roundTrip(cs.request), cs.reply);
  // wsl_install went through the handler (after the slot), the update and trust operations did not.
  EXPECT_EQ(handled.load(), 3);
  EXPECT_FALSE(mutationSlot().held());
}

TEST(DispatchTest, AdmissionByConsolePermissionOrCapability) {
  Fixture f;
  FuncHandler h;
  h.fn = [](auto&, auto&, auto&) {
    Message m;
    m.Status = StatusOK;
    return m;
  };
  const std::string denied = "调用方应用身份与系统辅助组件不匹配，请重新安装系统辅助组件";
  struct Case {
    const char* name;
    PeerIdentity id;
    std::string op;
    bool admitted;
  };
  std::vector<Case> cases = {
      {"console read-only", consoleApp(false), "nfs_apply", false},
      {"console app", consoleApp(true), "nfs_apply", true},
      {"installed, mutation flag but no capability", installedCaller({"nfs_access_probe_v1"}, true), "nfs_apply",
       false},
      {"installed with capability", installedCaller({"nfs_config_v1"}, false), "nfs_apply", true},
      {"installed probe", installedCaller({"nfs_access_probe_v1"}, false), "nfs_access_probe", true},
      {"installed wsl without capability", installedCaller({"nfs_config_v1"}, true), "wsl_install", false},
      {"installed firewall", installedCaller({"guest_runtime_firewall_v1"}, false), "firewall_guest_runtime_ensure",
       true},
  };
  for (auto& cs : cases) {
    TestServer server(testsupport::fixedVerifier(cs.id), h);
    LineClient c(server.socketPath);
    c.hello();
    auto reply = c.roundTrip(R"({"id":1,"op":")" + cs.op + R"("})");
    if (cs.admitted) {
      EXPECT_EQ(reply, R"({"id":1,"op":")" + cs.op + R"(","status":"ok"})") << cs.name;
    } else {
      EXPECT_EQ(reply, R"({"id":1,"op":")" + cs.op + R"(","status":"denied","error":")" + denied + R"("})") << cs.name;
      // The connection stays usable.
      EXPECT_NE(c.roundTrip(R"({"id":2,"op":"version"})").find(R"("status":"ok")"), std::string::npos) << cs.name;
    }
  }
}

TEST(DispatchTest, ChangedIdentityClosesTheConnectionButVersionSkipsTheCheck) {
  Fixture f;
  FuncHandler h;
  h.fn = [](auto&, auto&, auto&) {
    Message m;
    m.Status = StatusOK;
    return m;
  };
  std::atomic<int> calls{0};
  std::atomic<bool> failVerify{false};
  PeerVerifier verifier = [&](Connection&) -> Result<PeerIdentity> {
    int n = calls++;
    if (failVerify) return fail(Error::make("gone"));
    auto id = installedCaller({"nfs_config_v1"}, false);
    if (n >= 2) id.StartIdentity = "1700000000:2";  // the pid now names another process
    return id;
  };
  TestServer server(verifier, h);
  {
    LineClient c(server.socketPath);
    c.hello();
    EXPECT_EQ(c.roundTrip(R"({"id":1,"op":"nfs_apply"})"), R"({"id":1,"op":"nfs_apply","status":"ok"})");
    EXPECT_EQ(calls.load(), 2);
    EXPECT_NE(c.roundTrip(R"({"id":2,"op":"version"})").find(R"("status":"ok")"), std::string::npos);
    EXPECT_EQ(calls.load(), 2);  // version is not re-verified
    EXPECT_EQ(c.roundTrip(R"({"id":3,"op":"nfs_apply"})"),
              R"({"id":3,"op":"nfs_apply","status":"denied","error":"调用方进程身份已改变"})");
    EXPECT_FALSE(c.readLine().has_value());
  }
  calls = 0;
  LineClient c(server.socketPath);
  c.hello();
  failVerify = true;
  EXPECT_EQ(c.roundTrip(R"({"id":4,"op":"helper_update_status"})"),
            R"({"id":4,"op":"helper_update_status","status":"denied","error":"调用方进程身份已改变"})");
  EXPECT_FALSE(c.readLine().has_value());
}

TEST(DispatchTest, StateChangingRequestsRunOneAtATime) {
  Fixture f;
  std::atomic<int> inside{0}, maxInside{0}, total{0};
  std::latch firstIn(1);
  std::promise<void> go;
  auto goFuture = go.get_future().share();
  FuncHandler h;
  h.fn = [&](auto&, auto&, const Message& req) {
    if (req.Op == "version") {
      Message m;
      m.Status = StatusOK;
      return m;
    }
    int now = ++inside;
    maxInside = std::max(maxInside.load(), now);
    if (req.ID == 1) {
      firstIn.count_down();
      goFuture.wait();
    }
    --inside;
    ++total;
    Message m;
    m.Status = StatusOK;
    return m;
  };
  TestServer server(testsupport::fixedVerifier(consoleApp(true)), h);
  LineClient a(server.socketPath), b(server.socketPath);
  a.hello();
  b.hello();
  a.send(R"({"id":1,"op":"nfs_apply"})");
  firstIn.wait();
  b.send(R"({"id":2,"op":"nfs_apply"})");
  // The second waits for the slot while the first holds it.
  auto [waitCtx, cancelWait] = withTimeout(background(), std::chrono::seconds(10));
  ASSERT_TRUE(mutationSlot().awaitWaiters(1, waitCtx));
  EXPECT_EQ(inside.load(), 1);
  // Meanwhile version on another connection is still answered.
  LineClient v(server.socketPath);
  v.hello();
  EXPECT_NE(v.roundTrip(R"({"id":9,"op":"version"})").find(R"("status":"ok")"), std::string::npos);
  EXPECT_EQ(total.load(), 0);
  go.set_value();
  EXPECT_EQ(a.readLine().value_or(""), R"({"id":1,"op":"nfs_apply","status":"ok"})");
  EXPECT_EQ(b.readLine().value_or(""), R"({"id":2,"op":"nfs_apply","status":"ok"})");
  EXPECT_EQ(maxInside.load(), 1);
  EXPECT_EQ(total.load(), 2);
}

TEST(DispatchTest, StopMakesAWaiterGiveUp) {
  Fixture f;
  std::latch firstIn(1);
  std::promise<void> go;
  auto goFuture = go.get_future().share();
  FuncHandler h;
  h.fn = [&](auto&, auto&, auto&) {
    firstIn.count_down();
    goFuture.wait();
    Message m;
    m.Status = StatusOK;
    return m;
  };
  TestServer server(testsupport::fixedVerifier(consoleApp(true)), h);
  LineClient a(server.socketPath), b(server.socketPath);
  a.hello();
  b.hello();
  a.send(R"({"id":1,"op":"nfs_apply"})");
  firstIn.wait();
  b.send(R"({"id":2,"op":"nfs_apply"})");
  // Wait until the second request is admitted and waiting for the slot.
  auto [waitCtx, cancelWait] = withTimeout(background(), std::chrono::seconds(10));
  ASSERT_TRUE(mutationSlot().awaitWaiters(1, waitCtx));
  ASSERT_EQ(server.lifetime->requests(), 2);
  auto quiesced = std::async(std::launch::async, [&] { return server.lifetime->quiesce(background()); });
  EXPECT_EQ(b.readLine().value_or(""), R"({"id":2,"op":"nfs_apply","status":"failed","error":"系统辅助组件正在停止"})");
  EXPECT_FALSE(b.readLine().has_value());
  go.set_value();
  EXPECT_EQ(a.readLine().value_or(""), R"({"id":1,"op":"nfs_apply","status":"ok"})");
  EXPECT_TRUE(quiesced.get().has_value());
  // Admission stays closed: the next request ends the connection without a reply.
  a.send(R"({"id":3,"op":"version"})");
  EXPECT_FALSE(a.readLine().has_value());
}

TEST(DispatchTest, AcquireMutationOutsideTheServer) {
  {
    auto r = acquireMutation(background());
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(mutationSlot().held());
    auto [ctx, cancel] = withTimeout(background(), std::chrono::milliseconds(30));
    auto second = acquireMutation(ctx);
    ASSERT_FALSE(second.has_value());
    EXPECT_TRUE(second.error().is(ErrDeadlineExceeded));
    // Moving the guard keeps the slot held; only the last owner gives it back.
    auto moved = std::move(*r);
    EXPECT_TRUE(mutationSlot().held());
  }
  EXPECT_FALSE(mutationSlot().held());
  // A cancelled context gives up at once.
  auto guard = acquireMutation(background());
  ASSERT_TRUE(guard);
  auto [ctx, cancel] = withCancel(background());
  cancel();
  auto refused = acquireMutation(ctx);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(ErrCanceled));
}

TEST(DispatchTest, OpenUpdateTransactionRefusesStateChangesButNotVersion) {
  Fixture f;
  auto root = TempDir::create("/tmp", "qm-update-root-");
  ASSERT_TRUE(root);
  // A policy for this helper's target: one for another target is itself a reason to hold back.
  ASSERT_TRUE(atomicWriteFile(root->path() + "/policy.json",
                              R"({"Product":"quillmere","Platform":"darwin","Architecture":"arm64","ABI":1})", 0600));
  platform::ops().installedUpdateRoot = [p = root->path()] { return p; };
  std::atomic<int> handled{0};
  FuncHandler h;
  auto real = newDarwinHandler(nullptr);
  h.fn = [&](const Context& ctx, const PeerIdentity& id, const Message& req) {
    ++handled;
    return real->Handle(ctx, id, req);
  };
  TestServer server(testsupport::fixedVerifier(installedCaller({"nfs_config_v1"}, false)), h);
  LineClient c(server.socketPath);
  c.hello();
  EXPECT_EQ(c.roundTrip(R"({"id":1,"op":"nfs_apply"})"),
            R"({"id":1,"op":"nfs_apply","status":"failed","error":"系统辅助组件正在更新"})");
  EXPECT_FALSE(mutationSlot().held());
  EXPECT_NE(c.roundTrip(R"({"id":2,"op":"version"})").find(R"("status":"ok")"), std::string::npos);
  EXPECT_EQ(handled.load(), 1);  // only version reached the handler
}

}  // namespace
}  // namespace quillmere::privilegedhelper

namespace quillmere::privilegedhelper {
namespace {

TEST(UpdateMaintenanceTest, OpenTransactionDamagedStoreAndNoPolicy) {
  platform::OpsOverride guard;
  auto root = TempDir::create("/tmp", "qm-maintenance-");
  ASSERT_TRUE(root);
  platform::ops().installedUpdateRoot = [p = root->path()] { return p; };
  EXPECT_FALSE(updateMaintenanceActive()) << "no policy installed";

  // A policy for this helper's target: one for another target is itself a reason to hold back.
  ASSERT_TRUE(atomicWriteFile(root->path() + "/policy.json",
                              R"({"Product":"quillmere","Platform":"darwin","Architecture":"arm64","ABI":1})", 0600));
  EXPECT_TRUE(updateMaintenanceActive()) << "policy present, state missing: unreadable";

  auto store = helperupdate::NewProtectedStore(root->path());
  ASSERT_TRUE(store) << store.error().message();
  helperupdate::State st;
  st.Schema = 1;
  ASSERT_TRUE(store->Save(background(), st));
  EXPECT_FALSE(updateMaintenanceActive()) << "no transaction";

  for (auto [phase, open] : std::vector<std::pair<std::string_view, bool>>{{helperupdate::PhaseStaged, true},
                                                                           {helperupdate::PhaseVerifying, true},
                                                                           {helperupdate::PhaseRollingBack, true},
                                                                           {helperupdate::PhaseRecoveryRequired, true},
                                                                           {helperupdate::PhaseCommitted, false},
                                                                           {helperupdate::PhaseRolledBack, false}}) {
    helperupdate::Journal j;
    j.Schema = 1;
    j.Phase = std::string(phase);
    st.Transaction = j;
    ASSERT_TRUE(store->Save(background(), st));
    EXPECT_EQ(updateMaintenanceActive(), open) << phase;
  }
  ASSERT_TRUE(atomicWriteFile(root->path() + "/state.json", "{not json", 0600));
  EXPECT_TRUE(updateMaintenanceActive()) << "damaged state";
}

}  // namespace
}  // namespace quillmere::privilegedhelper
