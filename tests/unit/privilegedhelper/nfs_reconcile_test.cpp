#include "privilegedhelper/nfs_reconcile.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "nfs_fixture.hpp"

namespace quillmere::privilegedhelper {
namespace {

using testsupport::nfsCaller;
using testsupport::NFSHost;

const std::string B = "# Quillmere managed exports begin";
const std::string E = "# Quillmere managed exports end";
const std::string kOwned = "\"/Users/ann/A\" -alldirs -mapall=501:20 -network 192.168.5.0 -mask 255.255.255.0";
const std::vector<NFSExportEntry> kEntries = {{"/Users/ann/A", "", "", ""}};

TEST(NFSReconcile, BlockTest) {
  const auto owned = ownedNFSExportLines(kEntries, 501, 20);
  struct Case {
    std::string name, text;
    bool privateFile;
    std::string error;  // empty passes
  } cases[] = {
      {"owned line", B + "\n" + kOwned + "\n" + E + "\n", false, ""},
      {"comments and blank lines inside", B + "\n  # note\n\n   \n" + kOwned + "\n" + E + "\n", false, ""},
      {"owned line with a trailing blank", B + "\n" + kOwned + " \n" + E + "\n", false,
       "managed export has no retained ownership"},
      {"line of another uid", B + "\n" + ownedNFSExportLines(kEntries, 502, 20).begin()->c_str() + "\n" + E, false,
       "managed export has no retained ownership"},
      {"foreign lines outside the block of the system file", "/opt -ro\n" + B + "\n" + E + "\n/usr -ro\n", false, ""},
      {"the same lines in the private file", "/opt -ro\n" + B + "\n" + E + "\n", true,
       "private export has no retained ownership"},
      {"no block at all", "/opt -ro\n", false, ""},
      {"empty block", B + "\n" + E + "\n", true, ""},
      {"second begin marker after a closed block", B + "\n" + E + "\n" + B + "\n" + E + "\n", false,
       "ambiguous managed exports"},
      {"end marker outside a block", E + "\n" + B + "\n" + E + "\n", false, "ambiguous managed exports"},
      {"marker behind a second #", "## " + B + "\n", false, "ambiguous managed exports"},
      {"marker with a trailing blank", B + " \n" + E + "\n", false, "ambiguous managed exports"},
      {"file ends inside a block", B + "\n" + kOwned + "\n", false, "incomplete managed exports"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Status s = verifyRetainedNFSBlock(c.text, owned, c.privateFile);
    if (c.error.empty()) {
      EXPECT_TRUE(s) << s.error().message();
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message(), c.error);
    }
  }
  // No entries own nothing: any export line in a block fails.
  EXPECT_FALSE(verifyRetainedNFSBlock(B + "\n" + kOwned + "\n" + E + "\n", {}, false));
}

TEST(NFSReconcile, DefaultsOwnTheSameLineAsExplicitValues) {
  auto implicit = ownedNFSExportLines({{"/A", "", "", ""}}, 501, 20);
  auto explicitDefaults = ownedNFSExportLines({{"/A", "", "192.168.5.0", "255.255.255.0"}}, 501, 20);
  EXPECT_EQ(implicit, explicitDefaults);
  EXPECT_EQ(implicit.size(), 1u);
}

TEST(NFSReconcile, TestsBothFilesAndNamesTheOneThatFails) {
  NFSHost host;
  EXPECT_TRUE(verifyRetainedNFSExports({}, nfsCaller())) << "both files missing";
  host.files["/etc/exports"] = B + "\n" + kOwned + "\n" + E + "\n";
  EXPECT_TRUE(verifyRetainedNFSExports(kEntries, nfsCaller()));
  EXPECT_EQ(verifyRetainedNFSExports(kEntries, nfsCaller(502, 20)).error().message(),
            "cannot reconcile NFS exports at /etc/exports: managed export has no retained ownership");
  host.files[kPrivateExportsPath] = "/opt -ro\n";
  EXPECT_EQ(verifyRetainedNFSExports(kEntries, nfsCaller()).error().message(),
            "cannot reconcile NFS exports at /Library/PrivilegedHelperTools/com.quillmere.exports: private export "
            "has no retained ownership");
  host.readErrors[kPrivateExportsPath] = EACCES;
  EXPECT_EQ(verifyRetainedNFSExports(kEntries, nfsCaller()).error().message(),
            "open /Library/PrivilegedHelperTools/com.quillmere.exports: Permission denied")
      << "a read error passes up unchanged";
}

TEST(NFSReconcile, ConditionalLockPollsUntilFreeOrTheContextEnds) {
  std::unique_lock busy(nfsLock());
  auto [ctx, cancel] = withTimeout(background(), std::chrono::milliseconds(60));
  Status s = lockConditionalNFSRelease(ctx);
  cancel();
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().is(ErrDeadlineExceeded));

  auto [live, cancelLive] = withCancel(background());
  std::thread holder([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    busy.unlock();
  });
  EXPECT_TRUE(lockConditionalNFSRelease(live)) << "taken once the holder lets go";
  holder.join();
  nfsLock().unlock();
  cancelLive();
}

}  // namespace
}  // namespace quillmere::privilegedhelper
