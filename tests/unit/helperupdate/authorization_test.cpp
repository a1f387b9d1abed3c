#include "helperupdate/authorization.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/crypto.hpp"
#include "base/json.hpp"
#include "helperupdate/release_signing.hpp"

namespace hu = quillmere::helperupdate;
using quillmere::json::encode;

namespace {

constexpr int64_t kNotBefore = 1700000000;
constexpr int64_t kExpiresAt = 1800000000;
const std::string kImage40 = "0123456789abcdef0123456789abcdef01234567";
const std::string kDigest(64, 'a');

std::chrono::system_clock::time_point at(int64_t unix, std::chrono::milliseconds extra = {}) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(unix)) + extra;
}

struct Fixture {
  hu::SigningKey key = *hu::GenerateSigningKey();
  hu::Policy policy;
  hu::Authorization base;

  Fixture() {
    policy.PublicKey.data = key.publicKey;
    policy.Product = "quillmere";
    policy.Platform = "darwin";
    policy.Architecture = "arm64";
    policy.ABI = 1;
    policy.Capabilities = hu::ReleaseCapabilities("darwin");
    policy.Users = {"501"};

    base.Schema = 1;
    base.Product = "quillmere";
    base.Platform = "darwin";
    base.Architecture = "arm64";
    base.Component = "privileged-helper";
    base.Version = "1.2.3";
    base.Sequence = 7;
    base.SHA256 = kDigest;
    base.Size = 4096;
    base.Layout = "helper-executable-v1";
    base.MinimumABI = 1;
    base.MaximumABI = 1;
    base.Capabilities = {"nfs_config_v1", "background_update_v1"};
    base.Clients = {{"daemon", "installed-user", kImage40, {"nfs_config_v1"}},
                    {"update-manager", "501", std::string(64, 'b'), {"background_update_v1"}}};
    base.NotBefore = kNotBefore;
    base.ExpiresAt = kExpiresAt;
  }

  hu::Envelope sign(const std::string& doc) const { return *hu::SignDocument(key.seed, doc); }
  hu::Envelope sign(const hu::Authorization& a) const { return sign(encode(a)); }
  // Verifies with floor 6 at a time inside the validity window.
  std::string verifyText(const hu::Envelope& e, uint64_t floor = 6, int64_t t = kNotBefore + 10) const {
    auto r = policy.Verify(e, floor, at(t));
    return r ? std::string() : r.error().message();
  }
};

void bundleLayout(hu::Authorization& a) {
  a.Layout = "helper-app-bundle-v1";
  a.EntrySHA256 = std::string(64, 'c');
  a.EntrySize = 2048;
  a.BundleIdentifier = "com.quillmere.privilegedhelper";
}

}  // namespace

TEST(AuthorizationJSON, KeysInOrderWithOmissions) {
  Fixture f;
  hu::Authorization a = f.base;
  a.Clients = {{"daemon", "501", kImage40, {"nfs_config_v1"}}};
  EXPECT_EQ(encode(a),
            "{\"schema\":1,\"product\":\"quillmere\",\"platform\":\"darwin\",\"architecture\":\"arm64\","
            "\"component\":\"privileged-helper\",\"version\":\"1.2.3\",\"sequence\":7,\"sha256\":\"" +
                kDigest +
                "\",\"size\":4096,\"layout\":\"helper-executable-v1\",\"minimum_abi\":1,\"maximum_abi\":1,"
                "\"capabilities\":[\"nfs_config_v1\",\"background_update_v1\"],\"clients\":[{\"role\":\"daemon\","
                "\"user\":\"501\",\"image_id\":\"" +
                kImage40 +
                "\",\"capabilities\":[\"nfs_config_v1\"]}],\"not_before\":1700000000,\"expires_at\":1800000000}");
  bundleLayout(a);
  const std::string bundlePrefix = "{\"entry_sha256\":\"" + std::string(64, 'c') +
                                   "\",\"entry_size\":2048,\"bundle_identifier\":\"com.quillmere.privilegedhelper\","
                                   "\"schema\":1,";
  EXPECT_EQ(encode(a).substr(0, bundlePrefix.size()), bundlePrefix);

  // A client role writes every key, even empty ones.
  EXPECT_EQ(encode(hu::ClientRole{}), "{\"role\":\"\",\"user\":\"\",\"image_id\":\"\",\"capabilities\":[]}");
}

