#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <chrono>
#include <cstring>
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

// Connection tasks run on a small stack; a deeply nested payload must not overflow it. The deepest
// nesting the decoder takes is answered, one level more closes only that connection.
TEST(ServerTest, DeeplyNestedPayloadsOnAServedConnection) {
  FuncHandler h;
  h.fn = [](auto&, auto&, auto&) { return okReply(); };
  TestServer server(testsupport::fixedVerifier(consoleApp()), h);
  auto request = [](size_t depth) {
    return R"({"id":1,"op":"version","payload":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  LineClient c(server.socketPath);
  c.hello();
  EXPECT_EQ(c.roundTrip(request(10000)), R"({"id":1,"op":"version","status":"ok"})");
  LineClient deeper(server.socketPath);
  deeper.hello();
  deeper.send(request(100000));
  EXPECT_FALSE(deeper.readLine().has_value());
  EXPECT_EQ(c.roundTrip(R"({"id":2,"op":"version"})"), R"({"id":2,"op":"version","status":"ok"})");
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
  auto [waitCtx, cancelWait] = withTimeout(background(), std::chrono::seconds(5));
  EXPECT_TRUE(stop->wait(waitCtx));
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

TEST(ListenTest, EmptyDirectoryAtTheSocketPathIsReplaced) {
  auto dir = TempDir::create("/tmp", "qm-listen-");
  ASSERT_TRUE(dir);
  std::string sock = dir->path() + "/helper.sock";
  ASSERT_EQ(::mkdir(sock.c_str(), 0755), 0);
  {
    auto l = listenDarwin(sock);
    ASSERT_TRUE(l) << l.error().message();
    EXPECT_TRUE(S_ISSOCK(statPath(sock)->st_mode));
  }
  // A directory with something in it is not removed: listening fails.
  ASSERT_EQ(::unlink(sock.c_str()), 0);
  ASSERT_EQ(::mkdir(sock.c_str(), 0755), 0);
  ASSERT_TRUE(atomicWriteFile(sock + "/keep", "x", 0600));
  auto busy = listenDarwin(sock);
  ASSERT_FALSE(busy);
  EXPECT_TRUE(busy.error().message().starts_with("监听 helper socket 失败: ")) << busy.error().message();
  EXPECT_TRUE(statPath(sock + "/keep"));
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
  platform::OpsOverride guard;  // RunIfRequested installs the dialler
  struct Case {
    std::vector<std::string> args;
    std::optional<Mode> mode;
    int status = 1;
  };
  std::vector<Case> cases = {
      {{"h"}, std::nullopt},
      {{"h", "--quillmere-privileged-helper"}, Mode::Daemon},
      // The enrollment flag anywhere selects enrollment, which refuses any other form with status 2.
      {{"h", "--quillmere-privileged-helper", "--quillmere-helper-enroll-update"}, Mode::UpdateEnrollment, 2},
      {{"h", "x", "y", "--quillmere-helper-enroll-update"}, Mode::UpdateEnrollment, 2},
      // Well formed, but not run from the installed helper: the command fails with status 1.
      {{"h", "--quillmere-helper-install-roles", "--user", "501"}, Mode::InstallRoles},
      {{"h", "--quillmere-helper-recovery"}, Mode::RecoveryWorker},
      {{"h", "--quillmere-managed-nfsd", "ignored"}, Mode::ManagedNFSSupervisor},
      {{"h", "other", "--quillmere-privileged-helper"}, std::nullopt},
      {{"h", "x", "--quillmere-helper-recovery"}, std::nullopt},
      {{"h", "--quillmere-privileged-helperx"}, std::nullopt},
      {{"h", "--QUILLMERE-PRIVILEGED-HELPER"}, std::nullopt},
      {{"h", "--quillmere-privileged-helper=1"}, std::nullopt},
      {{"h", "--quillmere-helper-enroll-update=x"}, std::nullopt},
      {{"--quillmere-privileged-helper"}, std::nullopt},
  };
  for (auto& c : cases) {
    auto args = fmt::format("{}", fmt::join(c.args, " "));
    EXPECT_EQ(selectMode(c.args), c.mode) << args;
    // Every mode but the daemon fails here (wrong arguments, or a command run from the wrong place);
    // its status comes back unchanged.
    if (c.mode != Mode::Daemon) {
      auto [handled, status] = RunIfRequested(c.args);
      EXPECT_EQ(handled, c.mode.has_value()) << args;
      EXPECT_EQ(status, c.mode ? c.status : 0) << args;
    }
  }
}

// A connection whose task cannot be started is closed; the server logs that once and goes on.
TEST(ServerTest, FailedTaskStartClosesThatConnectionAndServingGoesOn) {
  FuncHandler h;
  h.fn = [](auto&, auto&, auto&) { return okReply(); };
  std::vector<std::string> logged;
  std::mutex mu;
  auto saved = logSink();
  logSink() = [&](std::string_view m) {
    std::lock_guard lk(mu);
    logged.emplace_back(m);
  };
  platform::OpsOverride guard;  // no digest work, so the tasks keep no library state past their end
  platform::ops().nfsConfigDigest = [] { return std::string(64, 'd'); };
  std::atomic<int> failures{2};
  SpawnFunc spawn = [&](std::function<void()> task) -> Status {
    if (failures-- > 0) return fail(Error::fromErrno("pthread_create", EAGAIN));
    return spawnConnectionTask(std::move(task));
  };
  {
    auto dir = TempDir::create("/tmp", "qm-spawn-");
    ASSERT_TRUE(dir);
    std::string sock = dir->path() + "/helper.sock";
    auto listener = listenDarwin(sock);
    ASSERT_TRUE(listener);
    auto [ctx, cancel] = withCancel(background());
    auto served = std::async(std::launch::async, [&, ctx = ctx] {
      return Serve(ctx, *listener, testsupport::fixedVerifier(consoleApp()), h, spawn);
    });
    for (int i = 0; i < 2; ++i) {
      LineClient refused(sock);
      EXPECT_FALSE(refused.readLine().has_value()) << "closed without a word";
    }
    LineClient c(sock);
    c.hello();
    EXPECT_EQ(c.roundTrip(R"({"id":1,"op":"version"})"), R"({"id":1,"op":"version","status":"ok"})");
    cancel();
    EXPECT_TRUE(served.get());
  }
  logSink() = saved;
  ASSERT_EQ(logged.size(), 1u) << fmt::format("{}", fmt::join(logged, "\n"));
  EXPECT_TRUE(logged[0].starts_with("[privhelper] 无法为连接启动任务，已关闭该连接: pthread_create: ")) << logged[0];
}

// At the descriptor limit accept fails at once for as long as a connection waits; the loop backs
// off instead of spinning, logs the streak once, and serves the waiting client once descriptors
// are free again.
TEST(ServerTest, AcceptFailuresBackOffAndAreLoggedOncePerStreak) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer runtimes open files of their own (memory maps, reports); with every descriptor
  // taken they report failures of their own making.
  GTEST_SKIP() << "exhausts the descriptors that the sanitizer runtime needs";
#endif
  FuncHandler h;
  h.fn = [](auto&, auto&, auto&) { return okReply(); };
  std::vector<std::string> logged;
  std::mutex mu;
  auto saved = logSink();
  logSink() = [&](std::string_view m) {
    std::lock_guard lk(mu);
    logged.emplace_back(m);
  };
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  {
    TestServer server(testsupport::fixedVerifier(consoleApp()), h);
    // The clients' sockets exist before the limit bites; then every free descriptor is taken, and
    // only then do they connect (connecting takes no descriptor). The accept loop may already be
    // waiting in accept with a descriptor set aside: the first connection takes that one, and every
    // later accept fails at once. The second connection waits through the streak.
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(server.socketPath.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, server.socketPath.c_str(), server.socketPath.size() + 1);
    UniqueFd first(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    UniqueFd waiting(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(first && waiting);
    rlimit low = before;
    low.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<UniqueFd> fillers;
    for (int fd; (fd = ::dup(0)) >= 0;) fillers.emplace_back(fd);
    ASSERT_EQ(errno, EMFILE);
    for (const UniqueFd* s : {&first, &waiting}) {
      ASSERT_EQ(::connect(s->get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
    }
    // The streak runs until it has been logged (the accept loop may be slow to run on a busy
    // machine), and a little longer so that it retries while still failing.
    auto streakLogged = [&] {
      std::lock_guard lk(mu);
      return !logged.empty();
    };
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         !streakLogged() && std::chrono::steady_clock::now() < deadline;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    fillers.clear();
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
    LineClient c(std::move(waiting));
    c.hello();
    EXPECT_EQ(c.roundTrip(R"({"id":1,"op":"version"})"), R"({"id":1,"op":"version","status":"ok"})");
  }
  logSink() = saved;
  ASSERT_EQ(logged.size(), 1u) << fmt::format("{}", fmt::join(logged, "\n"));
  EXPECT_EQ(logged[0], "[privhelper] accept 失败: accept: Too many open files");
}

TEST(DialTest, FullBacklogIsADialError) {
  auto dir = TempDir::create("/tmp", "qm-dial-");
  ASSERT_TRUE(dir);
  std::string sock = dir->path() + "/helper.sock";
  // A listener that never accepts, with the smallest backlog: the first dial fills it.
  UniqueFd l(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
  ASSERT_EQ(::bind(l.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(l.get(), 0), 0);
  std::vector<UniqueFd> queued;
  Error refused;
  for (int i = 0; i < 8 && !refused; ++i) {
    auto r = dialDarwin(background(), sock);
    if (r) {
      queued.push_back(std::move(*r));
    } else {
      refused = r.error();
    }
  }
  ASSERT_TRUE(refused) << "the backlog never filled";
  EXPECT_EQ(refused.errnum(), EAGAIN) << refused.message();
  EXPECT_TRUE(refused.message().starts_with("dial unix " + sock)) << refused.message();
}

}  // namespace
}  // namespace quillmere::privilegedhelper
