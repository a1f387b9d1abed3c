// Proving a stored version unchanged, the active pointer and the bundle copy.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "unit/helperupdate/bundle_fixture.hpp"
#include "unit/helperupdate/zip_forge.hpp"

namespace quillmere::testsupport {
namespace {

// A bundle with a resource, an empty folder and a link, and no entry for Contents/MacOS (a
// parent that no entry names).
std::string standardBundle() {
  return forgeZip({forgeDir("helper.app/"), forgeDir("helper.app/Contents/"),
                   forgeFile("helper.app/Contents/Info.plist", testPlist),
                   forgeFile("helper.app/Contents/MacOS/quillmere", testExecutable, 0755),
                   forgeFile("helper.app/Contents/Resources/data", "0123456789"),
                   forgeDir("helper.app/Contents/Resources/empty/"),
                   forgeLink("helper.app/Contents/Resources/plist", "../Info.plist")});
}

class VerifyTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    zip_ = standardBundle();
    auth_ = authorizationFor(zip_, LayoutAppBundle);
    auto s = stage(auth_, zip_);
    ASSERT_TRUE(s) << s.error().message();
    app_ = storeFile(auth_.SHA256 + ".app");
  }
  void write(const std::string& path, const std::string& data, mode_t mode = 0600) {
    ASSERT_TRUE(atomicWriteFile(path, data, mode));
  }
  // Rewrites the index as a root-owned private file, as extraction would have.
  void rewriteIndex(const std::function<void(bundleIndex&)>& change) {
    auto index = store_.readBundleIndex(auth_);
    ASSERT_TRUE(index);
    change(*index);
    ASSERT_TRUE(store_.atomicWrite(auth_.SHA256 + ".bundle.json", json::encode(*index), 0600));
  }

  std::string zip_;
  Authorization auth_;
  std::string app_;
};

