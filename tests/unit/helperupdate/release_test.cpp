#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/crypto.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/strings.hpp"
#include "base/subprocess.hpp"
#include "helperupdate/release_signing.hpp"
#include "unit/helperupdate/archive_cases.hpp"

namespace hu = quillmere::helperupdate;

namespace {

struct ZipMember {
  std::string name;
  std::string data;
  mode_t mode = S_IFREG | 0755;
};

// Writes a ZIP of Unix-created members.
void writeZip(const std::string& path, const std::vector<ZipMember>& members) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(z, nullptr);
  for (const auto& m : members) {
    zip_source_t* src = zip_source_buffer(z, m.data.data(), m.data.size(), 0);
    ASSERT_NE(src, nullptr);
    zip_int64_t idx = zip_file_add(z, m.name.c_str(), src, ZIP_FL_OVERWRITE);
    ASSERT_GE(idx, 0) << zip_strerror(z);
    ASSERT_EQ(zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX,
                                               static_cast<zip_uint32_t>(m.mode) << 16),
              0);
  }
  ASSERT_EQ(zip_close(z), 0);
}

class ReleaseSigningTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = quillmere::TempDir::create(std::filesystem::temp_directory_path().string(), "qm-release-");
    ASSERT_TRUE(d);
    dir = std::move(*d);
    key = *hu::GenerateSigningKey();
    policy.PublicKey.data = key.publicKey;
    policy.Product = "quillmere";
    policy.Platform = "darwin";
    policy.Architecture = "arm64";
    policy.ABI = 1;
    policy.Capabilities = hu::ReleaseCapabilities("darwin");
    policy.Users = {"501"};
    opts.version = "2.0.0";
    opts.sequence = 5;
    opts.capabilities = {"nfs_config_v1"};
    opts.clients = {{"daemon", "installed-user", std::string(40, 'a'), {"nfs_config_v1"}}};
    opts.notBefore = 1700000000;
    opts.expiresAt = 1900000000;
  }
  std::string at(const std::string& name) const { return dir.path() + "/" + name; }
  std::chrono::system_clock::time_point when() const {
    return std::chrono::system_clock::time_point(std::chrono::seconds(1800000000));
  }

  quillmere::TempDir dir;
  hu::SigningKey key;
  hu::Policy policy;
  hu::ReleaseOptions opts;
};

}  // namespace