TEST(AuthorizationJSON, PolicyEnvelopeAndVersionForms) {
  hu::Policy p;
  p.PublicKey.data = std::string("\x01\x02\x03\xff", 4);
  p.Product = "quillmere";
  p.Platform = "darwin";
  p.Architecture = "arm64";
  p.ABI = 1;
  p.Capabilities = {"nfs_config_v1"};
  p.Users = {"501"};
  const std::string policyJSON =
      "{\"PublicKey\":\"AQID/w==\",\"Product\":\"quillmere\",\"Platform\":\"darwin\",\"Architecture\":\"arm64\","
      "\"ABI\":1,\"Capabilities\":[\"nfs_config_v1\"],\"Users\":[\"501\"]}";
  EXPECT_EQ(encode(p), policyJSON);
  hu::Policy back;
  ASSERT_TRUE(hu::strictJSON(policyJSON, back));
  EXPECT_EQ(back, p);

  hu::Envelope e;
  e.Authorization.data = "{}";
  e.Signature.data = "ab";
  EXPECT_EQ(encode(e), "{\"authorization\":\"e30=\",\"signature\":\"YWI=\"}");

  hu::Version v;
  v.Envelope = e;
  EXPECT_EQ(encode(v).rfind("{\"authorization\":{\"schema\":0,", 0), 0u);
  EXPECT_NE(encode(v).find(",\"envelope\":{\"authorization\":\"e30=\",\"signature\":\"YWI=\"}}"), std::string::npos);
}

TEST(StrictJSON, OneValueOnlyAndNoUnknownKeys) {
  struct Case {
    std::string input;
    std::string error;  // empty: decodes
  };
  const std::vector<Case> cases = {
      {R"({"role":"daemon"})", ""},
      {"  {\"role\":\"daemon\"}\n\t ", ""},
      {R"({"ROLE":"daemon"})", ""},  // keys match ignoring case after exact match fails
      {R"({"role":"daemon"}{"role":"daemon"})", "trailing helper authorization data"},
      {R"({"role":"daemon"} x)", "trailing helper authorization data"},
      {R"({"role":"daemon"} 1)", "trailing helper authorization data"},
      {R"({"role":"daemon","extra":1})", "json: unknown field \"extra\""},
      {R"({"role":1})", "json: cannot decode number 1 into field role of type string"},
  };
  for (const auto& c : cases) {
    hu::ClientRole r;
    auto s = hu::strictJSON(c.input, r);
    if (c.error.empty()) {
      EXPECT_TRUE(s) << c.input << ": " << s.error().message();
      EXPECT_EQ(r.Role, "daemon") << c.input;
    } else {
      ASSERT_FALSE(s) << c.input;
      EXPECT_EQ(s.error().message(), c.error) << c.input;
    }
  }
  hu::ClientRole r;
  EXPECT_FALSE(hu::strictJSON("", r));
  EXPECT_FALSE(hu::strictJSON("{\"role\":", r));
}

TEST(PolicyVerify, AcceptsAValidAuthorizationAndReturnsIt) {
  Fixture f;
  auto r = f.policy.Verify(f.sign(f.base), 6, at(kNotBefore + 10));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, f.base);

  hu::Authorization b = f.base;
  bundleLayout(b);
  auto rb = f.policy.Verify(f.sign(b), 6, at(kNotBefore + 10));
  ASSERT_TRUE(rb) << rb.error().message();
  EXPECT_EQ(rb->BundleIdentifier, "com.quillmere.privilegedhelper");
}

