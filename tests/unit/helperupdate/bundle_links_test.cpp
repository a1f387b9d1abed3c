// Where chains of recorded links lead, decided over the whole bundle.
#include "helperupdate/bundle_links.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillmere::testsupport {
namespace {

using namespace quillmere::helperupdate;

bundleEntry link(std::string path, std::string target) {
  return bundleEntry{.Path = std::move(path), .Mode = bundleModeLink, .Link = std::move(target)};
}
bundleEntry dir(std::string path) {
  return bundleEntry{.Path = std::move(path), .Mode = bundleModeDir};
}

TEST(BundleLinkChains, EveryLinkIsResolvedThroughTheOthers) {
  const std::string escapes = "helper bundle link escapes root";
  struct Row {
    std::string name;
    std::vector<bundleEntry> entries;
    std::string err;
  } rows[] = {
      {"one level up to the property list", {link("Contents/Resources/plist", "../Info.plist")}, ""},
      {"up to the bundle root", {link("Contents/root", "..")}, ""},
      {"three levels up from two below", {link("Contents/Resources/evil", "../../../etc")}, escapes},
      // Each link is lexically inside; followed, the chain climbs out.
      {"chain x, y, z",
       {dir("Contents"), link("Contents/x", ".."), link("Contents/y", "x/.."), link("Contents/z", "y/..")},
       escapes},
      {"chain through a link to a directory",
       {dir("Contents"), dir("Contents/A"), link("Contents/A/up", "../.."), link("Contents/b", "A/up/..")},
       escapes},
      {"chain that stays inside",
       {dir("Contents"), dir("Contents/A"), link("Contents/A/up", ".."), link("Contents/b", "A/up/Info.plist")},
       ""},
      {"a loop", {link("Contents/a", "b"), link("Contents/b", "a")}, escapes},
      {"a link to itself", {link("Contents/self", "self")}, escapes},
      {"a long chain within the hop limit", {}, ""},
  };
  // Forty links, each to the next, the last to the property list: resolvable within the limit.
  for (int i = 0; i < 40; i++) {
    rows[8].entries.push_back(
        link("Contents/l" + std::to_string(i), i == 39 ? "Info.plist" : "l" + std::to_string(i + 1)));
  }
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto s = checkBundleLinkChains(r.entries);
    EXPECT_EQ(s ? std::string() : s.error().message(), r.err);
  }
}

TEST(BundleLinkChains, ValidUTF8) {
  EXPECT_TRUE(validUTF8("Contents/Resources/caf\xc3\xa9"));
  EXPECT_TRUE(validUTF8(""));
  EXPECT_FALSE(validUTF8("Contents/\xff"));
  EXPECT_FALSE(validUTF8("Contents/\xc3"));          // truncated sequence
  EXPECT_FALSE(validUTF8("Contents/\xc0\xaf"));      // overlong '/'
  EXPECT_FALSE(validUTF8("Contents/\xed\xa0\x80"));  // a surrogate
}

}  // namespace
}  // namespace quillmere::testsupport
