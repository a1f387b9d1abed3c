// Faults a review of the store found, each shown by the smallest archive or tampering that has it:
// names that are not UTF-8, chains of links that climb out one hop at a time, recorded paths
// reached through a link that replaced their parent, and an archive swapped between its digest and
// its unpacking.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "helperupdate/bundle_fs.hpp"
#include "platform/ops.hpp"
#include "unit/helperupdate/bundle_fixture.hpp"
#include "unit/helperupdate/zip_forge.hpp"

namespace quillmere::testsupport {
namespace {

std::vector<ForgeEntry> withFixed(std::vector<ForgeEntry> extra) {
  std::vector<ForgeEntry> all = {forgeDir("helper.app/"), forgeFile("helper.app/Contents/Info.plist", testPlist),
                                 forgeFile("helper.app/Contents/MacOS/quillmere", testExecutable, 0755)};
  all.insert(all.end(), extra.begin(), extra.end());
  return all;
}

class AuditTest : public StoreTest {
 protected:
  std::string stageText(const std::string& zip) {
    auto s = stage(authorizationFor(zip, LayoutAppBundle), zip);
    return s ? std::string() : s.error().message();
  }
};

TEST_F(AuditTest, ExtractionRefusesWhatCouldNeverVerify) {
  const std::string invalidPath = "helper bundle archive path invalid";
  const std::string escapes = "helper bundle link escapes root";
  struct Row {
    std::string name;
    std::vector<ForgeEntry> entries;
    std::string err;
  } rows[] = {
      // Recorded as U+FFFD, the release would never verify; two such names would be one path.
      {"name not UTF-8", withFixed({forgeFile("helper.app/Contents/\xff", "x")}), invalidPath},
      {"two names not UTF-8",
       withFixed({forgeFile("helper.app/Contents/a\xfe", "x"), forgeFile("helper.app/Contents/a\xff", "y")}),
       invalidPath},
      {"link target not UTF-8", withFixed({forgeLink("helper.app/Contents/l", "Info\xff.plist")}), invalidPath},
      // Each link passes the lexical rule on its own; followed, the chain leaves the bundle.
      {"chain of links",
       withFixed({forgeLink("helper.app/Contents/x", ".."), forgeLink("helper.app/Contents/y", "x/.."),
                  forgeLink("helper.app/Contents/z", "y/..")}),
       escapes},
      {"loop of links", withFixed({forgeLink("helper.app/Contents/a", "b"), forgeLink("helper.app/Contents/b", "a")}),
       escapes},
      {"chain that stays inside",
       withFixed(
           {forgeLink("helper.app/Contents/up", ".."), forgeLink("helper.app/Contents/p", "up/Contents/Info.plist")}),
       ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    TearDown();
    SetUp();
    std::string zip = forgeZip(r.entries);
    EXPECT_EQ(stageText(zip), r.err);
    if (!r.err.empty()) {
      // Only the verified archive stays; no temporary name.
      EXPECT_EQ(storeNames(), std::vector<std::string>{authorizationFor(zip, LayoutAppBundle).SHA256 + ".zip"});
    }
  }
}

TEST_F(AuditTest, VerificationRefusesParentsReplacedByLinks) {
  // Contents/B is a parent that no entry names; Contents/A has the same content.
  std::string zip = forgeZip(
      withFixed({forgeFile("helper.app/Contents/A/data", "same"), forgeFile("helper.app/Contents/B/data", "same")}));
  Authorization a = authorizationFor(zip, LayoutAppBundle);
  ASSERT_EQ(stageText(zip), "");
  const std::string app = storeFile(a.SHA256 + ".app");
  ASSERT_TRUE(store_.Verify(background(), versionOf(a)));

  ASSERT_EQ(::unlink((app + "/Contents/B/data").c_str()), 0);
  ASSERT_EQ(::rmdir((app + "/Contents/B").c_str()), 0);
  ASSERT_EQ(::symlink("A", (app + "/Contents/B").c_str()), 0);
  auto s = store_.Verify(background(), versionOf(a));
  EXPECT_EQ(s ? std::string() : s.error().message(), "helper bundle directory changed");

  // The same for a parent replaced by a file.
  ASSERT_EQ(::unlink((app + "/Contents/B").c_str()), 0);
  ASSERT_TRUE(atomicWriteFile(app + "/Contents/B", "", 0600));
  s = store_.Verify(background(), versionOf(a));
  EXPECT_EQ(s ? std::string() : s.error().message(), "helper bundle directory changed");
}

// The archive is hashed and unpacked from one descriptor: a file put in its place after the digest
// was taken is never unpacked.
TEST_F(AuditTest, ArchiveSwappedAfterItsDigestIsNotUnpacked) {
  std::string zip = forgeZip(withFixed({forgeFile("helper.app/Contents/Resources/data", "genuine")}));
  std::string other = forgeZip(withFixed({forgeFile("helper.app/Contents/Resources/data", "swapped")}));
  Authorization a = authorizationFor(zip, LayoutAppBundle);
  const std::string stored = storeFile(a.SHA256 + ".zip");
  bool swapped = false;
  // Once the archive has its name, the next flush (the store directory's) swaps it.
  platform::OpsOverride swap;
  platform::ops().fullFlush = [&](int fd) -> Status {
    if (!swapped && ::access(stored.c_str(), F_OK) == 0) {
      swapped = true;
      EXPECT_TRUE(atomicWriteFile(stored, other, 0700));
    }
    return fullFlush(fd);
  };
  ASSERT_EQ(stageText(zip), "");
  ASSERT_TRUE(swapped);
  EXPECT_EQ(readFile(storeFile(a.SHA256 + ".app/Contents/Resources/data")).value_or(""), "genuine");
}

// The modes of the store's own directories do not depend on the umask.
TEST_F(AuditTest, StagingDirectoryModeIgnoresTheUmask) {
  std::string zip = forgeZip(withFixed({}));
  Authorization a = authorizationFor(zip, LayoutAppBundle);
  mode_t saved = ::umask(0277);
  std::string err = stageText(zip);
  ::umask(saved);
  ASSERT_EQ(err, "");
  struct stat st {};
  ASSERT_EQ(::stat(storeFile(a.SHA256 + ".app").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

// Every directory a bundle copy creates is durable before the copy returns: handed on towards the
// device, then covered by the flush of the file system.
TEST_F(AuditTest, BundleCopyFlushesItsDirectories) {
  std::string zip = forgeZip(withFixed({forgeFile("helper.app/Contents/Resources/deep/data", "x")}));
  Authorization a = authorizationFor(zip, LayoutAppBundle);
  ASSERT_EQ(stageText(zip), "");
  FlushSteps steps;
  ASSERT_TRUE(store_.copyBundle(background(), a.SHA256 + ".app", "copy.app"));
  const std::string copy = storeFile("copy.app");
  for (const std::string& d : {copy, copy + "/Contents", copy + "/Contents/MacOS", copy + "/Contents/Resources",
                               copy + "/Contents/Resources/deep"}) {
    EXPECT_TRUE(steps.handedOnBeforeFileSystemFlush(d)) << d << " not flushed";
  }
}

// A failure to hand a file on or to flush the file system fails the unpacking and the copy: a
// staged bundle then never gets its name and leaves no temporary tree.
TEST_F(AuditTest, FailedHandOnOrFileSystemFlushFailsStageAndCopy) {
  std::string zip = forgeZip(withFixed({forgeFile("helper.app/Contents/Resources/data", "x")}));
  Authorization a = authorizationFor(zip, LayoutAppBundle);
  struct Row {
    const char* name;
    bool failWriteBack;
    const char* copy;
  } rows[] = {{"hand-on fails", true, "copy-a.app"}, {"file-system flush fails", false, "copy-b.app"}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    {
      platform::OpsOverride failing;
      FlushFn refuse = [](int) -> Status { return quillmere::fail(Error::fromErrno("flush", EIO)); };
      (r.failWriteBack ? platform::ops().writeBack : platform::ops().flushFileSystem) = refuse;
      auto staged = stage(a, zip);
      ASSERT_FALSE(staged);
      EXPECT_EQ(staged.error().errnum(), EIO);
    }
    for (const auto& n : storeNames()) EXPECT_FALSE(n == a.SHA256 + ".app" || n.starts_with(".bundle-")) << n;

    ASSERT_TRUE(stage(a, zip));
    platform::OpsOverride failing;
    FlushFn refuse = [](int) -> Status { return quillmere::fail(Error::fromErrno("flush", EIO)); };
    (r.failWriteBack ? platform::ops().writeBack : platform::ops().flushFileSystem) = refuse;
    auto copied = store_.copyBundle(background(), a.SHA256 + ".app", r.copy);
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error().errnum(), EIO);
    ASSERT_TRUE(removeTreeBeneath(store_.root(), a.SHA256 + ".app"));
  }
}

}  // namespace
}  // namespace quillmere::testsupport