// The signature is checked over the carried bytes before anything of the document is read.
TEST(PolicyVerify, SignatureAndSizeBounds) {
  Fixture f;
  const std::string sig = "helper update authorization signature invalid";
  std::string doc = encode(f.base);

  hu::Envelope changed = f.sign(doc);
  auto pos = changed.Authorization.data.find("1.2.3");
  changed.Authorization.data[pos + 4] = '4';  // still valid JSON, different bytes
  EXPECT_EQ(f.verifyText(changed), sig);

  hu::Envelope garbage = f.sign(doc);
  garbage.Authorization.data = "not json at all";
  EXPECT_EQ(f.verifyText(garbage), sig) << "the document is not parsed before the signature holds";

  EXPECT_EQ(f.verifyText(f.sign(std::string())), sig);

  // Padded with white space to the bound: 65,536 bytes verify, 65,537 do not even when signed.
  std::string atBound = doc + std::string(hu::maxAuthorizationBytes - doc.size(), ' ');
  EXPECT_EQ(f.verifyText(f.sign(atBound)), "");
  EXPECT_EQ(f.verifyText(f.sign(atBound + " ")), sig);

  hu::Policy shortKey = f.policy;
  shortKey.PublicKey.data.pop_back();
  EXPECT_FALSE(shortKey.Verify(f.sign(doc), 6, at(kNotBefore)));
  EXPECT_EQ(shortKey.Verify(f.sign(doc), 6, at(kNotBefore)).error().message(), sig);

  hu::Envelope truncatedSig = f.sign(doc);
  truncatedSig.Signature.data.pop_back();
  EXPECT_EQ(f.verifyText(truncatedSig), sig);

  auto other = *hu::GenerateSigningKey();
  EXPECT_EQ(f.verifyText(*hu::SignDocument(other.seed, doc)), sig);

  // A signed document that is not JSON reaches the decoder.
  EXPECT_NE(f.verifyText(f.sign("not json")), sig);
  EXPECT_NE(f.verifyText(f.sign("not json")), "");
}

TEST(PolicyVerify, DecodingIsStrict) {
  Fixture f;
  std::string doc = encode(f.base);
  EXPECT_EQ(f.verifyText(f.sign(doc + "\n")), "");
  EXPECT_EQ(f.verifyText(f.sign(doc + doc)), "trailing helper authorization data");
  std::string extra = doc;
  extra.insert(1, "\"extra\":true,");
  EXPECT_EQ(f.verifyText(f.sign(extra)), "json: unknown field \"extra\"");
}

