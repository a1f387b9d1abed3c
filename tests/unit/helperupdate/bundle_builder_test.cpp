// The signature manifest of a built helper bundle.
#include "helperupdate/bundle_builder.hpp"

#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "base/fs.hpp"

namespace quillmere::helperupdate {
namespace {

TEST(BundleBuilder, ManifestSealsEverythingBelowContentsButItself) {
  auto dir = TempDir::create("/tmp", "qm-builder-");
  ASSERT_TRUE(dir);
  std::string exe = dir->path() + "/exe";
  ASSERT_TRUE(atomicWriteFile(exe, "binary", 0755));
  HelperBundleSpec spec{.executablePath = exe, .bundleIdentifier = "com.quillmere.helper", .shortVersion = "2.0"};
  spec.extra = {BundleItem::link("Contents/Resources/plist", "../Info.plist"),
                BundleItem::file("Contents/PkgInfo", "APPL")};
  auto items = helperBundleItems(spec);
  ASSERT_TRUE(items) << items.error().message();
  ASSERT_EQ(items->back().path, bundleManifestPath);
  EXPECT_EQ(items->back().content, "file " + sha256Hex(helperInfoPlist("com.quillmere.helper", "2.0")) +
                                       " Contents/Info.plist\n" +
                                       "dir Contents/MacOS\n"
                                       "file " +
                                       sha256Hex("binary") + " Contents/MacOS/quillmere\n" + "file " +
                                       sha256Hex("APPL") + " Contents/PkgInfo\n" +
                                       "dir Contents/Resources\n"
                                       "link ../Info.plist Contents/Resources/plist\n"
                                       "dir Contents/_CodeSignature\n");
  EXPECT_NE(helperInfoPlist("com.quillmere.helper", "2.0")
                .find("<key>CFBundleExecutable</key>\n\t<string>quillmere</string>"),
            std::string::npos);

  spec.bundleIdentifier = "com.quillmere_helper";
  EXPECT_FALSE(helperBundleItems(spec));
}

}  // namespace
}  // namespace quillmere::helperupdate