TEST_F(ReleaseSigningTest, PrivateKeyFileIsNewPrivateAndRoundTrips) {
  ASSERT_TRUE(hu::WritePrivateKeyFile(at("key"), key));
  struct stat st {};
  ASSERT_EQ(::stat(at("key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  auto back = hu::ReadPrivateKeyFile(at("key"));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->publicKey, key.publicKey);
  EXPECT_EQ(back->seed, key.seed);

  // An existing key is never replaced.
  auto other = *hu::GenerateSigningKey();
  EXPECT_FALSE(hu::WritePrivateKeyFile(at("key"), other));
  EXPECT_EQ(hu::ReadPrivateKeyFile(at("key"))->publicKey, key.publicKey);

  ASSERT_TRUE(quillmere::atomicWriteFile(at("short"), quillmere::json::base64Encode(std::string(31, 'k')), 0600));
  EXPECT_FALSE(hu::ReadPrivateKeyFile(at("short")));
  EXPECT_EQ(hu::EncodePublicKey(key.publicKey), quillmere::json::base64Encode(key.publicKey));
}

TEST_F(ReleaseSigningTest, ExecutableReleaseIsAuthorizedAndVerifies) {
  const std::string exe(70000, 'x');
  ASSERT_TRUE(quillmere::atomicWriteFile(at("helper"), exe, 0755));
  auto a = hu::AuthorizeArtifact(opts, at("helper"));
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->SHA256, quillmere::sha256Hex(exe));
  EXPECT_EQ(a->Size, 70000);
  EXPECT_TRUE(a->EntrySHA256.empty());
  EXPECT_EQ(a->Layout, "helper-executable-v1");

  auto env = hu::SignAuthorization(key.seed, *a);
  ASSERT_TRUE(env);
  auto verified = policy.Verify(*env, 4, when());
  ASSERT_TRUE(verified) << verified.error().message();
  EXPECT_EQ(*verified, *a);

  EXPECT_FALSE(hu::AuthorizeArtifact(opts, at("absent")));
  EXPECT_FALSE(hu::AuthorizeArtifact(opts, dir.path())) << "a directory is no artifact";
}

TEST_F(ReleaseSigningTest, BundleReleaseCarriesTheIdentityOfItsExecutable) {
  const std::string exe = "#!/bin/sh\necho helper\n";
  writeZip(at("release.zip"), {{"helper.app/", "", S_IFDIR | 0755},
                               {"helper.app/Contents/Info.plist", "<plist/>", S_IFREG | 0644},
                               {"helper.app/Contents/MacOS/quillmere", exe}});
  opts.layout = std::string(hu::LayoutAppBundle);
  opts.bundleIdentifier = "com.quillmere.privilegedhelper";
  auto a = hu::AuthorizeArtifact(opts, at("release.zip"));
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->EntrySHA256, quillmere::sha256Hex(exe));
  EXPECT_EQ(a->EntrySize, static_cast<int64_t>(exe.size()));
  EXPECT_EQ(a->SHA256, quillmere::sha256Hex(*quillmere::readFile(at("release.zip"))));
  EXPECT_EQ(hu::EntryDigest(*a), a->EntrySHA256);
  auto verified = policy.Verify(*hu::SignAuthorization(key.seed, *a), 4, when());
  EXPECT_TRUE(verified) << verified.error().message();

  struct Case {
    std::string name;
    std::vector<ZipMember> members;
  };
  const std::vector<Case> refused = {
      {"no executable", {{"helper.app/Contents/Info.plist", "<plist/>"}}},
      {"executable is a link", {{"helper.app/Contents/MacOS/quillmere", "../../x", S_IFLNK | 0777}}},
      {"executable under another root", {{"other.app/Contents/MacOS/quillmere", exe}}},
  };
  for (const auto& c : refused) {
    writeZip(at("bad.zip"), c.members);
    EXPECT_FALSE(hu::AuthorizeArtifact(opts, at("bad.zip"))) << c.name;
  }
  ASSERT_TRUE(quillmere::atomicWriteFile(at("notzip"), "plain bytes", 0644));
  EXPECT_FALSE(hu::AuthorizeArtifact(opts, at("notzip")));
}

TEST_F(ReleaseSigningTest, ClientGrantForms) {
  const std::string exe = "client executable bytes";
  ASSERT_TRUE(quillmere::atomicWriteFile(at("client"), exe, 0755));
  auto g = hu::ParseClientGrant("update-manager:501:" + std::string(40, 'b') + ":background_update_v1,nfs_config_v1");
  ASSERT_TRUE(g) << g.error().message();
  EXPECT_EQ(*g,
            (hu::ClientRole{"update-manager", "501", std::string(40, 'b'), {"background_update_v1", "nfs_config_v1"}}));

  auto fromFile = hu::ParseClientGrant("daemon:installed-user:@" + at("client") + ":nfs_config_v1");
  ASSERT_TRUE(fromFile) << fromFile.error().message();
  EXPECT_EQ(fromFile->ImageID, quillmere::hexEncode(*quillmere::codeIdentityOfFile(at("client"))));

  for (std::string bad : {"daemon", "daemon:501", "daemon:501:abc", ":501:abc:cap", "daemon::abc:cap",
                          "daemon:501::cap", "daemon:501:abc:", "daemon:501:abc:a,,b", "daemon:501:abc:a,"}) {
    EXPECT_FALSE(hu::ParseClientGrant(bad)) << bad;
  }
  EXPECT_FALSE(hu::ParseClientGrant("daemon:501:@" + at("absent") + ":cap"));
}

// The tool end to end: keygen, authorize, sign, and the envelope verifies under the printed key.
TEST_F(ReleaseSigningTest, ToolMakesAVerifiableRelease) {
  const std::string tool = std::string(QM_BINARY_DIR) + "/tools/qm-release/qm-release";
  if (::access(tool.c_str(), X_OK) != 0) GTEST_SKIP() << "qm-release is not built";
  auto ctx = quillmere::background();
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), tool);
    auto r = quillmere::runCommand(ctx, args);
    EXPECT_TRUE(r);
    return r ? *r : quillmere::CommandResult{};
  };

  auto keygen = run({"keygen", "--private-key", at("release.key")});
  ASSERT_EQ(keygen.exitCode, 0) << keygen.err;
  auto pub = quillmere::json::base64Decode(quillmere::trimSpace(keygen.out));
  ASSERT_TRUE(pub);
  ASSERT_EQ(pub->size(), 32u);
  struct stat st {};
  ASSERT_EQ(::stat(at("release.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const std::string secret = std::string(quillmere::trimSpace(*quillmere::readFile(at("release.key"))));
  EXPECT_EQ(keygen.out.find(secret), std::string::npos);
  EXPECT_EQ(keygen.err.find(secret), std::string::npos);
  EXPECT_EQ(run({"keygen", "--private-key", at("release.key")}).exitCode, 1) << "an existing key is kept";

  ASSERT_TRUE(quillmere::atomicWriteFile(at("helper"), std::string(1000, 'h'), 0755));
  auto auth = run({"authorize", "--artifact", at("helper"), "--version", "3.1", "--sequence", "12", "--not-before",
                   "1700000000", "--valid-for", "86400", "--capability", "nfs_config_v1", "--client",
                   "daemon:501:" + std::string(40, 'c') + ":nfs_config_v1", "--output", at("auth.json")});
  ASSERT_EQ(auth.exitCode, 0) << auth.err;
  auto sign = run({"sign", "--private-key", at("release.key"), "--authorization", at("auth.json")});
  ASSERT_EQ(sign.exitCode, 0) << sign.err;

  hu::Envelope env;
  ASSERT_TRUE(quillmere::json::decode(sign.out, env, {.disallowUnknownFields = true}));
  EXPECT_EQ(env.Authorization.data, *quillmere::readFile(at("auth.json"))) << "the file's bytes are what is signed";
  policy.PublicKey.data = *pub;
  auto a = policy.Verify(env, 11, std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)));
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->Sequence, 12u);
  EXPECT_EQ(a->ExpiresAt, 1700086400);
  EXPECT_EQ(a->SHA256, quillmere::sha256Hex(std::string(1000, 'h')));

  EXPECT_EQ(run({"authorize", "--artifact", at("helper")}).exitCode, 2);
  EXPECT_EQ(run({"sign", "--private-key", at("release.key"), "--authorization", at("helper")}).exitCode, 1)
      << "a document the helper cannot read is not signed";
  EXPECT_EQ(run({"nonsense"}).exitCode, 2);
}