// Every failure text, one case per rule and bound, in the order the checks run.
TEST(PolicyVerify, FailureTable) {
  const std::string target = "helper update target is not authorized";
  const std::string layout = "helper artifact layout unsupported";
  const std::string entry = "helper App bundle entry identity invalid";
  const std::string seq = "helper update sequence or version invalid";
  const std::string abi = "helper management ABI incompatible";
  const std::string time = "helper update authorization expired or not active";
  const std::string digest = "helper artifact digest or size invalid";
  const std::string allow = "helper client allowlist size invalid";

  struct Case {
    std::string name;
    std::function<void(hu::Authorization&, hu::Policy&)> mutate;
    std::string want;  // empty: verifies
    uint64_t floor = 6;
    int64_t t = kNotBefore + 10;
  };
  std::vector<std::string> many;
  for (int i = 0; i < 33; ++i) many.push_back("cap" + std::to_string(i));
  const hu::ClientRole goodClient{"daemon", "501", kImage40, {"nfs_config_v1"}};

  const std::vector<Case> cases = {
      {"schema 2", [](auto& a, auto&) { a.Schema = 2; }, target},
      {"schema 0", [](auto& a, auto&) { a.Schema = 0; }, target},
      {"product", [](auto& a, auto&) { a.Product = "other"; }, target},
      {"platform", [](auto& a, auto&) { a.Platform = "windows"; }, target},
      {"architecture case", [](auto& a, auto&) { a.Architecture = "ARM64"; }, target},
      {"component", [](auto& a, auto&) { a.Component = "helper"; }, target},
      {"target before layout",
       [](auto& a, auto&) {
         a.Schema = 2;
         a.Layout = "zip";
       },
       target},
      {"layout", [](auto& a, auto&) { a.Layout = "helper-executable-v2"; }, layout},
      {"layout empty", [](auto& a, auto&) { a.Layout = ""; }, layout},
      {"layout before sequence",
       [](auto& a, auto&) {
         a.Layout = "x";
         a.Sequence = 0;
       },
       layout},
      {"bundle entry digest upper",
       [](auto& a, auto&) {
         bundleLayout(a);
         a.EntrySHA256 = std::string(64, 'C');
       },
       entry},
      {"bundle entry digest short",
       [](auto& a, auto&) {
         bundleLayout(a);
         a.EntrySHA256 = std::string(63, 'c');
       },
       entry},
      {"bundle entry size 0",
       [](auto& a, auto&) {
         bundleLayout(a);
         a.EntrySize = 0;
       },
       entry},
      {"bundle entry size over",
       [](auto& a, auto&) {
         bundleLayout(a);
         a.EntrySize = hu::maxArtifactSize + 1;
       },
       entry},
      {"bundle entry size at bound",
       [](auto& a, auto&) {
         bundleLayout(a);
         a.EntrySize = hu::maxArtifactSize;
       },
       ""},
      {"bundle identifier underscore",
       [](auto& a, auto&) {
         bundleLayout(a);
         a.BundleIdentifier = "com.q_m";
       },
       entry},
      {"bundle identifier empty",
       [](auto& a, auto&) {
         bundleLayout(a);
         a.BundleIdentifier = "";
       },
       entry},
      {"bundle identifier 200",
       [](auto& a, auto&) {
         bundleLayout(a);
         a.BundleIdentifier = std::string(200, 'a');
       },
       ""},
      {"bundle identifier 201",
       [](auto& a, auto&) {
         bundleLayout(a);
         a.BundleIdentifier = std::string(201, 'a');
       },
       entry},
      {"bundle identifier multibyte",
       [](auto& a, auto&) {
         bundleLayout(a);
         a.BundleIdentifier = "com.qu\xc3\xa9";
       },
       entry},
      {"bundle on windows",
       [](auto& a, auto& p) {
         bundleLayout(a);
         a.Platform = p.Platform = "windows";
       },
       entry},
      {"executable skips entry identity",
       [](auto& a, auto&) {
         a.EntrySHA256 = std::string(64, 'C');
         a.EntrySize = 0;
         a.BundleIdentifier = "a_b";
       },
       ""},
      {"sequence equals floor", [](auto&, auto&) {}, seq, 7},
      {"sequence above floor", [](auto&, auto&) {}, "", 6},
      {"sequence unsigned", [](auto& a, auto&) { a.Sequence = UINT64_MAX; }, "", UINT64_MAX - 1},
      {"version empty", [](auto& a, auto&) { a.Version = ""; }, seq},
      {"version 100 bytes", [](auto& a, auto&) { a.Version = std::string(100, 'v'); }, ""},
      {"version 101 bytes", [](auto& a, auto&) { a.Version = std::string(101, 'v'); }, seq},
      {"minimum abi 0", [](auto& a, auto&) { a.MinimumABI = 0; }, abi},
      {"maximum below minimum",
       [](auto& a, auto& p) {
         a.MinimumABI = 2;
         a.MaximumABI = 1;
         p.ABI = 2;
       },
       abi},
      {"policy abi inside range",
       [](auto& a, auto& p) {
         a.MaximumABI = 2;
         p.ABI = 2;
       },
       ""},
      {"policy abi above range",
       [](auto& a, auto& p) {
         a.MaximumABI = 2;
         p.ABI = 3;
       },
       abi},
      {"policy abi below range",
       [](auto& a, auto& p) {
         a.MinimumABI = 2;
         a.MaximumABI = 3;
         p.ABI = 1;
       },
       abi},
      {"at not_before", [](auto&, auto&) {}, "", 6, kNotBefore},
      {"before not_before", [](auto&, auto&) {}, time, 6, kNotBefore - 1},
      {"at expires_at", [](auto&, auto&) {}, time, 6, kExpiresAt},
      {"last second", [](auto&, auto&) {}, "", 6, kExpiresAt - 1},
      {"empty window", [](auto& a, auto&) { a.ExpiresAt = a.NotBefore; }, time, 6, kNotBefore},
      {"digest upper", [](auto& a, auto&) { a.SHA256 = std::string(64, 'A'); }, digest},
      {"digest not hex", [](auto& a, auto&) { a.SHA256 = std::string(64, 'g'); }, digest},
      {"size 0", [](auto& a, auto&) { a.Size = 0; }, digest},
      {"size negative", [](auto& a, auto&) { a.Size = -1; }, digest},
      {"size at bound", [](auto& a, auto&) { a.Size = hu::maxArtifactSize; }, ""},
      {"size over bound", [](auto& a, auto&) { a.Size = hu::maxArtifactSize + 1; }, digest},
      {"capabilities empty", [](auto& a, auto&) { a.Capabilities = {}; }, "helper capability set invalid"},
      {"capabilities 33",
       [&](auto& a, auto& p) {
         a.Capabilities = many;
         p.Capabilities = many;
       },
       "helper capability set invalid"},
      {"capability twice",
       [](auto& a, auto&) {
         a.Capabilities = {"nfs_config_v1", "nfs_config_v1"};
       },
       "helper capability not installed: nfs_config_v1"},
      {"capability not in policy",
       [](auto& a, auto&) {
         a.Capabilities = {"nfs_config_v1", "wsl_install_v1"};
       },
       "helper capability not installed: wsl_install_v1"},
      {"no clients", [](auto& a, auto&) { a.Clients = {}; }, allow},
      {"32 clients", [&](auto& a, auto&) { a.Clients.assign(32, goodClient); }, ""},
      {"33 clients", [&](auto& a, auto&) { a.Clients.assign(33, goodClient); }, allow},
      {"unknown role", [](auto& a, auto&) { a.Clients[1].Role = "admin"; }, "unknown helper client role"},
      {"first bad client wins",
       [](auto& a, auto&) {
         a.Clients[0].User = "502";
         a.Clients[1].Role = "admin";
       },
       "helper user not installed"},
      {"installed-user without users", [](auto&, auto& p) { p.Users = {}; }, "helper user not installed"},
      {"user not listed", [](auto& a, auto&) { a.Clients[1].User = "502"; }, "helper user not installed"},
      {"user empty",
       [](auto& a, auto& p) {
         a.Clients[1].User = "";
         p.Users = {"501", ""};
       },
       "helper user not installed"},
      {"image 40 upper hex", [](auto& a, auto&) { a.Clients[0].ImageID = "0123456789ABCDEF0123456789ABCDEF01234567"; },
       ""},
      {"image 40 not hex", [](auto& a, auto&) { a.Clients[0].ImageID = "g123456789abcdef0123456789abcdef01234567"; },
       "encoding/hex: invalid byte: U+0067 'g'"},
      {"image 64 upper", [](auto& a, auto&) { a.Clients[1].ImageID = std::string(64, 'B'); },
       "helper client image identity invalid"},
      {"image 39", [](auto& a, auto&) { a.Clients[0].ImageID.pop_back(); }, "helper client image identity invalid"},
      {"role capability outside authorization",
       [](auto& a, auto&) { a.Clients[0].Capabilities = {"nfs_access_probe_v1"}; },
       "helper capability not installed: nfs_access_probe_v1"},
      {"role capabilities empty", [](auto& a, auto&) { a.Clients[0].Capabilities = {}; },
       "helper capability set invalid"},
  };
  for (const auto& c : cases) {
    Fixture f;
    hu::Authorization a = f.base;
    c.mutate(a, f.policy);
    EXPECT_EQ(f.verifyText(f.sign(a), c.floor, c.t), c.want) << c.name;
  }
}

