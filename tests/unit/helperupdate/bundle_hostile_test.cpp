// Hostile and damaged release archives: each is refused with its own text, and leaves nothing
// outside the store and no temporary name inside it (only the verified archive itself stays).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "unit/helperupdate/archive_cases.hpp"
#include "unit/helperupdate/bundle_fixture.hpp"

namespace quillmere::testsupport {
namespace {

class HostileArchiveTest : public StoreTest {};

TEST_F(HostileArchiveTest, EachIsRefusedAndLeavesOnlyTheVerifiedArchive) {
  for (const auto& c : hostileCases()) {
    SCOPED_TRACE(c.label);
    // A fresh store per case.
    TearDown();
    SetUp();
    std::string zip = forgeZip(c.entries);
    auto a = authorizationFor(zip, LayoutAppBundle);
    auto s = stage(a, zip);
    ASSERT_FALSE(s);
    if (c.prefix) {
      EXPECT_EQ(s.error().message().rfind(c.text, 0), 0u) << s.error().message();
    } else {
      EXPECT_EQ(s.error().message(), c.text);
    }
    EXPECT_EQ(storeNames(), std::vector<std::string>{a.SHA256 + ".zip"});
    EXPECT_EQ(namesIn(outer_.path()), std::vector<std::string>{"store"});
  }
}

// The size guard counts every regular file and link seen so far; the entry at exactly 1 GiB
// alone passes it (and then fails on its lying content).
TEST_F(HostileArchiveTest, OneGibibyteAloneIsWithinTheGuard) {
  ForgeEntry atLimit = forgeFile("helper.app/Contents/big", "x");
  atLimit.size = 1073741824;
  std::string zip = forgeZip({atLimit});
  auto s = stage(authorizationFor(zip, LayoutAppBundle), zip);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "helper archive file size mismatch");
}

// A failure after most entries were unpacked still removes the whole temporary bundle.
TEST_F(HostileArchiveTest, MissingPlistIsFoundAfterEveryEntryWasUnpacked) {
  std::vector<ForgeEntry> entries{forgeFile("helper.app/Contents/MacOS/quillmere", testExecutable, 0755)};
  for (int i = 0; i < 50; ++i) entries.push_back(forgeFile("helper.app/Contents/Resources/r" + std::to_string(i), "r"));
  std::string zip = forgeZip(entries);
  auto a = authorizationFor(zip, LayoutAppBundle);
  auto s = stage(a, zip);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "helper bundle fixed entry or Info.plist missing");
  EXPECT_EQ(storeNames(), std::vector<std::string>{a.SHA256 + ".zip"});
}

}  // namespace
}  // namespace quillmere::testsupport