TEST_F(VerifyTest, EveryTamperingIsDetected) {
  struct Case {
    const char* label;
    std::function<void()> tamper;
    std::string text;
  };
  // Paths are taken when the case runs: every case stages into a fresh store.
  auto data = [&] { return app_ + "/Contents/Resources/data"; };
  const Case cases[] = {
      {"byte appended to the stored archive",
       [&] {
         auto f = openFile(storeFile(auth_.SHA256 + ".zip"), O_WRONLY | O_APPEND);
         ASSERT_TRUE(f);
         ASSERT_TRUE(writeAll(f->get(), "x"));
       },
       "protected helper version content changed"},
      {"stored archive rewritten",
       [&] { write(storeFile(auth_.SHA256 + ".zip"), std::string(zip_.size(), 'z'), 0700); },
       "protected helper version content changed"},
      {"empty file added", [&] { write(app_ + "/Contents/extra", ""); }, "helper bundle contains unrecorded files"},
      {"file added at the bundle root", [&] { write(app_ + "/extra", ""); }, "helper bundle contains unrecorded files"},
      {"folder added", [&] { ASSERT_EQ(::mkdir((app_ + "/Contents/Plugins").c_str(), 0700), 0); },
       "helper bundle contains unrecorded files"},
      {"file replaced by a link to an identical file",
       [&] {
         write(app_ + "/Contents/copy", "0123456789");
         ASSERT_EQ(::unlink(data().c_str()), 0);
         ASSERT_EQ(::symlink("../copy", data().c_str()), 0);
         rewriteIndex([](bundleIndex& i) {
           i.Entries.push_back(
               bundleEntry{.Path = "Contents/copy", .SHA256 = sha256Hex("0123456789"), .Size = 10, .Mode = 0644});
         });
       },
       "helper bundle file changed"},
      {"file size changed", [&] { write(data(), "01234567890"); }, "helper bundle file changed"},
      {"file replaced by a folder",
       [&] {
         ASSERT_EQ(::unlink(data().c_str()), 0);
         ASSERT_EQ(::mkdir(data().c_str(), 0700), 0);
       },
       "helper bundle file changed"},
      {"file content changed, same size", [&] { write(data(), "9876543210"); }, "helper bundle content changed"},
      {"link retargeted",
       [&] {
         ASSERT_EQ(::unlink((app_ + "/Contents/Resources/plist").c_str()), 0);
         ASSERT_EQ(::symlink("../MacOS/quillmere", (app_ + "/Contents/Resources/plist").c_str()), 0);
       },
       "helper bundle link changed"},
      {"link replaced by a file",
       [&] {
         ASSERT_EQ(::unlink((app_ + "/Contents/Resources/plist").c_str()), 0);
         write(app_ + "/Contents/Resources/plist", "../Info.plist");
       },
       "helper bundle link changed"},
      {"folder replaced by a file",
       [&] {
         ASSERT_EQ(::rmdir((app_ + "/Contents/Resources/empty").c_str()), 0);
         write(app_ + "/Contents/Resources/empty", "");
       },
       "helper bundle directory changed"},
      {"recorded file removed", [&] { ASSERT_EQ(::unlink(data().c_str()), 0); }, "lstat "},
      {"executable changed together with its index entry",
       [&] {
         std::string other = testExecutable + "# patched\n";
         write(app_ + "/Contents/MacOS/quillmere", other, 0755);
         rewriteIndex([&](bundleIndex& i) {
           for (auto& e : i.Entries) {
             if (e.Path == "Contents/MacOS/quillmere") {
               e.SHA256 = sha256Hex(other);
               e.Size = static_cast<int64_t>(other.size());
             }
           }
         });
       },
       "signed helper entry changed"},
      {"index of 16 MiB", [&] { write(storeFile(auth_.SHA256 + ".bundle.json"), std::string(16777216, ' ')); },
       "helper bundle index too large"},
      {"index of another archive", [&] { rewriteIndex([](bundleIndex& i) { i.Archive = std::string(64, '0'); }); },
       "helper bundle index invalid"},
      {"index of schema 2", [&] { rewriteIndex([](bundleIndex& i) { i.Schema = 2; }); }, "helper bundle index invalid"},
      {"index over 10,000 entries",
       [&] {
         rewriteIndex(
             [](bundleIndex& i) { i.Entries.resize(10001, bundleEntry{.Path = "Contents", .Mode = bundleModeDir}); });
       },
       "helper bundle index invalid"},
      {"index with trailing data",
       [&] {
         auto raw = readFile(storeFile(auth_.SHA256 + ".bundle.json"));
         ASSERT_TRUE(raw);
         write(storeFile(auth_.SHA256 + ".bundle.json"), *raw + "{}");
       },
       "trailing helper authorization data"},
      {"index with an unknown key",
       [&] {
         auto raw = readFile(storeFile(auth_.SHA256 + ".bundle.json"));
         ASSERT_TRUE(raw);
         write(storeFile(auth_.SHA256 + ".bundle.json"), "{\"extra\":1," + raw->substr(1));
       },
       "json: unknown field \"extra\""},
      {"index group-readable", [&] { ASSERT_EQ(::chmod(storeFile(auth_.SHA256 + ".bundle.json").c_str(), 0640), 0); },
       "helper file ownership invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TearDown();
    SetUp();
    ASSERT_TRUE(store_.Verify(background(), versionOf(auth_)));
    c.tamper();
    auto s = store_.Verify(background(), versionOf(auth_));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message().rfind(c.text, 0), 0u) << s.error().message();
  }
}

TEST_F(VerifyTest, PermissionBitsAreNotCompared) {
  ASSERT_EQ(::chmod((app_ + "/Contents/Resources/data").c_str(), 0640), 0);
  EXPECT_TRUE(store_.Verify(background(), versionOf(auth_)));
}

TEST_F(VerifyTest, UnusableIdentityIsRefused) {
  Authorization a = auth_;
  a.Size = 0;
  auto s = store_.Verify(background(), versionOf(a));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "invalid helper version identity");
}

TEST_F(VerifyTest, CancelledContextStopsVerification) {
  auto [ctx, cancel] = withCancel(background());
  cancel();
  auto s = store_.Verify(ctx, versionOf(auth_));
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().is(ErrCanceled));
}

