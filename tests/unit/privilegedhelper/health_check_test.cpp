// The installed helper's health proof against a scripted server on a Unix socket, and the safe
// open of a client's file.
#include "privilegedhelper/health_check.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "base/json.hpp"
#include "platform/ops.hpp"
#include "privilegedhelper/protocol.hpp"

namespace quillmere::testsupport {
namespace {

using namespace quillmere::privilegedhelper;
namespace hu = quillmere::helperupdate;

template <class R>
std::string errText(const R& r) {
  return r ? std::string() : r.error().message();
}

const std::string kSHA(64, 'c');
const std::string kNonce = "nonce-1";

hu::Version release() {
  hu::Version v;
  v.Authorization.SHA256 = kSHA;
  v.Authorization.Layout = "helper-executable-v1";
  v.Authorization.Version = "1.4";
  v.Authorization.Capabilities = {"background_update_v1", "nfs_config_v1"};
  return v;
}

UpdateHealthPayload goodEvidence() {
  return {kNonce, kSHA, 1, true, {"background_update_v1", "nfs_config_v1"}};
}

// A helper socket in a temporary directory, served by a thread: each connection reads the hello,
// answers it, reads the health question and answers with the script's reply. Counts the bytes
// that clients sent.
class ScriptedHelper {
 public:
  std::function<Message(const Message& request)> answer;
  std::atomic<int> connections{0};
  std::atomic<int> finished{0};  // connections read to their end and closed
  std::atomic<size_t> bytesReceived{0};

  ScriptedHelper() {
    char tmpl[] = "/tmp/qm-health-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    path_ = dir_ + "/helper.sock";
  }
  ~ScriptedHelper() {
    stop_ = true;
    if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) ::close(listener_);
    (void)removeAll(dir_);
  }
  const std::string& path() const { return path_; }

  void listen() {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
    ASSERT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener_, 8), 0);
    thread_ = std::thread([this] { serve(); });
  }

 private:
  void serve() {
    while (!stop_) {
      int c = ::accept(listener_, nullptr, nullptr);
      if (c < 0) return;
      connections++;
      BufferedReader reader(c, kMaxMessageBytes);
      for (int i = 0; i < 2; i++) {
        auto m = ReadMessage(reader);
        if (!m) break;
        bytesReceived += encodeMessageLine(*m).size();
        Message reply = answer(*m);
        (void)writeAll(c, encodeMessageLine(reply));
      }
      ::close(c);
      finished++;
    }
  }

  std::string dir_, path_;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

Message okReply(const Message& req, std::string payload) {
  Message r;
  r.ID = req.ID;
  r.Op = req.Op;
  r.Status = StatusOK;
  r.Payload.bytes = std::move(payload);
  return r;
}

// Answers hello with "ok" and the health question with the given evidence.
std::function<Message(const Message&)> answering(UpdateHealthPayload evidence) {
  return [evidence](const Message& req) {
    if (req.Op == "hello") return okReply(req, "{}");
    return okReply(req, json::encode(evidence));
  };
}

class HealthCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& ops = platform::ops();
    ops.dial = [this](const Context&) -> Result<UniqueFd> {
      UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", helper_.path().c_str());
      if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return fail(Error::fromErrno("dial helper", errno));
      return fd;
    };
    ops.peerCredential = [this](int) -> Result<platform::PeerCredential> {
      return platform::PeerCredential{uid_, 0, 77};
    };
    ops.processPathForPID = [this](pid_t) -> Result<std::string> { return exePath_; };
    ops.installedUpdateRoot = [] { return std::string("/store"); };
    proof_.evidence = [this](pid_t pid, const std::string& user) -> Result<PeerEvidence> {
      PeerEvidence e{user, std::string(40, 'a'), std::to_string(evidenceCalls_++ == 0 ? 1 : secondStart_), pid, true};
      return e;
    };
    proof_.runningImage = [this](const std::string&, const hu::Authorization&) -> Status { return imageCheck_; };
  }

  Status once() { return checkInstalledHelperHealth(background(), kNonce, release(), proof_); }

 public:
  platform::OpsOverride restore_;
  ScriptedHelper helper_;
  ServerProof proof_;
  uid_t uid_ = 0;
  std::string exePath_ = "/store/./" + kSHA;
  int evidenceCalls_ = 0;
  int secondStart_ = 1;
  Status imageCheck_ = ok();
};