TEST(PolicyVerify, InstantIsJudgedInWholeSeconds) {
  Fixture f;
  auto e = f.sign(f.base);
  EXPECT_TRUE(f.policy.Verify(e, 6, at(kExpiresAt - 1, std::chrono::milliseconds(999))));
  EXPECT_FALSE(f.policy.Verify(e, 6, at(kNotBefore, std::chrono::milliseconds(-1))));
}

TEST(AuthorizationRules, DigestAndBundleIdentifierForms) {
  EXPECT_TRUE(hu::digestValid(std::string(64, '0')));
  EXPECT_TRUE(hu::digestValid("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"));
  EXPECT_FALSE(hu::digestValid("0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef"));
  EXPECT_FALSE(hu::digestValid(std::string(65, '0')));
  EXPECT_FALSE(hu::digestValid(std::string(63, '0') + " "));
  EXPECT_FALSE(hu::digestValid(""));

  EXPECT_TRUE(hu::bundleIdentifierValid("com.quillmere.Helper-2"));
  EXPECT_FALSE(hu::bundleIdentifierValid("com quillmere"));
  EXPECT_FALSE(hu::bundleIdentifierValid(std::string("a\0b", 3)));
  EXPECT_FALSE(hu::bundleIdentifierValid("com/quillmere"));
}

