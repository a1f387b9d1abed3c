#include <gtest/gtest.h>
#include <unistd.h>

#include "buildinfo/buildinfo.hpp"
#include "platform/ops.hpp"
#include "server_fixture.hpp"

namespace quillmere::privilegedhelper {
namespace {

using testsupport::FuncHandler;
using testsupport::LineClient;
using testsupport::TestServer;

const std::string kDigest = "8efe5feaaa14f6834ceb9497bedffc09970ed3187e498b3389a7fd0d714a93da";

TEST(HandshakeTest, RepliesAndWhetherTheConnectionGoesOn) {
  platform::OpsOverride guard;
  platform::ops().selfExecutable = []() -> Result<std::string> { return std::string("/opt/elsewhere/helper"); };
  FuncHandler h;
  h.fn = [](auto&, auto&, auto&) {
    Message m;
    m.Status = StatusOK;
    return m;
  };
  PeerIdentity readOnly;
  readOnly.UID = 501;
  TestServer server(testsupport::fixedVerifier(readOnly), h);
  struct Case {
    std::string first;
    std::optional<std::string> reply;  // nullopt: nothing is written
    bool open;
  };
  const std::string okVersion =
      R"({"protocol_version":1,"app_version":"0.5.4","platform":"darwin","nfs_config_digest":")" + kDigest +
      R"(","capabilities":["nfs_config_v1","nfs_client_names_v1","nfs_reconcile_v1"],"caller_authorized":false})";
  std::vector<Case> cases = {
      {R"({"id":3,"op":"hello","payload":{"app_version":"2.0","protocol_version":1}})",
       R"({"id":3,"op":"hello","status":"ok","payload":)" + okVersion + "}", true},
      {R"({"id":3,"op":"hello","payload":{"app_version":"2.0","protocol_version":2}})",
       R"({"id":3,"op":"hello","status":"unsupported","error":"协议版本不匹配（客户端 2 / 服务端 1），请重装系统辅助组件"})",
       false},
      // The version is a 64-bit integer: a value beyond 32 bits is a version mismatch, not a bad payload.
      {R"({"id":4,"op":"hello","payload":{"app_version":"2.0","protocol_version":3000000000}})",
       R"({"id":4,"op":"hello","status":"unsupported","error":"协议版本不匹配（客户端 3000000000 / 服务端 1），请重装系统辅助组件"})",
       false},
      {R"({"op":"hello","payload":{"app_version":"2.0","protocol_version":0}})",
       R"({"op":"hello","status":"bad_request","error":"握手载荷无效"})", false},
      {R"({"op":"hello","payload":{"app_version":"   ","protocol_version":1}})",
       R"({"op":"hello","status":"bad_request","error":"握手载荷无效"})", false},
      {R"({"op":"hello","payload":{"app_version":"1","protocol_version":"1"}})",
       R"({"op":"hello","status":"bad_request","error":"握手载荷无效"})", false},
      {R"({"op":"hello"})", R"({"op":"hello","status":"bad_request","error":"握手载荷无效"})", false},
      {R"({"op":"version"})", std::nullopt, false},
      {R"({"op":"Hello","payload":{"app_version":"1","protocol_version":1}})", std::nullopt, false},
      {"garbage", std::nullopt, false},
  };
  for (auto& cs : cases) {
    LineClient c(server.socketPath);
    c.send(cs.first);
    if (cs.reply) {
      EXPECT_EQ(c.readLine().value_or("<eof>"), *cs.reply) << cs.first;
    }
    if (cs.open) {
      EXPECT_NE(c.roundTrip(R"({"op":"version"})").find(R"("status":"ok")"), std::string::npos);
    } else {
      EXPECT_FALSE(c.readLine().has_value()) << cs.first;
    }
  }
}

TEST(VersionTest, StableHelperAdvertisesEverythingAndItsImage) {
  platform::OpsOverride guard;
  platform::ops().selfExecutable = []() -> Result<std::string> { return std::string(kStableHelperExecutablePath); };
  platform::ops().processCDHash = [](pid_t pid) -> Result<std::string> {
    EXPECT_EQ(pid, ::getpid());
    return std::string(20, '\xab');
  };
  PeerIdentity id;
  id.MutationAllowed = true;
  EXPECT_EQ(
      json::encode(buildVersionPayload(id)),
      R"({"protocol_version":1,"app_version":"0.5.4","platform":"darwin","nfs_config_digest":")" + kDigest +
          R"(","capabilities":["standalone_helper_v1","client_trust_update_v1","nfs_config_v1","nfs_client_names_v1","nfs_reconcile_v1","stable_install_v1","nfs_access_probe_v1"],"helper_image_id":")" +
          std::string(20, 'a').replace(0, 20, "abababababababababab") + "abababababababababab" +
          R"(","caller_authorized":true})");
  // Without a readable image the two image capabilities go, the stable ones stay.
  platform::ops().processCDHash = [](pid_t) -> Result<std::string> { return fail(Error::make("no hash")); };
  EXPECT_EQ(advertisedHelperCapabilities(),
            (std::vector<std::string>{"nfs_config_v1", "nfs_client_names_v1", "nfs_reconcile_v1", "stable_install_v1",
                                      "nfs_access_probe_v1"}));
  // Without a digest only the stable ones are left.
  platform::ops().nfsConfigDigest = [] { return std::string("  "); };
  EXPECT_EQ(advertisedHelperCapabilities(), (std::vector<std::string>{"stable_install_v1", "nfs_access_probe_v1"}));
}

TEST(VersionTest, SymbolicLinkToTheStablePathCountsAsStable) {
  auto dir = TempDir::create("/tmp", "qm-stable-");
  ASSERT_TRUE(dir);
  std::string real = dir->path() + "/real/quillmere";
  ASSERT_TRUE(mkdirAll(dir->path() + "/real", 0755));
  ASSERT_TRUE(atomicWriteFile(real, "binary", 0755));
  ASSERT_EQ(::symlink((dir->path() + "/real").c_str(), (dir->path() + "/link").c_str()), 0);
  EXPECT_TRUE(sameExecutablePath(dir->path() + "/link/quillmere", real));
  EXPECT_TRUE(sameExecutablePath(dir->path() + "/real/../real/./quillmere", real));
  EXPECT_FALSE(sameExecutablePath(dir->path() + "/other/quillmere", real));
  // A path that cannot be resolved is compared after lexical cleaning.
  EXPECT_TRUE(sameExecutablePath("/nowhere//a/./b", "/nowhere/a/b"));
}

TEST(BuildVersionTest, LeadingVAndBlanks) {
  struct Case {
    std::string raw, want;
  };
  for (auto& c : std::vector<Case>{{"0.5.4", "0.5.4"},
                                   {"v1.2.3", "1.2.3"},
                                   {"  1.0 ", "1.0"},
                                   {" v1.0", "v1.0"},
                                   {"v 1.0", "1.0"},
                                   {"vv1", "v1"},
                                   {"", "dev"},
                                   {"v", "dev"},
                                   {"   ", "dev"}}) {
    EXPECT_EQ(buildinfo::normalizeVersion(c.raw), c.want) << "'" << c.raw << "'";
  }
  EXPECT_EQ(buildinfo::Version(), "0.5.4");
}

}  // namespace
}  // namespace quillmere::privilegedhelper