TEST_F(HealthCheckTest, MatchingEvidencePasses) {
  struct Case {
    const char* name;
    std::vector<std::string> capabilities;
  } cases[] = {
      {"exact", {"background_update_v1", "nfs_config_v1"}},
      {"blanks around entries", {" background_update_v1\t", "nfs_config_v1 "}},
      {"more than authorized", {"nfs_config_v1", "extra_v1", "background_update_v1"}},
  };
  helper_.listen();
  for (const auto& c : cases) {
    auto e = goodEvidence();
    e.Capabilities = c.capabilities;
    helper_.answer = answering(e);
    evidenceCalls_ = 0;
    EXPECT_TRUE(once()) << c.name << ": " << errText(once());
  }
}

TEST_F(HealthCheckTest, EvidenceAndHandshakeFailures) {
  helper_.listen();
  struct Case {
    const char* name;
    std::function<Message(const Message&)> answer;
    std::string error;
  } cases[] = {
      {"canary false",
       [] {
         auto e = goodEvidence();
         e.Canary = false;
         return answering(e);
       }(),
       "helper health evidence mismatch"},
      {"other digest",
       [] {
         auto e = goodEvidence();
         e.SHA256 = std::string(64, 'd');
         return answering(e);
       }(),
       "helper health evidence mismatch"},
      {"other nonce",
       [] {
         auto e = goodEvidence();
         e.Nonce = "stale";
         return answering(e);
       }(),
       "helper health evidence mismatch"},
      {"abi 2",
       [] {
         auto e = goodEvidence();
         e.ABI = 2;
         return answering(e);
       }(),
       "helper health evidence mismatch"},
      {"capability missing",
       [] {
         auto e = goodEvidence();
         e.Capabilities = {"background_update_v1"};
         return answering(e);
       }(),
       "helper health capability missing"},
      {"hello refused",
       [](const Message& req) {
         Message r = okReply(req, "");
         if (req.Op == "hello") r.Status = StatusDenied;
         return r;
       },
       "helper management handshake rejected"},
      {"wrong reply id",
       [](const Message& req) {
         Message r = answering(goodEvidence())(req);
         if (req.Op != "hello") r.ID = 3;
         return r;
       },
       "helper health handshake failed"},
      {"health failed",
       [](const Message& req) {
         Message r = answering(goodEvidence())(req);
         if (req.Op != "hello") r.Status = StatusFailed;
         return r;
       },
       "helper health handshake failed"},
      {"unknown member",
       [](const Message& req) {
         if (req.Op == "hello") return okReply(req, "{}");
         std::string p = json::encode(goodEvidence());
         p.insert(1, "\"extra\":1,");
         return okReply(req, p);
       },
       ""},  // the decoder's own text, which names the member
  };
  for (const auto& c : cases) {
    helper_.answer = c.answer;
    evidenceCalls_ = 0;
    auto s = once();
    EXPECT_FALSE(s) << c.name;
    if (c.error.empty()) {
      EXPECT_NE(errText(s).find("extra"), std::string::npos) << errText(s);
    } else {
      EXPECT_EQ(errText(s), c.error) << c.name;
    }
  }
}

TEST_F(HealthCheckTest, TheServerIsProvedBeforeAnyMessageIsSent) {
  helper_.listen();
  helper_.answer = answering(goodEvidence());
  struct Case {
    const char* name;
    std::function<void(HealthCheckTest&)> arrange;
    std::string error;
  } cases[] = {
      {"not root", [](HealthCheckTest& t) { t.uid_ = 501; }, "helper server is not root"},
      {"outside its slot", [](HealthCheckTest& t) { t.exePath_ = "/tmp/" + kSHA; },
       "helper server image outside expected immutable slot"},
      {"image differs", [](HealthCheckTest& t) { t.imageCheck_ = fail("helper image differs"); },
       "helper image differs"},
      {"replaced meanwhile", [](HealthCheckTest& t) { t.secondStart_ = 2; }, "helper server process changed"},
  };
  for (const auto& c : cases) {
    uid_ = 0;
    exePath_ = "/store/" + kSHA;
    imageCheck_ = ok();
    secondStart_ = 1;
    evidenceCalls_ = 0;
    c.arrange(*this);
    EXPECT_EQ(errText(once()), c.error) << c.name;
  }
  // The server has read each connection to its end, whatever a client could have sent before it
  // closed (on a busy machine the last one may still be waiting to be accepted).
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       helper_.finished.load() < 4 && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(helper_.finished.load(), 4);
  EXPECT_EQ(helper_.bytesReceived.load(), 0u);
  EXPECT_EQ(helper_.connections.load(), 4);
}

