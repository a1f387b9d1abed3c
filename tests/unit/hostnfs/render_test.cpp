#include "hostnfs/render.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/fs.hpp"
#include "base/subprocess.hpp"

namespace quillmere::hostnfs {
namespace {

using namespace std::string_literals;

TEST(QuoteExportsPath, EscapesEveryClassOfCharacter) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"", R"("")"},
      {"/Users/ann/Projects", R"("/Users/ann/Projects")"},
      {"/a b", R"("/a b")"},
      {"/a\"b", R"("/a\"b")"},
      {"/a\\b", R"("/a\\b")"},
      {"/\a\b\f\n\r\t\v", R"("/\a\b\f\n\r\t\v")"},
      {"/\x01\x1f\x7f"s, R"("/\x01\x1f\x7f")"},
      {"/nul\0x"s, R"("/nul\x00x")"},
      {"/é/中文/😀/∑/€/¿", R"("/é/中文/😀/∑/€/¿")"},
      {"/e\u0301", "\"/e\u0301\""},                                     // a combining mark is printable
      {"/\u00a0\u3000", R"("/\u00a0\u3000")"},                          // spaces other than ASCII space
      {"/\u0085\u00ad\u2028\u200b", R"("/\u0085\u00ad\u2028\u200b")"},  // controls, format, line separator
      {"/\ue000", R"("/\ue000")"},                                      // private use
      {"/\U000E0001", R"("/\U000e0001")"},                              // format character above U+FFFF
      {"/\U0010FFFF", R"("/\U0010ffff")"},                              // private use above U+FFFF
      {"/\uFFFD", "\"/\uFFFD\""},                                       // a valid replacement character stays
      // Bytes that are not part of valid UTF-8, each escaped on its own.
      {"/\xff\xfe"s, R"("/\xff\xfe")"},
      {"/\xc3"s, R"("/\xc3")"},                          // truncated sequence at the end
      {"/\xc3(x"s, R"("/\xc3(x")"},                      // lead byte without continuation
      {"/\x80"s, R"("/\x80")"},                          // lone continuation byte
      {"/\xc0\xaf"s, R"("/\xc0\xaf")"},                  // overlong "/"
      {"/\xe0\x80\xaf"s, R"("/\xe0\x80\xaf")"},          // overlong three-byte form
      {"/\xed\xa0\x80"s, R"("/\xed\xa0\x80")"},          // surrogate half
      {"/\xf4\x90\x80\x80"s, R"("/\xf4\x90\x80\x80")"},  // above U+10FFFF
      {"/$(id)`id`'x'", R"("/$(id)`id`'x'")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quoteExportsPath(c.in), c.want) << "input bytes: " << c.in;
  }
}

TEST(RenderDarwinNFSExportLine, ClientAndNetworkForms) {
  struct Case {
    std::string name, path, client, network, mask, want;
  };
  const std::vector<Case> cases = {
      {"client", "/Users/ann/Projects", "192.168.5.2", "10.0.0.0", "255.0.0.0",
       "\"/Users/ann/Projects\" -alldirs -mapall=501:20 192.168.5.2\n"},
      {"network", "/Users/ann/Projects", "", "192.168.5.0", "255.255.255.0",
       "\"/Users/ann/Projects\" -alldirs -mapall=501:20 -network 192.168.5.0 -mask 255.255.255.0\n"},
      {"blank client uses the network form", "/x", " \t", "10.0.0.0", "255.0.0.0",
       "\"/x\" -alldirs -mapall=501:20 -network 10.0.0.0 -mask 255.0.0.0\n"},
      {"client written untrimmed", "/x", " 192.168.5.2 ", "", "", "\"/x\" -alldirs -mapall=501:20  192.168.5.2 \n"},
      {"path cleaned", "/Users/ann//Projects/./x/..", "192.168.5.2", "", "",
       "\"/Users/ann/Projects\" -alldirs -mapall=501:20 192.168.5.2\n"},
      {"dot-dot after root dropped, trailing slash dropped", "/../a/b/", "192.168.5.2", "", "",
       "\"/a/b\" -alldirs -mapall=501:20 192.168.5.2\n"},
      {"empty path becomes dot", "", "192.168.5.2", "", "", "\".\" -alldirs -mapall=501:20 192.168.5.2\n"},
      {"path not trimmed", " /a ", "192.168.5.2", "", "", "\" /a \" -alldirs -mapall=501:20 192.168.5.2\n"},
      {"quote, tab and accent", "/a\"b\tc/é", "192.168.5.2", "", "",
       "\"/a\\\"b\\tc/é\" -alldirs -mapall=501:20 192.168.5.2\n"},
      {"line feed in path stays on one line", "/a\n/b -maproot=0", "192.168.5.2", "", "",
       "\"/a\\n/b -maproot=0\" -alldirs -mapall=501:20 192.168.5.2\n"},
      // A line break around an admitted address must not end the line before the host: the
      // remainder would export the folder to every host.
      {"line breaks around the client become blanks", "/x", "\n192.168.5.2\r\n", "", "",
       "\"/x\" -alldirs -mapall=501:20  192.168.5.2  \n"},
      {"line breaks around network and mask become blanks", "/x", "", "\v10.0.0.0\n", "\f255.0.0.0\r",
       "\"/x\" -alldirs -mapall=501:20 -network  10.0.0.0  -mask  255.0.0.0 \n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(renderDarwinNFSExportLine(c.path, c.client, c.network, c.mask, 501, 20), c.want) << c.name;
  }
  EXPECT_EQ(renderDarwinNFSExportLine("/x", "10.0.0.2", "", "", 4294967294u, 0),
            "\"/x\" -alldirs -mapall=4294967294:0 10.0.0.2\n");
}

TEST(RenderDarwinNFSManagedBlock, DefaultsOrderAndDuplicates) {
  const std::vector<DarwinNFSExportSpec> specs = {
      {"/Users/ann/Projects", "192.168.5.2", "10.0.0.0", "255.0.0.0"},  // client form ignores the network
      {"/Users/ann/Data", "", "10.0.0.0", ""},                          // mask defaults on its own
      {"/Users/ann/Mask", "", "", "255.255.0.0"},                       // network defaults on its own
      {"/Users/ann/Both", "", "", ""},
      {"/Users/ann/Projects", "192.168.5.2", "10.0.0.0", "255.0.0.0"},  // duplicate kept
  };
  EXPECT_EQ(RenderDarwinNFSManagedBlock(specs, 501, 20),
            "# Quillmere managed exports begin\n"
            "\"/Users/ann/Projects\" -alldirs -mapall=501:20 192.168.5.2\n"
            "\"/Users/ann/Data\" -alldirs -mapall=501:20 -network 10.0.0.0 -mask 255.255.255.0\n"
            "\"/Users/ann/Mask\" -alldirs -mapall=501:20 -network 192.168.5.0 -mask 255.255.0.0\n"
            "\"/Users/ann/Both\" -alldirs -mapall=501:20 -network 192.168.5.0 -mask 255.255.255.0\n"
            "\"/Users/ann/Projects\" -alldirs -mapall=501:20 192.168.5.2\n"
            "# Quillmere managed exports end\n");
  EXPECT_EQ(RenderDarwinNFSManagedBlock({}, 501, 20),
            "# Quillmere managed exports begin\n# Quillmere managed exports end\n");
}

TEST(ReplaceManagedBlock, AllCasesOfTheAlgorithm) {
  const std::string B = "# B\n", E = "# E";  // markers; E is searched as a plain substring
  const std::string block = "# B\nnew\n# E\n";
  struct Case {
    std::string name, content, block, want;
  };
  const std::vector<Case> cases = {
      {"empty content returns the block unchanged", "", block, block},
      {"only line feeds count as empty", "\n\n\n", "# B\nnew\n# E\n\n\n", "# B\nnew\n# E\n\n\n"},
      {"no markers: appended after one blank line", "a\n\n\n", block, "a\n\n" + block},
      {"no markers, block returned as given", "a", "blk", "a\n\nblk"},
      {"block between lines", "x\ny\n\n\n# B\nold\n# E\n\n\nz\n", block, "x\ny\n\n# B\nnew\n# E\n\nz\n"},
      {"block at the start", "# B\nold\n# E\nz", block, "# B\nnew\n# E\n\nz\n"},
      {"block at the end, many trailing line feeds", "x\n# B\nold\n# E\n\n\n\n", block, "x\n\n# B\nnew\n# E\n"},
      {"block alone", "# B\nold\n# E\n", block, block},
      {"new block's trailing line feeds collapse", "x\n# B\n# E\n", "# B\n# E\n\n\n", "x\n\n# B\n# E\n"},
      {"empty new block removes the old one", "x\n# B\nold\n# E\ny\n", "", "x\n\n\n\ny\n"},
      {"lone begin marker: nothing removed", "x\n# B\nold\n", block, "x\n# B\nold\n\n" + block},
      {"end marker before begin marker: nothing removed", "# E\nx\n# B\nold\n", block, "# E\nx\n# B\nold\n\n" + block},
      {"lone end marker", "x\n# E\n", block, "x\n# E\n\n" + block},
      {"only the first block is replaced", "# B\n1\n# E\n# B\n2\n# E\n", block, "# B\nnew\n# E\n\n# B\n2\n# E\n"},
      {"markers inside longer lines count", "x # B\nold\n# E tail\ny", block, "x \n\n# B\nnew\n# E\n\n tail\ny\n"},
      {"carriage returns and blanks survive", "x\r\n \n# B\nold\n# E\r\n y \n", block,
       "x\r\n \n\n# B\nnew\n# E\n\n\r\n y \n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReplaceManagedBlock(c.content, B, E, c.block), c.want) << c.name;
  }
}

// A begin marker whose end marker was deleted by hand keeps its lines: the first replacement
// appends the block, and later replacements replace only that block, never the user's lines.
TEST(ReplaceManagedBlock, StrayBeginMarkerKeepsUserLinesOnEveryApply) {
  const std::string B = "# B", E = "# E";
  std::string content = "x\n# B\nuser line\n";
  content = ReplaceManagedBlock(content, B, E, "# B\none\n# E\n");
  EXPECT_EQ(content, "x\n# B\nuser line\n\n# B\none\n# E\n");
  content = ReplaceManagedBlock(content, B, E, "# B\ntwo\n# E\n");
  EXPECT_EQ(content, "x\n# B\nuser line\n\n# B\ntwo\n# E\n");
  content = ReplaceManagedBlock(content, B, E, "# B\n# E\n");
  EXPECT_EQ(content, "x\n# B\nuser line\n\n# B\n# E\n");
}

TEST(ReplaceManagedBlock, RealMarkersRoundTrip) {
  const std::vector<DarwinNFSExportSpec> one = {{"/Users/ann/P", "192.168.5.2", "", ""}};
  const std::string exports = "/usr/share -ro\n";
  std::string first = ReplaceManagedBlock(exports, DarwinNFSExportsBeginMarker, DarwinNFSExportsEndMarker,
                                          RenderDarwinNFSManagedBlock(one, 501, 20));
  EXPECT_EQ(first,
            "/usr/share -ro\n\n# Quillmere managed exports begin\n"
            "\"/Users/ann/P\" -alldirs -mapall=501:20 192.168.5.2\n# Quillmere managed exports end\n");
  // Applying the same block again changes nothing; a release leaves the empty block.
  EXPECT_EQ(ReplaceManagedBlock(first, DarwinNFSExportsBeginMarker, DarwinNFSExportsEndMarker,
                                RenderDarwinNFSManagedBlock(one, 501, 20)),
            first);
  EXPECT_EQ(ReplaceManagedBlock(first, DarwinNFSExportsBeginMarker, DarwinNFSExportsEndMarker,
                                RenderDarwinNFSManagedBlock({}, 501, 20)),
            "/usr/share -ro\n\n# Quillmere managed exports begin\n# Quillmere managed exports end\n");
}

std::string adminScript(const std::string& e, const std::string& c, const std::string& reload) {
  return "set -e\n"
         "/usr/bin/touch /etc/exports /etc/nfs.conf\n"
         "/bin/chmod 0644 /etc/exports /etc/nfs.conf\n"
         "/sbin/nfsd -F " +
         e +
         " checkexports\n"
         "/usr/bin/install -m 0644 " +
         e +
         " /etc/exports\n"
         "/usr/bin/install -m 0644 " +
         c +
         " /etc/nfs.conf\n"
         "/sbin/nfsd enable\n"
         "if /sbin/nfsd status 2>/dev/null | /usr/bin/grep -q 'is running'; then\n"
         "  " +
         reload +
         "\n"
         "else\n"
         "  /sbin/nfsd start\n"
         "fi\n"
         "if ! /usr/bin/cmp -s " +
         e +
         " /etc/exports; then\n"
         "  echo 'NFS exports did not land on /etc/exports' >&2\n"
         "  exit 1\n"
         "fi\n"
         "if ! /usr/bin/cmp -s " +
         c +
         " /etc/nfs.conf; then\n"
         "  echo 'NFS conf did not land on /etc/nfs.conf' >&2\n"
         "  exit 1\n"
         "fi";
}

TEST(RenderDarwinNFSAdminScript, BothRestartVariantsByteForByte) {
  const std::string e = "/tmp/quillmere-exports-1", c = "/tmp/quillmere-nfs-conf-2";
  EXPECT_EQ(RenderDarwinNFSAdminScript(e, c, false), adminScript("'" + e + "'", "'" + c + "'", "/sbin/nfsd update"));
  EXPECT_EQ(
      RenderDarwinNFSAdminScript(e, c, true),
      adminScript("'" + e + "'", "'" + c + "'",
                  "/sbin/nfsd update\n"
                  "/sbin/nfsd restart\n"
                  "/bin/sleep 1\n"
                  "if ! /sbin/nfsd status 2>/dev/null | /usr/bin/grep -q 'is running'; then /sbin/nfsd start; fi"));
  EXPECT_EQ(RenderDarwinNFSAdminScript("/tmp/it's", c, false),
            adminScript("'/tmp/it'\"'\"'s'", "'" + c + "'", "/sbin/nfsd update"));
}

// Values that must reach a command as one unchanged argument.
const std::vector<std::string>& hostileValues() {
  static const std::vector<std::string> v = {
      "/tmp/it's",
      "/tmp/''",
      "/tmp/\"a\"",
      "/tmp/$(touch pwned-subst)",
      "/tmp/`touch pwned-backtick`",
      "/tmp/a\n touch pwned-newline\n",
      "/tmp/a'; touch pwned-quote; '",
      "/tmp/${HOME}$HOME\\",
      "/tmp/\xff\xfe\xc3(",
      "/tmp/*?[a]~ #x",
      "",
  };
  return v;
}

TEST(QuoteShell, HostileValuesReachTheCommandUnchanged) {
  auto dir = TempDir::create("/tmp", "qm-hostnfs-quote-");
  ASSERT_TRUE(dir) << dir.error().message();
  for (const auto& v : hostileValues()) {
    const std::string q = quoteShell(v);
    // The word is one argument whatever surrounds it: count and echo the arguments.
    auto r = runCommand(background(), {"/bin/sh", "-c", "set -- " + q + "; printf '%s|%s' \"$#\" \"$1\""},
                        {.cwd = dir->path()});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->exitCode, 0) << r->err;
    EXPECT_EQ(r->out, "1|" + v);
  }
  auto left = runCommand(background(), {"/bin/ls", "-A", dir->path()});
  ASSERT_TRUE(left);
  EXPECT_EQ(left->out, "") << "a quoted value ran a command";
}

}  // namespace
}  // namespace quillmere::hostnfs