TEST(AuthorizationRules, EntryIdentityAndReleaseCapabilities) {
  Fixture f;
  hu::Authorization a = f.base;
  EXPECT_EQ(hu::EntryDigest(a), kDigest);
  EXPECT_EQ(hu::EntrySize(a), 4096);
  bundleLayout(a);
  EXPECT_EQ(hu::EntryDigest(a), std::string(64, 'c'));
  EXPECT_EQ(hu::EntrySize(a), 2048);

  EXPECT_EQ(hu::ReleaseCapabilities("darwin"),
            (std::vector<std::string>{"nfs_config_v1", "nfs_access_probe_v1", "background_update_v1"}));
  EXPECT_EQ(hu::ReleaseCapabilities("windows"),
            (std::vector<std::string>{"wsl_install_v1", "guest_runtime_firewall_v1", "background_update_v1"}));
  EXPECT_TRUE(hu::ReleaseCapabilities("linux").empty());
}

TEST(AuthorizePeer, GrantNeedsCompleteLiveEvidenceAndExactMatch) {
  const std::vector<hu::ClientRole> clients = {
      {"daemon", "501", kImage40, {"nfs_config_v1"}},
      {"update-manager", "501", kImage40, {"background_update_v1"}},
  };
  const hu::PeerEvidence good{"501", kImage40, "1700000000:123", 4242, true};
  struct Case {
    std::string name;
    std::function<void(hu::PeerEvidence&)> mutate;
    std::string role;
    std::string capability;
    bool granted;
  };
  const std::vector<Case> cases = {
      {"daemon grant", [](auto&) {}, "daemon", "nfs_config_v1", true},
      {"update-manager grant", [](auto&) {}, "update-manager", "background_update_v1", true},
      {"capability of another role", [](auto&) {}, "daemon", "background_update_v1", false},
      {"unknown capability", [](auto&) {}, "daemon", "nfs_access_probe_v1", false},
      {"pid 0", [](auto& p) { p.PID = 0; }, "daemon", "nfs_config_v1", false},
      {"pid negative", [](auto& p) { p.PID = -1; }, "daemon", "nfs_config_v1", false},
      {"no start identity", [](auto& p) { p.StartIdentity = ""; }, "daemon", "nfs_config_v1", false},
      {"incomplete", [](auto& p) { p.Complete = false; }, "daemon", "nfs_config_v1", false},
      {"other user", [](auto& p) { p.User = "502"; }, "daemon", "nfs_config_v1", false},
      {"image in upper case", [](auto& p) { p.ImageID = "0123456789ABCDEF0123456789ABCDEF01234567"; }, "daemon",
       "nfs_config_v1", false},
  };
  for (const auto& c : cases) {
    hu::PeerEvidence p = good;
    c.mutate(p);
    EXPECT_EQ(static_cast<bool>(hu::AuthorizePeer(p, clients, c.role, c.capability)), c.granted) << c.name;
  }
  // "installed-user" is resolved by the caller; the test itself compares exactly.
  EXPECT_FALSE(
      hu::AuthorizePeer(good, {{"daemon", "installed-user", kImage40, {"nfs_config_v1"}}}, "daemon", "nfs_config_v1"));
}
