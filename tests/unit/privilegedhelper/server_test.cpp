#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <latch>

#include "base/log.hpp"
#include "platform/ops.hpp"
#include "privilegedhelper/run.hpp"
#include "server_fixture.hpp"

namespace quillmere::privilegedhelper {
namespace {

using testsupport::FuncHandler;
using testsupport::LineClient;
using testsupport::TestServer;

PeerIdentity consoleApp() {
  PeerIdentity id;
  id.UID = 501;
  id.PID = 42;
  id.MutationAllowed = true;
  return id;
}

Message okReply() {
  Message m;
  m.Status = StatusOK;
  return m;
}

TEST(ServerTest, RefusedCallerGetsOneDeniedLineThenEndOfStream) {
  FuncHandler h;
  h.fn = [](auto&, auto&, auto&) { return okReply(); };
  std::vector<std::string> logged;
  std::mutex mu;
  auto saved = logSink();
  logSink() = [&](std::string_view m) {
    std::lock_guard lk(mu);
    logged.emplace_back(m);
  };
  {
    TestServer server([](Connection&) -> Result<PeerIdentity> { return fail(Error::make("no such caller")); }, h);
    LineClient c(server.socketPath);
    EXPECT_EQ(c.readLine().value_or("<eof>"), R"({"op":"hello","status":"denied","error":"调用方凭据校验失败"})");
    EXPECT_FALSE(c.readLine().has_value());
  }
  logSink() = saved;
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0], "[privhelper] peer verification failed: no such caller");
}

TEST(ServerTest, RepliesCarryRequestIdAndOpInOrder) {
  FuncHandler h;
  h.fn = [](auto&, auto&, const Message& req) {
    Message m = okReply();
    if (req.Op == "nfs_apply") m.Op = "";  // the server fills in the request's op
    m.ID = 999;                            // and always the request's id
    return m;
  };
  TestServer server(testsupport::fixedVerifier(consoleApp()), h);
  LineClient c(server.socketPath);
  c.hello();
  // Two requests back to back, answered in order.
  c.sendRaw("{\"id\":7,\"op\":\"nfs_apply\",\"payload\":{}}\n{\"op\":\"version\"}\n");
  EXPECT_EQ(c.readLine().value_or(""), R"({"id":7,"op":"nfs_apply","status":"ok"})");
  EXPECT_EQ(c.readLine().value_or(""), R"({"op":"version","status":"ok"})");
}

TEST(ServerTest, MalformedOrOversizedLineEndsOnlyThatConnection) {
  FuncHandler h;
  h.fn = [](auto&, auto&, auto&) { return okReply(); };
  TestServer server(testsupport::fixedVerifier(consoleApp()), h);
  LineClient other(server.socketPath);
  other.hello();
  for (std::string bad : {std::string("{not json"), std::string("{\"id\":\"x\",\"op\":\"version\"}"),
                          "{\"op\":\"version\",\"x\":\"" + std::string(1100000, 'a') + "\"}"}) {
    LineClient c(server.socketPath);
    c.hello();
    EXPECT_EQ(c.roundTrip(R"({"id":1,"op":"version"})"), R"({"id":1,"op":"version","status":"ok"})");
    c.send(bad);
    EXPECT_FALSE(c.readLine().has_value()) << bad.substr(0, 40);
  }
  EXPECT_EQ(other.roundTrip(R"({"id":2,"op":"version"})"), R"({"id":2,"op":"version","status":"ok"})");
}

