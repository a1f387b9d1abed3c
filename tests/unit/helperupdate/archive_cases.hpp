// The fixed content of test releases and the table of hostile and damaged release archives, each
// with the text its refusal carries. The unit tests stage every archive of the table; the fuzz
// build writes them out as the seeds of the archive target.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

#include "unit/helperupdate/zip_forge.hpp"

namespace quillmere::testsupport {

inline const std::string testExecutable = "#!/bin/sh\necho quillmere helper\n";
inline const std::string testPlist =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict></dict></plist>\n";

inline std::vector<ForgeEntry> fixedEntries() {
  return {forgeDir("helper.app/"), forgeFile("helper.app/Contents/Info.plist", testPlist),
          forgeFile("helper.app/Contents/MacOS/quillmere", testExecutable, 0755)};
}

inline std::vector<ForgeEntry> withFixed(std::vector<ForgeEntry> extra) {
  auto all = fixedEntries();
  all.insert(all.end(), extra.begin(), extra.end());
  return all;
}

struct HostileCase {
  std::string label;
  std::vector<ForgeEntry> entries;
  std::string text;
  bool prefix = false;  // the text is the start of an operating-system error
};

inline std::vector<HostileCase> hostileCases() {
  const uint32_t GiB = 1073741824;
  std::string longName = "helper.app/Contents/" + std::string(200, 'a') + "/" + std::string(200, 'b') + "/" +
                         std::string(200, 'c') + "/" + std::string(200, 'd') + "/" + std::string(200, 'e');
  longName.resize(1025, 'f');
  ForgeEntry fifo = forgeFile("helper.app/Contents/pipe", "");
  fifo.unixMode = S_IFIFO | 0644;
  ForgeEntry tooBig = forgeFile("helper.app/Contents/big", "x");
  tooBig.size = GiB + 1;
  ForgeEntry atLimit = forgeFile("helper.app/Contents/big", "x");
  atLimit.size = GiB;
  ForgeEntry longer = forgeFile("helper.app/Contents/data", "abcdef");
  longer.size = 3;
  ForgeEntry shorter = forgeFile("helper.app/Contents/data", "abc");
  shorter.size = 6;
  ForgeEntry badCrc = forgeFile("helper.app/Contents/data", "abc");
  badCrc.crc = forgeCrc32("abd");
  ForgeEntry bigPlist = forgeFile("helper.app/Contents/Info.plist", std::string(65537, ' '));

  std::vector<ForgeEntry> manyEntries = fixedEntries();
  for (int i = 0; i < 10000; ++i) manyEntries.push_back(forgeDir("helper.app/d" + std::to_string(i) + "/"));

  return {
      {"absolute name", withFixed({forgeFile("/etc/evil", "x")}), "helper bundle archive path invalid"},
      {"absolute under root", withFixed({forgeFile("/helper.app/Contents/x", "x")}),
       "helper bundle archive path invalid"},
      {"parent reference", withFixed({forgeFile("helper.app/../evil", "x")}),
       "helper bundle path escapes fixed layout"},
      {"parent inside path", withFixed({forgeFile("helper.app/Contents/../../evil", "x")}),
       "helper bundle path escapes fixed layout"},
      {"root parent alone", withFixed({forgeDir("helper.app/../")}), "helper bundle path escapes fixed layout"},
      {"dot element", withFixed({forgeFile("helper.app/./Contents/x", "x")}),
       "helper bundle path escapes fixed layout"},
      {"double slash", withFixed({forgeFile("helper.app/Contents//x", "x")}),
       "helper bundle path escapes fixed layout"},
      {"colon", withFixed({forgeFile("helper.app/a:b", "x")}), "helper bundle path escapes fixed layout"},
      {"backslash", withFixed({forgeFile("helper.app\\..\\evil", "x")}), "helper bundle archive path invalid"},
      {"NUL byte", withFixed({forgeFile(std::string("helper.app/Contents/a\0b", 23), "x")}),
       "helper bundle archive path invalid"},
      {"name over 1,024 bytes", withFixed({forgeFile(longName, "x")}), "helper bundle archive path invalid"},
      // The index keeps names and targets as JSON text: one that is not UTF-8 would be unpacked
      // under a name that the index no longer names, and the stored bundle would never verify.
      {"name not valid UTF-8",
       withFixed({forgeFile("helper.app/Contents/Con\xf4"
                            "ents/Info.plist",
                            testPlist)}),
       "helper bundle archive path invalid"},
      {"outside the fixed root", withFixed({forgeFile("other.app/Contents/Info.plist", "x")}),
       "helper bundle must have the fixed helper.app root"},
      {"alias by case", withFixed({forgeFile("helper.app/contents/macos/Quillmere", "x", 0755)}),
       "helper bundle contains aliased duplicate paths"},
      {"alias composed and decomposed",
       withFixed({forgeFile("helper.app/Contents/Resources/caf\xc3\xa9", "1"),
                  forgeFile("helper.app/Contents/Resources/cafe\xcc\x81", "2")}),
       "helper bundle contains aliased duplicate paths"},
      {"alias by full case folding",
       withFixed({forgeFile("helper.app/Contents/Resources/stra\xc3\x9f"
                            "e",
                            "1"),
                  forgeFile("helper.app/Contents/Resources/STRASSE", "2")}),
       "helper bundle contains aliased duplicate paths"},
      {"exact duplicate", withFixed({forgeFile("helper.app/Contents/Info.plist", testPlist)}),
       "helper bundle contains aliased duplicate paths"},
      {"link escaping the root", withFixed({forgeLink("helper.app/Contents/Resources/evil", "../../../etc")}),
       "helper bundle link escapes root"},
      {"absolute link", withFixed({forgeLink("helper.app/Contents/evil", "/etc/passwd")}),
       "helper bundle link escapes root"},
      {"empty link", withFixed({forgeLink("helper.app/Contents/evil", "")}), "helper bundle link escapes root"},
      {"link with backslash", withFixed({forgeLink("helper.app/Contents/evil", "..\\..\\etc")}),
       "helper bundle link escapes root"},
      {"link target not valid UTF-8", withFixed({forgeLink("helper.app/Contents/evil", "caf\xe9")}),
       "helper bundle archive path invalid"},
      {"link target over 1,024 bytes", withFixed({forgeLink("helper.app/Contents/evil", std::string(1025, 'a'))}),
       "helper bundle link escapes root"},
      {"link used as a directory by a later entry",
       withFixed(
           {forgeLink("helper.app/Contents/Resources", "MacOS"), forgeFile("helper.app/Contents/Resources/x", "x")}),
       "symlink ", true},
      {"FIFO", withFixed({fifo}), "helper bundle contains unsupported file type"},
      {"entry over 1 GiB", withFixed({tooBig}), "helper bundle expanded size exceeded"},
      {"entry at 1 GiB plus earlier files over 1 GiB in total", withFixed({atLimit}),
       "helper bundle expanded size exceeded"},
      {"more than 10,000 entries", manyEntries, "helper bundle file count exceeded"},
      {"content longer than declared", withFixed({longer}), "helper archive file size mismatch"},
      {"content shorter than declared", withFixed({shorter}), "helper archive file size mismatch"},
      {"bad CRC-32", withFixed({badCrc}), "zip: CRC error"},
      {"missing Info.plist",
       {forgeDir("helper.app/"), forgeFile("helper.app/Contents/MacOS/quillmere", testExecutable, 0755),
        forgeFile("helper.app/Contents/Resources/other", "x")},
       "helper bundle fixed entry or Info.plist missing"},
      {"missing executable",
       {forgeFile("helper.app/Contents/Info.plist", testPlist),
        forgeFile("helper.app/Contents/MacOS/other", "x", 0755)},
       "helper bundle fixed entry or Info.plist missing"},
      {"executable as a directory",
       {forgeFile("helper.app/Contents/Info.plist", testPlist), forgeDir("helper.app/Contents/MacOS/quillmere/")},
       "helper bundle fixed entry or Info.plist missing"},
      {"executable without owner-execute",
       {forgeFile("helper.app/Contents/Info.plist", testPlist),
        forgeFile("helper.app/Contents/MacOS/quillmere", testExecutable, 0655)},
       "helper bundle entry differs from signed identity"},
      {"executable as a link",
       {forgeFile("helper.app/Contents/Info.plist", testPlist),
        forgeFile("helper.app/Contents/MacOS/real", testExecutable, 0755),
        forgeLink("helper.app/Contents/MacOS/quillmere", "real")},
       "helper bundle entry differs from signed identity"},
      {"executable with other content",
       {forgeFile("helper.app/Contents/Info.plist", testPlist),
        forgeFile("helper.app/Contents/MacOS/quillmere", testExecutable + "#", 0755)},
       "helper bundle entry differs from signed identity"},
      {"Info.plist over 65,536 bytes",
       {bigPlist, forgeFile("helper.app/Contents/MacOS/quillmere", testExecutable, 0755)},
       "helper bundle Info.plist invalid"},
      {"Info.plist as a link",
       {forgeFile("helper.app/Contents/real.plist", testPlist),
        forgeLink("helper.app/Contents/Info.plist", "real.plist"),
        forgeFile("helper.app/Contents/MacOS/quillmere", testExecutable, 0755)},
       "helper bundle Info.plist invalid"},
  };
}

}  // namespace quillmere::testsupport
