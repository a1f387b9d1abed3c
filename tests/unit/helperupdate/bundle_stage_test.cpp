// Staging releases into the store: the bare executable, the app bundle and its index, the mode
// rules, idempotence and the refusals of the release bytes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/json.hpp"
#include "helperupdate/bundle_builder.hpp"
#include "unit/helperupdate/bundle_fixture.hpp"
#include "unit/helperupdate/zip_forge.hpp"

namespace quillmere::testsupport {
namespace {

class StageTest : public StoreTest {
 protected:
  // A deflated bundle made by the release builder, with a resource, an empty folder and a link
  // one level up to the property list.
  std::string builtBundle() {
    std::string exe = outer_.path() + "/quillmere";
    EXPECT_TRUE(atomicWriteFile(exe, testExecutable, 0755));
    HelperBundleSpec spec{.executablePath = exe, .bundleIdentifier = "com.quillmere.helper", .shortVersion = "1.2.3"};
    spec.extra = {BundleItem::file("Contents/Resources/readme.txt", "hello", 0600),
                  BundleItem::directory("Contents/Resources/empty"),
                  BundleItem::link("Contents/Resources/plist-link", "../Info.plist")};
    std::string zipPath = outer_.path() + "/release.zip";
    auto s = writeHelperBundle(spec, zipPath);
    EXPECT_TRUE(s) << s.error().message();
    auto bytes = readFile(zipPath);
    EXPECT_TRUE(bytes);
    ::unlink(zipPath.c_str());
    ::unlink(exe.c_str());
    return bytes.value_or("");
  }
};

TEST_F(StageTest, AppBundleIsUnpackedWithItsIndex) {
  std::string zip = builtBundle();
  auto a = authorizationFor(zip, LayoutAppBundle);
  auto s = stage(a, zip);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(storeNames(), (std::vector<std::string>{a.SHA256 + ".app", a.SHA256 + ".bundle.json", a.SHA256 + ".zip"}));

  auto index = store_.readBundleIndex(a);
  ASSERT_TRUE(index) << index.error().message();
  EXPECT_EQ(index->Schema, 1);
  EXPECT_EQ(index->Archive, a.SHA256);
  std::vector<std::string> paths;
  for (const auto& e : index->Entries) paths.push_back(e.Path);
  EXPECT_EQ(paths,
            (std::vector<std::string>{"Contents", "Contents/Info.plist", "Contents/MacOS", "Contents/MacOS/quillmere",
                                      "Contents/Resources", "Contents/Resources/empty", "Contents/Resources/plist-link",
                                      "Contents/Resources/readme.txt", "Contents/_CodeSignature",
                                      "Contents/_CodeSignature/qm-manifest"}));
  // Recorded modes and the compact JSON form of the index.
  auto raw = readFile(storeFile(a.SHA256 + ".bundle.json"));
  ASSERT_TRUE(raw);
  EXPECT_NE(raw->find("{\"path\":\"Contents\",\"mode\":2147484096}"), std::string::npos) << *raw;
  EXPECT_NE(raw->find("{\"path\":\"Contents/MacOS/quillmere\",\"sha256\":\"" + a.EntrySHA256 +
                      "\",\"size\":" + std::to_string(testExecutable.size()) + ",\"mode\":493}"),
            std::string::npos);
  EXPECT_NE(raw->find("{\"path\":\"Contents/Resources/plist-link\",\"mode\":134218239,\"link\":\"../Info.plist\"}"),
            std::string::npos);
  EXPECT_NE(raw->find("{\"path\":\"Contents/Resources/readme.txt\",\"sha256\":\"" + sha256Hex("hello") +
                      "\",\"size\":5,\"mode\":384}"),
            std::string::npos);
  EXPECT_EQ(raw->rfind("{\"schema\":1,\"archive\":\"" + a.SHA256 + "\",\"entries\":[", 0), 0u);

  // What is on disk.
  std::string app = storeFile(a.SHA256 + ".app");
  struct stat st {};
  ASSERT_EQ(::lstat((app + "/Contents/MacOS/quillmere").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::lstat((app + "/Contents/MacOS").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::lstat(storeFile(a.SHA256 + ".bundle.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::lstat(storeFile(a.SHA256 + ".zip").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  char target[64] = {};
  ASSERT_GT(::readlink((app + "/Contents/Resources/plist-link").c_str(), target, sizeof target - 1), 0);
  EXPECT_STREQ(target, "../Info.plist");
  EXPECT_TRUE(store_.Verify(background(), versionOf(a)));
}

TEST_F(StageTest, StagingAgainOnlyReverifies) {
  std::string zip = builtBundle();
  auto a = authorizationFor(zip, LayoutAppBundle);
  ASSERT_TRUE(stage(a, zip));
  struct stat before {
  }, after{};
  ASSERT_EQ(::stat(storeFile(a.SHA256 + ".app").c_str(), &before), 0);
  // The second call does not even need the bytes again: it proves what is stored.
  ASSERT_TRUE(stage(a, ""));
  ASSERT_EQ(::stat(storeFile(a.SHA256 + ".app").c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(storeNames().size(), 3u);

  // A stored bundle that changed is reported, not replaced.
  ASSERT_TRUE(atomicWriteFile(storeFile(a.SHA256 + ".app/Contents/Resources/readme.txt"), "HELLO", 0600));
  auto s = stage(a, zip);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "helper bundle content changed");
}

TEST_F(StageTest, MissingBundleOfAStoredArchiveIsUnpackedAgain) {
  std::string zip = builtBundle();
  auto a = authorizationFor(zip, LayoutAppBundle);
  ASSERT_TRUE(stage(a, zip));
  ASSERT_TRUE(removeAll(storeFile(a.SHA256 + ".app")));
  ASSERT_TRUE(stage(a, ""));
  EXPECT_TRUE(store_.Verify(background(), versionOf(a)));
}

TEST_F(StageTest, BareExecutableIsStoredUnderItsDigest) {
  auto a = authorizationFor(testExecutable, LayoutExecutable);
  ASSERT_TRUE(stage(a, testExecutable));
  EXPECT_EQ(storeNames(), std::vector<std::string>{a.SHA256});
  struct stat st {};
  ASSERT_EQ(::stat(storeFile(a.SHA256).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(readFile(storeFile(a.SHA256)).value_or(""), testExecutable);
  EXPECT_TRUE(store_.Verify(background(), versionOf(a)));
}

TEST_F(StageTest, ReleaseBytesMustMatchTheAuthorization) {
  auto a = authorizationFor(testExecutable, LayoutExecutable);
  struct Case {
    const char* label;
    std::string bytes;
  };
  const Case cases[] = {
      {"one byte more", testExecutable + "x"},
      {"one byte less", testExecutable.substr(1)},
      {"same size, other bytes", std::string(testExecutable.size(), 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto s = stage(a, c.bytes);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "helper artifact bytes do not match authorization");
    EXPECT_TRUE(storeNames().empty());
  }
}

TEST_F(StageTest, UnusableAuthorizationIsRefusedBeforeAnythingIsWritten) {
  auto good = authorizationFor(testExecutable, LayoutExecutable);
  std::vector<Authorization> bad(4, good);
  bad[0].Size = 0;
  bad[1].Size = 536870913;
  bad[2].SHA256[0] = 'A';
  bad[3].SHA256 = "../../etc/passwd";
  for (const auto& a : bad) {
    auto s = stage(a, testExecutable);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "invalid fixed helper artifact");
  }
  EXPECT_TRUE(storeNames().empty());
}

// Cancels its context after the first read.
class CancellingReader : public Reader {
 public:
  CancellingReader(std::string_view data, CancelFunc cancel) : inner_(data), cancel_(std::move(cancel)) {}
  Result<size_t> read(char* buf, size_t n) override {
    auto r = inner_.read(buf, std::min<size_t>(n, 4));
    cancel_();
    return r;
  }

 private:
  StringReader inner_;
  CancelFunc cancel_;
};

TEST_F(StageTest, CancellationStopsTheCopyAndRemovesTheTemporaryFile) {
  auto a = authorizationFor(testExecutable, LayoutExecutable);
  auto [ctx, cancel] = withCancel(background());
  CancellingReader r(testExecutable, cancel);
  auto s = store_.Stage(ctx, a, r);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().is(ErrCanceled)) << s.error().message();
  EXPECT_TRUE(storeNames().empty());

  auto s2 = store_.Stage(ctx, a, r);  // already done: refused before opening anything
  ASSERT_FALSE(s2);
  EXPECT_TRUE(s2.error().is(ErrCanceled));
}

TEST_F(StageTest, ModesFollowTheCreatorOfEachEntry) {
  ForgeEntry dosPlist = forgeFile("helper.app/Contents/Info.plist", testPlist);
  dosPlist.creator = 0;
  dosPlist.externalAttrs = 0x21;  // archive + read-only
  ForgeEntry otherCreator = forgeFile("helper.app/Contents/Resources/data", "d");
  otherCreator.creator = 7;
  otherCreator.externalAttrs = 0xffffffff;
  ForgeEntry setuid = forgeFile("helper.app/Contents/MacOS/quillmere", testExecutable, 04777);
  // No directory entries: parents are made, and the bundle still verifies.
  std::string zip = forgeZip({dosPlist, otherCreator, setuid});
  auto a = authorizationFor(zip, LayoutAppBundle);
  auto s = stage(a, zip);
  ASSERT_TRUE(s) << s.error().message();
  auto index = store_.readBundleIndex(a);
  ASSERT_TRUE(index);
  ASSERT_EQ(index->Entries.size(), 3u);
  EXPECT_EQ(index->Entries[0].Mode, 0444u);
  EXPECT_EQ(index->Entries[1].Mode, 0600u);
  EXPECT_EQ(index->Entries[2].Mode, 0755u);
  struct stat st {};
  ASSERT_EQ(::stat(storeFile(a.SHA256 + ".app/Contents/MacOS/quillmere").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_TRUE(store_.Verify(background(), versionOf(a)));
}

}  // namespace
}  // namespace quillmere::testsupport