TEST(ServerTest, StopLetsTheRequestInFlightFinishBeforeServeReturns) {
  std::latch entered(1);
  std::atomic<bool> finished{false};
  std::promise<void> release;
  auto released = release.get_future().share();
  FuncHandler h;
  h.fn = [&](auto&, auto&, auto&) {
    entered.count_down();
    released.wait();
    finished = true;
    return okReply();
  };
  TestServer server(testsupport::fixedVerifier(consoleApp()), h);
  LineClient c(server.socketPath);
  c.hello();
  c.send(R"({"id":1,"op":"nfs_apply"})");
  entered.wait();
  server.cancel();
  // Serve waits for the connection task, which waits for the handler.
  EXPECT_EQ(server.served().wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  release.set_value();
  ASSERT_TRUE(server.served().get().has_value());
  EXPECT_TRUE(finished);
  EXPECT_EQ(server.lifetime->connectionCount(), 0u);
}

TEST(ServerTest, IdleClientsAreClosedWhenTheServerStops) {
  FuncHandler h;
  h.fn = [](auto&, auto&, auto&) { return okReply(); };
  TestServer server(testsupport::fixedVerifier(consoleApp()), h);
  std::vector<std::unique_ptr<LineClient>> clients;
  for (int i = 0; i < 20; ++i) {
    clients.push_back(std::make_unique<LineClient>(server.socketPath));
    if (i % 2) clients.back()->hello();
  }
  server.stop();
  for (auto& c : clients) {
    // Whatever was pending ends: the hello reply may have been read already; then end of stream.
    std::optional<std::string> line;
    do {
      line = c->readLine();
    } while (line && line->find("hello") != std::string::npos);
    EXPECT_FALSE(line.has_value());
  }
}

TEST(LifetimeTest, QuiesceClosesAdmissionAndWaitsForWork) {
  helperServerLifetime lt;
  auto conn = std::make_shared<Connection>(UniqueFd(::dup(0)));
  ASSERT_TRUE(lt.retain(conn));
  ASSERT_TRUE(lt.beginRequest());
  ASSERT_TRUE(lt.enter(conn));
  EXPECT_TRUE(lt.connectionActive(conn));
  auto stop = lt.stopSignal();

  auto quiesced = std::async(std::launch::async, [&] { return lt.quiesce(background()); });
  // The stop signal closes at once; admission is closed while work is still running.
  for (int i = 0; i < 200 && !stop->isClosed(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(stop->isClosed());
  EXPECT_FALSE(lt.beginRequest());
  EXPECT_FALSE(lt.enter(nullptr));
  auto late = std::make_shared<Connection>(UniqueFd(::dup(0)));
  EXPECT_FALSE(lt.retain(late));
  EXPECT_TRUE(late->closed());
  EXPECT_EQ(quiesced.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);

  lt.leave(conn);
  EXPECT_FALSE(lt.connectionActive(conn));
  EXPECT_EQ(quiesced.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  lt.endRequest();  // both counters at zero: idle closes
  ASSERT_TRUE(quiesced.get().has_value());

  lt.resumeAdmission();
  EXPECT_TRUE(lt.beginRequest());
  EXPECT_FALSE(lt.stopSignal()->isClosed());
  lt.endRequest();
  lt.release(conn);
  lt.waitJoined();
}

TEST(LifetimeTest, QuiesceGivesUpWhenItsContextEnds) {
  helperServerLifetime lt;
  ASSERT_TRUE(lt.beginRequest());
  auto [ctx, cancel] = withTimeout(background(), std::chrono::milliseconds(30));
  auto s = lt.quiesce(ctx);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().is(ErrDeadlineExceeded));
  lt.endRequest();
}

TEST(ListenTest, SocketModesAndStaleFile) {
  auto dir = TempDir::create("/tmp", "qm-listen-");
  ASSERT_TRUE(dir);
  std::string sock = dir->path() + "/a/b/helper.sock";
  mode_t old = ::umask(077);
  {
    auto l = listenDarwin(sock);
    ASSERT_TRUE(l) << l.error().message();
    auto st = statPath(sock);
    ASSERT_TRUE(st);
    EXPECT_TRUE(S_ISSOCK(st->st_mode));
    EXPECT_EQ(st->st_mode & 07777, 0666u);
    EXPECT_EQ(statPath(dir->path() + "/a")->st_mode & 07777, 0755u);
    EXPECT_EQ(statPath(dir->path() + "/a/b")->st_mode & 07777, 0755u);
  }
  ::umask(old);
  // An existing directory keeps its mode; a stale file at the socket path is replaced.
  ASSERT_EQ(::chmod((dir->path() + "/a/b").c_str(), 0700), 0);
  ASSERT_TRUE(atomicWriteFile(sock, "stale", 0600));
  auto l = listenDarwin(sock);
  ASSERT_TRUE(l) << l.error().message();
  EXPECT_TRUE(S_ISSOCK(statPath(sock)->st_mode));
  EXPECT_EQ(statPath(dir->path() + "/a/b")->st_mode & 07777, 0700u);
  auto c = dialDarwin(background(), sock);
  EXPECT_TRUE(c.has_value());
}

TEST(ListenTest, DirectoryFailureIsWrapped) {
  auto dir = TempDir::create("/tmp", "qm-listen-");
  ASSERT_TRUE(dir);
  ASSERT_TRUE(atomicWriteFile(dir->path() + "/file", "x", 0600));
  auto l = listenDarwin(dir->path() + "/file/helper.sock");
  ASSERT_FALSE(l);
  EXPECT_TRUE(l.error().message().starts_with("创建 helper socket 目录失败: ")) << l.error().message();
}

TEST(DialTest, PortableDefaultFails) {
  platform::OpsOverride guard;
  auto r = platform::ops().dial(background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "特权辅助组件不可用");
}

TEST(DialTest, MissingSocketFailsAtOnce) {
  auto r = dialDarwin(background(), "/tmp/qm-no-such-dir/helper.sock");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("dial unix"), std::string::npos);
}

TEST(RunIfRequestedTest, FlagTable) {
  std::string ran;
  auto saved = modes();
  modes().runUpdateEnrollment = [&](auto&) {
    ran = "enroll";
    return 11;
  };
  modes().runInstallRoles = [&](auto&) {
    ran = "roles";
    return 12;
  };
  modes().runRecoveryWorker = [&](auto&) {
    ran = "recovery";
    return 13;
  };
  modes().runDaemon = [&] {
    ran = "daemon";
    return 14;
  };
  modes().runManagedNFSSupervisor = [&] {
    ran = "nfsd";
    return 15;
  };
  platform::OpsOverride guard;  // RunIfRequested installs the dialler
  struct Case {
    std::vector<std::string> args;
    bool handled;
    int status;
    std::string mode;
  };
  std::vector<Case> cases = {
      {{"h"}, false, 0, ""},
      {{"h", "--quillmere-privileged-helper"}, true, 14, "daemon"},
      {{"h", "--quillmere-privileged-helper", "--quillmere-helper-enroll-update"}, true, 11, "enroll"},
      {{"h", "x", "y", "--quillmere-helper-enroll-update"}, true, 11, "enroll"},
      {{"h", "--quillmere-helper-install-roles", "a"}, true, 12, "roles"},
      {{"h", "--quillmere-helper-recovery"}, true, 13, "recovery"},
      {{"h", "--quillmere-managed-nfsd", "ignored"}, true, 15, "nfsd"},
      {{"h", "other", "--quillmere-privileged-helper"}, false, 0, ""},
      {{"h", "x", "--quillmere-helper-recovery"}, false, 0, ""},
      {{"h", "--quillmere-privileged-helperx"}, false, 0, ""},
      {{"h", "--QUILLMERE-PRIVILEGED-HELPER"}, false, 0, ""},
      {{"h", "--quillmere-privileged-helper=1"}, false, 0, ""},
      {{"h", "--quillmere-helper-enroll-update=x"}, false, 0, ""},
      {{"--quillmere-privileged-helper"}, false, 0, ""},
  };
  for (auto& c : cases) {
    ran.clear();
    auto [handled, status] = RunIfRequested(c.args);
    EXPECT_EQ(handled, c.handled) << fmt::format("{}", fmt::join(c.args, " "));
    if (c.handled) {
      EXPECT_EQ(status, c.status);
    }
    EXPECT_EQ(ran, c.mode) << fmt::format("{}", fmt::join(c.args, " "));
  }
  modes() = saved;
}

}  // namespace
}  // namespace quillmere::privilegedhelper