TEST_F(HealthCheckTest, AnAppBundleReleaseRunsFromTheFixedHelperPath) {
  auto v = release();
  v.Authorization.Layout = std::string(hu::LayoutAppBundle);
  EXPECT_EQ(expectedHelperExecutable("/store", v.Authorization),
            "/Library/PrivilegedHelperTools/com.quillmere.privilegedhelper.app/Contents/MacOS/quillmere");
  EXPECT_EQ(expectedHelperExecutable("/store", release().Authorization), "/store/" + kSHA);
}

TEST_F(HealthCheckTest, RetriesUntilTheHelperListensThenStopsAtOnce) {
  helper_.answer = answering(goodEvidence());
  InstalledHelperHealth health(proof_);
  std::thread late([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    helper_.listen();
  });
  auto [ctx, cancel] = withTimeout(background(), std::chrono::seconds(30));
  auto s = health.VerifyHelper(ctx, release(), kNonce);
  late.join();
  EXPECT_TRUE(s) << errText(s);
  EXPECT_FALSE(ctx->err());  // the remaining budget was not waited out
  EXPECT_EQ(helper_.connections.load(), 1);
  cancel();
}

TEST_F(HealthCheckTest, AFailingHelperIsRetriedUntilTheBudgetEnds) {
  helper_.listen();
  auto e = goodEvidence();
  e.Canary = false;
  helper_.answer = answering(e);
  InstalledHelperHealth health(proof_);
  auto [ctx, cancel] = withTimeout(background(), std::chrono::milliseconds(700));
  auto s = health.VerifyHelper(ctx, release(), kNonce);
  cancel();
  ASSERT_FALSE(s);
  EXPECT_NE(errText(s).find("helper health evidence mismatch"), std::string::npos) << errText(s);
  EXPECT_NE(errText(s).find("deadline"), std::string::npos) << errText(s);
  EXPECT_GE(helper_.connections.load(), 2);
}

class PeerSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qm-source-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  }
  void TearDown() override { (void)removeAll(dir_); }
  std::string file(const std::string& name, uid_t owner) {
    std::string p = dir_ + "/" + name;
    EXPECT_TRUE(atomicWriteFile(p, "artifact", 0644));
    EXPECT_EQ(::chown(p.c_str(), owner, owner), 0);
    return p;
  }
  std::string dir_;
};

TEST_F(PeerSourceTest, OnlyTheCallersOwnSinglyLinkedRegularFile) {
  PeerIdentity caller;
  caller.UID = 501;
  const std::string own = file("own", 501);
  auto opened = openPeerUpdateSource(own, caller);
  ASSERT_TRUE(opened) << errText(opened);
  EXPECT_EQ(readAll(opened->get()).value_or(""), "artifact");

  const std::string other = file("other", 502);
  const std::string link = dir_ + "/link";
  ASSERT_EQ(::symlink(own.c_str(), link.c_str()), 0);
  const std::string hard = file("hard", 501);
  ASSERT_EQ(::link(hard.c_str(), (dir_ + "/hard2").c_str()), 0);
  const std::string subdir = dir_ + "/dir";
  ASSERT_EQ(::mkdir(subdir.c_str(), 0755), 0);
  ASSERT_EQ(::chown(subdir.c_str(), 501, 501), 0);

  const std::string refused = "helper artifact source is not peer-owned regular file";
  EXPECT_EQ(errText(openPeerUpdateSource(other, caller)), refused);
  EXPECT_EQ(errText(openPeerUpdateSource(hard, caller)), refused);
  EXPECT_EQ(errText(openPeerUpdateSource(subdir, caller)), refused);
  // A link as the last component is refused by the open itself.
  EXPECT_FALSE(openPeerUpdateSource(link, caller));
  EXPECT_FALSE(openPeerUpdateSource(dir_ + "/missing", caller));

  // The caller's own named pipe without a writer is refused at once; a blocking open would wait for
  // a writer for as long as the caller likes. (A stuck open is released by opening the pipe for
  // writing, so a regression fails here instead of hanging.)
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(::chown(fifo.c_str(), 501, 501), 0);
  auto pending = std::async(std::launch::async, [&] { return errText(openPeerUpdateSource(fifo, caller)); });
  if (pending.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "opening a named pipe waited for a writer";
    UniqueFd writer(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    pending.wait();
  }
  EXPECT_EQ(pending.get(), refused);
}

}  // namespace
}  // namespace quillmere::testsupport