// The tool refuses, with the helper's own text, every release the helper would refuse, and writes
// nothing for it: no authorization document, no envelope.
TEST_F(ReleaseSigningTest, ToolRefusesWhatTheHelperRefusesAndWritesNothing) {
  const std::string tool = std::string(QM_BINARY_DIR) + "/tools/qm-release/qm-release";
  if (::access(tool.c_str(), X_OK) != 0) GTEST_SKIP() << "qm-release is not built";
  auto ctx = quillmere::background();
  ASSERT_TRUE(quillmere::atomicWriteFile(at("helper"), std::string(1000, 'h'), 0755));
  ASSERT_TRUE(hu::WritePrivateKeyFile(at("release.key"), key));
  ASSERT_TRUE(quillmere::atomicWriteFile(at("policy.json"), quillmere::json::encode(policy), 0644));
  using quillmere::testsupport::forgeLink;
  using quillmere::testsupport::forgeZip;
  using quillmere::testsupport::withFixed;
  ASSERT_TRUE(quillmere::atomicWriteFile(at("good.zip"), forgeZip(withFixed({})), 0644));
  ASSERT_TRUE(quillmere::atomicWriteFile(
      at("escaping.zip"), forgeZip(withFixed({forgeLink("helper.app/Contents/evil", "../../../etc")})), 0644));

  using Args = std::map<std::string, std::vector<std::string>>;
  const std::string image(40, 'c');
  const Args base = {{"artifact", {at("helper")}},
                     {"version", {"3.1"}},
                     {"sequence", {"12"}},
                     {"not-before", {"1700000000"}},
                     {"valid-for", {"86400"}},
                     {"capability", {"nfs_config_v1"}},
                     {"client", {"daemon:501:" + image + ":nfs_config_v1"}}};
  auto run = [&](const std::string& command, const Args& args) {
    std::vector<std::string> argv{tool, command};
    for (const auto& [name, values] : args) {
      for (const auto& v : values) {
        argv.push_back("--" + name);
        argv.push_back(v);
      }
    }
    auto r = quillmere::runCommand(ctx, argv);
    EXPECT_TRUE(r);
    return r ? *r : quillmere::CommandResult{};
  };

  struct Row {
    std::string label;
    std::function<void(Args&)> change;
    std::string text;
    bool policyOnly = false;  // a rule of the installed policy: passes without --policy
  };
  const std::vector<Row> rows = {
      {"no client", [](Args& a) { a.erase("client"); }, "helper client allowlist size invalid"},
      {"sequence 0", [](Args& a) { a["sequence"] = {"0"}; }, "helper update sequence or version invalid"},
      {"101-byte version", [](Args& a) { a["version"] = {std::string(101, '1')}; },
       "helper update sequence or version invalid"},
      {"minimum ABI 0", [](Args& a) { a["minimum-abi"] = {"0"}; }, "helper management ABI incompatible"},
      {"maximum ABI below minimum",
       [](Args& a) {
         a["minimum-abi"] = {"3"};
         a["maximum-abi"] = {"2"};
       },
       "helper management ABI incompatible"},
      {"bad bundle identifier",
       [&](Args& a) {
         a["artifact"] = {at("good.zip")};
         a["layout"] = {"app-bundle"};
         a["bundle-identifier"] = {"com.quillmere/helper"};
       },
       "helper App bundle entry identity invalid"},
      {"empty validity", [](Args& a) { a["valid-for"] = {"0"}; }, "helper update authorization expired or not active"},
      {"repeated capability",
       [](Args& a) {
         a["capability"] = {"nfs_config_v1", "nfs_config_v1"};
       },
       "helper capability not installed: nfs_config_v1"},
      {"client capability outside the release's",
       [&](Args& a) { a["client"] = {"daemon:501:" + image + ":background_update_v1"}; },
       "helper capability not installed: background_update_v1"},
      {"unknown client role", [&](Args& a) { a["client"] = {"admin:501:" + image + ":nfs_config_v1"}; },
       "unknown helper client role"},
      {"client image not hex",
       [&](Args& a) { a["client"] = {"daemon:501:" + std::string(40, 'g') + ":nfs_config_v1"}; },
       "encoding/hex: invalid byte: U+0067 'g'"},
      {"client image of a wrong length", [&](Args& a) { a["client"] = {"daemon:501:abcd:nfs_config_v1"}; },
       "helper client image identity invalid"},
      {"archive breaking an unpacking rule",
       [&](Args& a) {
         a["artifact"] = {at("escaping.zip")};
         a["layout"] = {"app-bundle"};
         a["bundle-identifier"] = {"com.quillmere.helper"};
       },
       "helper bundle link escapes root"},
      {"another product", [](Args& a) { a["product"] = {"other"}; }, "helper update target is not authorized", true},
      {"ABI range without the installed ABI",
       [](Args& a) {
         a["minimum-abi"] = {"2"};
         a["maximum-abi"] = {"3"};
       },
       "helper management ABI incompatible", true},
      {"capability not installed",
       [&](Args& a) {
         a["capability"] = {"wsl_install_v1"};
         a["client"] = {"daemon:501:" + image + ":wsl_install_v1"};
       },
       "helper capability not installed: wsl_install_v1", true},
      {"user not installed", [&](Args& a) { a["client"] = {"daemon:502:" + image + ":nfs_config_v1"}; },
       "helper user not installed", true},
  };

  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    Args args = base;
    row.change(args);
    const std::string out = at("auth-" + std::to_string(n++) + ".json");
    args["output"] = {out};
    args["policy"] = {at("policy.json")};
    auto r = run("authorize", args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "qm-release authorize: " + row.text + "\n");
    EXPECT_NE(::access(out.c_str(), F_OK), 0) << "nothing is written";

    args.erase("policy");
    r = run("authorize", args);
    if (row.policyOnly) {
      ASSERT_EQ(r.exitCode, 0) << r.err;
    } else {
      EXPECT_EQ(r.exitCode, 1);
      EXPECT_EQ(r.err, "qm-release authorize: " + row.text + "\n");
      EXPECT_NE(::access(out.c_str(), F_OK), 0) << "nothing is written";
      continue;
    }

    // A document written without the policy is refused by sign under it, with the same text.
    const std::string env = out + ".sig";
    r = run("sign", {{"private-key", {at("release.key")}},
                     {"authorization", {out}},
                     {"policy", {at("policy.json")}},
                     {"output", {env}}});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "qm-release sign: " + row.text + "\n");
    EXPECT_NE(::access(env.c_str(), F_OK), 0) << "nothing is signed";
  }

  // sign applies the rules without a policy too, to documents written by other means.
  hu::Authorization doc = hu::MakeAuthorization(opts, *hu::IdentifyBytes("helper bytes"));
  ASSERT_TRUE(hu::CheckRelease(doc, &policy)) << "the unchanged document is signable";
  struct SignRow {
    std::string label;
    std::function<void(hu::Authorization&)> change;
    std::string text;
  };
  const std::vector<SignRow> signRows = {
      {"schema 2", [](hu::Authorization& a) { a.Schema = 2; }, "helper update target is not authorized"},
      {"no client", [](hu::Authorization& a) { a.Clients.clear(); }, "helper client allowlist size invalid"},
      {"sequence 0", [](hu::Authorization& a) { a.Sequence = 0; }, "helper update sequence or version invalid"},
      {"unknown layout", [](hu::Authorization& a) { a.Layout = "helper-tarball-v1"; },
       "helper artifact layout unsupported"},
      {"digest in upper case",
       [](hu::Authorization& a) {
         for (auto& c : a.SHA256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       },
       "helper artifact digest or size invalid"},
      {"size 0", [](hu::Authorization& a) { a.Size = 0; }, "helper artifact digest or size invalid"},
  };
  for (const auto& row : signRows) {
    SCOPED_TRACE(row.label);
    hu::Authorization a = doc;
    row.change(a);
    const std::string in = at("doc-" + std::to_string(n++) + ".json");
    ASSERT_TRUE(quillmere::atomicWriteFile(in, quillmere::json::encode(a), 0644));
    auto r = run("sign", {{"private-key", {at("release.key")}}, {"authorization", {in}}, {"output", {in + ".sig"}}});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "qm-release sign: " + row.text + "\n");
    EXPECT_NE(::access((in + ".sig").c_str(), F_OK), 0) << "nothing is signed";
  }
}
