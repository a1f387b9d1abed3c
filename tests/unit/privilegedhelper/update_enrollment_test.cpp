#include "privilegedhelper/update_enrollment.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/json.hpp"
#include "platform/ops.hpp"
#include "privilegedhelper/ops.hpp"
#include "privilegedhelper/run.hpp"

namespace quillmere::privilegedhelper {
namespace {

template <class R>
std::string errText(const R& r) {
  return r ? std::string() : r.error().message();
}

const std::string kAdmin = "enrollment requires explicit administrator installation";
const std::string kNotInstalled = "enrollment must run from installed protected helper";
const std::string kNoKey = "this App has no compiled helper release trust key";

// Only exactly eight arguments in their order are a command; anything else is status 2 and nothing
// is looked at (not even who runs it).
TEST(UpdateEnrollmentTest, ArgumentFormTable) {
  platform::OpsOverride guard;
  bool touched = false;
  platform::ops().effectiveUserID = [&] {
    touched = true;
    return uid_t{0};
  };
  const std::string f(kEnrollUpdateFlag);
  const std::vector<std::vector<std::string>> wrong = {
      {"h", f},
      {"h", f, "--user", "501", "--authorization", "/a", "--artifact"},
      {"h", f, "--user", "501", "--authorization", "/a", "--artifact", "/z", "extra"},
      {"h", "--user", f, "501", "--authorization", "/a", "--artifact", "/z"},
      {"h", f, "--user", "501", "--artifact", "/z", "--authorization", "/a"},
      {"h", f, "--uid", "501", "--authorization", "/a", "--artifact", "/z"},
      {"h", f, "--user=501", "--authorization", "/a", "--artifact", "/z", ""},
  };
  for (const auto& args : wrong) {
    EXPECT_EQ(selectMode(args), Mode::UpdateEnrollment) << fmt::format("{}", fmt::join(args, " "));
    EXPECT_EQ(runUpdateEnrollment(args), 2) << fmt::format("{}", fmt::join(args, " "));
  }
  EXPECT_FALSE(touched);
}

// The installer checks come first and in order: the account and root, then where the program runs.
TEST(UpdateEnrollmentTest, InstallerChecksTable) {
  platform::OpsOverride guard;
  struct Case {
    std::string user;
    uid_t euid;
    std::string self;  // empty: the path cannot be read
    std::string want;
  };
  const std::string stable = kStableHelperExecutablePath;
  const std::vector<Case> cases = {
      {"0", 0, stable, kAdmin},
      {"", 0, stable, kAdmin},
      {"-501", 0, stable, kAdmin},
      {"+501", 0, stable, kAdmin},
      {" 501", 0, stable, kAdmin},
      {"501x", 0, stable, kAdmin},
      {"4294967296", 0, stable, kAdmin},
      {"501", 501, stable, kAdmin},
      {"501", 0, "/usr/local/bin/quillmere", kNotInstalled},
      {"501", 0, "", kNotInstalled},
      {"501", 0, "Library/PrivilegedHelperTools/com.quillmere.privilegedhelper.app/Contents/MacOS/quillmere",
       kNotInstalled},
      {"4294967295", 0, "/tmp/other", kNotInstalled},
  };
  for (const auto& c : cases) {
    platform::ops().effectiveUserID = [&] { return c.euid; };
    platform::ops().selfExecutable = [&]() -> Result<std::string> {
      if (c.self.empty()) return fail("readlink: gone");
      return c.self;
    };
    auto r = enrollInstalledUpdateWithAuthority(background(), c.user, "relative", "/z");
    EXPECT_EQ(errText(r), c.want) << "user '" << c.user << "' euid " << c.euid << " self " << c.self;
    // The command prints the one failure line and exits 1.
    testing::internal::CaptureStderr();
    int status = runUpdateEnrollment(
        {"h", std::string(kEnrollUpdateFlag), "--user", c.user, "--authorization", "/a", "--artifact", "/z"});
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 1);
    EXPECT_EQ(err, "helper update trust enrollment failed: " + c.want + "\n");
  }
}

TEST(UpdateEnrollmentTest, ReleaseKeyTable) {
  const std::string key(32, '\x07');
  const std::string text = json::base64Encode(key);
  struct Case {
    std::string text;
    bool ok;
  };
  const std::vector<Case> cases = {
      {text, true},
      {" \n\t" + text + "\r\n ", true},
      {"", false},
      {"  \n", false},
      {text.substr(0, text.size() - 1), false},           // padding missing
      {json::base64Encode(std::string(31, 'k')), false},  // too short
      {json::base64Encode(std::string(33, 'k')), false},  // too long
      {"not base64 at all!", false},
      {text.substr(0, 20) + " " + text.substr(20), false},  // white space inside
  };
  for (const auto& c : cases) {
    auto r = decodeReleaseTrustKey(c.text);
    if (c.ok) {
      ASSERT_TRUE(r) << c.text << ": " << errText(r);
      EXPECT_EQ(*r, key);
    } else {
      EXPECT_EQ(errText(r), kNoKey) << "'" << c.text << "'";
    }
  }
}

TEST(UpdateEnrollmentTest, PolicyTakesEachCurrentRoleUserOnceInOrder) {
  localRoleTrust roles;
  auto role = [](std::string user) {
    ClientRole r;
    r.Role = "daemon";
    r.User = std::move(user);
    return r;
  };
  roles.Current = {role("502"), role("501"), role("502"), role("501 "), role("503")};
  roles.Previous = {role("600")};  // only current grants count
  const std::string key(32, 'k');
  auto p = enrollmentPolicy(key, roles);
  EXPECT_EQ(p.PublicKey.data, key);
  EXPECT_EQ(p.Product, "quillmere");
  EXPECT_EQ(p.Platform, "darwin");
  EXPECT_EQ(p.Architecture, "arm64");
  EXPECT_EQ(p.ABI, 1);
  EXPECT_EQ(p.Capabilities, (std::vector<std::string>{"nfs_config_v1", "nfs_access_probe_v1", "background_update_v1"}));
  EXPECT_EQ(p.Users, (std::vector<std::string>{"502", "501", "503"}));
}

}  // namespace
}  // namespace quillmere::privilegedhelper