TEST_F(VerifyTest, ActivateAndFindTheActiveExecutable) {
  ASSERT_TRUE(store_.Activate(background(), versionOf(auth_)));
  EXPECT_EQ(readFile(storeFile("active")).value_or(""), auth_.SHA256);
  struct stat st {};
  ASSERT_EQ(::stat(storeFile("active").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  auto path = store_.ActivePath();
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, app_ + "/Contents/MacOS/quillmere");

  // A bare executable version.
  auto exe = authorizationFor(testExecutable, LayoutExecutable);
  ASSERT_TRUE(stage(exe, testExecutable));
  ASSERT_TRUE(store_.Activate(background(), versionOf(exe)));
  EXPECT_EQ(store_.ActivePath().value_or(""), storeFile(exe.SHA256));

  // A version that no longer verifies is not activated; the pointer stays.
  write(app_ + "/Contents/extra", "");
  EXPECT_FALSE(store_.Activate(background(), versionOf(auth_)));
  EXPECT_EQ(readFile(storeFile("active")).value_or(""), exe.SHA256);
}

TEST_F(VerifyTest, ActivePointerMustBeExactlyADigest) {
  for (std::string text : {auth_.SHA256 + "\n", auth_.SHA256.substr(1), std::string(64, 'G'), std::string()}) {
    ASSERT_TRUE(store_.atomicWrite("active", text, 0600));
    auto p = store_.ActivePath();
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().message(), "helper active pointer invalid");
  }
}

TEST_F(VerifyTest, ActiveVersionIsTheStateVersionThePointerNames) {
  auto make = [](char c) {
    Version v;
    v.Authorization.SHA256 = std::string(64, c);
    v.Authorization.Version = std::string(1, c);
    return v;
  };
  State state;
  state.Schema = 1;
  state.Current = make('a');
  state.Previous = make('b');
  ASSERT_TRUE(store_.Save(background(), state));
  struct Case {
    char active;
    std::string version;  // empty: refused
  };
  auto check = [&](const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.active);
      ASSERT_TRUE(store_.atomicWrite("active", std::string(64, c.active), 0600));
      auto v = store_.ActiveVersion();
      if (c.version.empty()) {
        ASSERT_FALSE(v);
        EXPECT_EQ(v.error().message(), "active helper pointer has no trusted version");
      } else {
        ASSERT_TRUE(v) << v.error().message();
        EXPECT_EQ(v->Authorization.Version, c.version);
      }
    }
  };
  check({{'a', "a"}, {'b', "b"}, {'c', ""}});
  Journal j;
  j.Schema = 1;
  j.Phase = std::string(PhaseSwitching);
  j.Candidate = make('c');
  j.Previous = make('d');
  state.Transaction = j;
  ASSERT_TRUE(store_.Save(background(), state));
  check({{'a', "a"}, {'c', "c"}, {'d', "d"}, {'e', ""}});
}

TEST_F(VerifyTest, CopiedBundleMatchesTheSameIndex) {
  ASSERT_TRUE(store_.copyBundle(background(), auth_.SHA256 + ".app", "recovery.app"));
  EXPECT_TRUE(store_.verifyBundleAt(background(), "recovery.app", auth_));
  struct stat st {};
  ASSERT_EQ(::stat(storeFile("recovery.app/Contents/MacOS/quillmere").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::lstat(storeFile("recovery.app/Contents/Resources/plist").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));

  // An existing destination is refused and left as it was.
  auto again = store_.copyBundle(background(), auth_.SHA256 + ".app", "recovery.app");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().errnum(), EEXIST);
  EXPECT_TRUE(store_.verifyBundleAt(background(), "recovery.app", auth_));
}

TEST_F(VerifyTest, CopyRefusesPipes) {
  ASSERT_EQ(::mkfifo((app_ + "/Contents/pipe").c_str(), 0600), 0);
  auto s = store_.copyBundle(background(), auth_.SHA256 + ".app", "recovery.app");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "helper bundle copy type unsupported");
}

}  // namespace
}  // namespace quillmere::testsupport
