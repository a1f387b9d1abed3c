// The name rule, the alias key and the mode rule of release archives, as pure functions.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "helperupdate/bundle.hpp"
#include "helperupdate/bundle_zip.hpp"

namespace quillmere::helperupdate {
namespace {

TEST(BundleRelative, MapsNamesOrRefusesThemInRuleOrder) {
  struct Case {
    std::string name;
    std::string rel;  // expected result when text is empty
    std::string text;
  };
  std::string at1024 = "helper.app/" + std::string(200, 'a') + "/" + std::string(200, 'b') + "/" +
                       std::string(200, 'c') + "/" + std::string(200, 'd') + "/" + std::string(200, 'e');
  at1024.resize(1024, 'f');
  const Case cases[] = {
      {"helper.app/", "", ""},
      {"helper.app", "", ""},
      {"helper.app/Contents/", "Contents", ""},
      {"helper.app/Contents/MacOS/quillmere", "Contents/MacOS/quillmere", ""},
      {at1024, at1024.substr(11), ""},
      {at1024 + "f", "", "helper bundle archive path invalid"},
      {"/helper.app/Contents", "", "helper bundle archive path invalid"},
      {"helper.app/Contents\\x", "", "helper bundle archive path invalid"},
      {std::string("helper.app/a\0b", 14), "", "helper bundle archive path invalid"},
      // Backslash and NUL are refused before the root test.
      {"other\\x", "", "helper bundle archive path invalid"},
      {"other.app/Contents/Info.plist", "", "helper bundle must have the fixed helper.app root"},
      {"helper.apps/x", "", "helper bundle must have the fixed helper.app root"},
      {"helper.app//", "", "helper bundle path escapes fixed layout"},
      {"helper.app/./Contents/Info.plist", "", "helper bundle path escapes fixed layout"},
      {"helper.app/Contents//Info.plist", "", "helper bundle path escapes fixed layout"},
      {"helper.app/Contents//", "", "helper bundle path escapes fixed layout"},
      {"helper.app/..", "", "helper bundle path escapes fixed layout"},
      {"helper.app/../x", "", "helper bundle path escapes fixed layout"},
      {"helper.app/a/../b", "", "helper bundle path escapes fixed layout"},
      {"helper.app/a:b", "", "helper bundle path escapes fixed layout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.substr(0, 60));
    auto r = bundleRelative(c.name);
    if (c.text.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, c.rel);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.text);
    }
  }
}

TEST(BundleAliasKey, EqualForNamesTheTargetFileSystemTreatsAsOne) {
  EXPECT_EQ(bundleAliasKey("Contents/MacOS/quillmere"), bundleAliasKey("contents/macos/Quillmere"));
  EXPECT_EQ(bundleAliasKey("caf\xc3\xa9"), bundleAliasKey("cafe\xcc\x81"));  // é composed, decomposed
  EXPECT_EQ(bundleAliasKey("CAF\xc3\x89"), bundleAliasKey("cafe\xcc\x81"));  // É upper case
  EXPECT_EQ(bundleAliasKey("stra\xc3\x9f"
                           "e"),
            bundleAliasKey("STRASSE"));                                   // ß folds to ss
  EXPECT_EQ(bundleAliasKey("\xe2\x84\xab"), bundleAliasKey("\xc3\xa5"));  // Ångström sign, å
  EXPECT_NE(bundleAliasKey("Contents/a"), bundleAliasKey("Contents/b"));
  EXPECT_EQ(bundleAliasKey("\xef\xac\x81"), bundleAliasKey("FI"));  // full folding turns the ligature into two letters
  // Bytes that are not UTF-8 are kept; the valid text around them is still folded.
  EXPECT_EQ(bundleAliasKey("A\xff"
                           "B"),
            std::string("a\xff"
                        "b"));
  EXPECT_NE(bundleAliasKey("a\xff"), bundleAliasKey("a\xfe"));
}

TEST(ZipEntryMode, FollowsTheCreatorSystem) {
  struct Case {
    const char* label;
    uint8_t creator;
    uint32_t attrs;
    std::string name;
    zipEntryKind kind;
    uint32_t perm;
  };
  const Case cases[] = {
      {"unix file", 3, (S_IFREG | 04755u) << 16, "f", zipEntryKind::regular, 0755},
      {"unix file without type", 3, 0640u << 16, "f", zipEntryKind::regular, 0640},
      {"unix directory", 3, (S_IFDIR | 0755u) << 16, "d", zipEntryKind::directory, 0755},
      {"unix link", 3, (S_IFLNK | 0777u) << 16, "l", zipEntryKind::symlink, 0777},
      {"unix fifo", 3, (S_IFIFO | 0644u) << 16, "p", zipEntryKind::unsupported, 0644},
      {"unix socket", 3, (S_IFSOCK | 0644u) << 16, "s", zipEntryKind::unsupported, 0644},
      {"unix device", 3, (S_IFCHR | 0644u) << 16, "c", zipEntryKind::unsupported, 0644},
      {"macOS file", 19, (S_IFREG | 0700u) << 16, "f", zipEntryKind::regular, 0700},
      {"DOS file", 0, 0x20, "f", zipEntryKind::regular, 0666},
      {"DOS read-only file", 0, 0x21, "f", zipEntryKind::regular, 0444},
      {"DOS directory", 0, 0x10, "d", zipEntryKind::directory, 0777},
      {"NTFS read-only", 10, 0x01, "f", zipEntryKind::regular, 0444},
      {"VFAT file", 14, 0x00, "f", zipEntryKind::regular, 0666},
      {"other creator", 7, 0xffffffff, "f", zipEntryKind::regular, 0},
      {"trailing slash wins", 3, (S_IFREG | 0644u) << 16, "x/", zipEntryKind::directory, 0644},
      {"trailing slash, other creator", 7, 0, "x/", zipEntryKind::directory, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    zipEntryKind kind;
    uint32_t perm;
    zipEntryMode(c.creator, c.attrs, c.name, kind, perm);
    EXPECT_EQ(kind, c.kind);
    EXPECT_EQ(perm, c.perm);
  }
}

}  // namespace
}  // namespace quillmere::helperupdate
