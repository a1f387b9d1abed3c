#include "hostnfs/client_names.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/subprocess.hpp"

namespace quillmere::hostnfs {
namespace {

std::vector<DarwinNFSExportSpec> clients(const std::vector<std::string>& ips) {
  std::vector<DarwinNFSExportSpec> out;
  for (const auto& ip : ips) out.push_back({"/Users/ann/P", ip, "", ""});
  return out;
}

TEST(DarwinNFSClientNameAddresses, SelectsDistinctPrivateIPv4InByteOrder) {
  struct Case {
    std::string name;
    std::vector<std::string> ips;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"duplicates removed, sorted", {"192.168.5.2", "192.168.5.2", "10.0.0.7"}, {"10.0.0.7", "192.168.5.2"}},
      {"byte order, not numeric order",
       {"192.168.5.2", "192.168.5.10", "10.0.0.2"},
       {"10.0.0.2", "192.168.5.10", "192.168.5.2"}},
      {"range edges",
       {"10.0.0.0", "10.255.255.255", "172.16.0.1", "172.31.255.255", "172.15.0.1", "172.32.0.1", "192.168.0.0",
        "192.169.0.1", "192.167.0.1", "11.0.0.1", "9.255.255.255"},
       {"10.0.0.0", "10.255.255.255", "172.16.0.1", "172.31.255.255", "192.168.0.0"}},
      {"loopback, public and IPv6 give nothing",
       {"127.0.0.1", "8.8.8.8", "::1", "fd00::1", "::ffff:192.168.5.2", "::ffff:c0a8:502", "0.0.0.0"},
       {}},
      {"parsed exactly: no trimming, no leading zeros, no short forms",
       {" 192.168.5.2", "192.168.5.2 ", "192.168.5.2\n", "192.168.05.2", "010.0.0.1", "192.168.5", "192.168.5.2.1",
        "192.168.5.256", "192.168.5.-1", "192.168.5.+1", "192.168..2", "1921.68.5.2", "0x0a.0.0.1", "",
        "192.168.5.2/24", "192.168.5.2%en0"},
       {}},
      {"hostile texts give nothing",
       {"192.168.5.2'; touch /tmp/x; '", "$(id)", "`id`", "192.168.5.2\nQUILLMERE_NFS_CLIENT_NAMES_SCRIPT", "\xff\xfe",
        "１９２.168.5.2", "192.168.5.2 # Quillmere managed NFS client names end",
        "# Quillmere managed NFS client names begin"},
       {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(darwinNFSClientNameAddresses(clients(c.ips)), c.want) << c.name;
  }
  // Network-form specs name no client.
  EXPECT_TRUE(darwinNFSClientNameAddresses(std::vector<DarwinNFSExportSpec>{{"/a", "", "192.168.5.0", ""}}).empty());
}

// The script part of the text: everything but the quoted merge program, which has its own tests.
std::string withoutMergeProgram(std::string script) {
  const std::string merge = quoteShell(darwinNFSClientNameMergeProgram());
  size_t at = script.find(merge);
  EXPECT_NE(at, std::string::npos);
  if (at != std::string::npos) script.replace(at, merge.size(), "<MERGE>");
  return script;
}

TEST(RenderDarwinNFSClientNameScript, PlaceholdersFilledOnceWithQuotedWords) {
  const std::string script = RenderDarwinNFSClientNameScript(clients({"192.168.5.2", "10.0.0.7", "8.8.8.8"}));
  // Framing: a child shell over a quoted here-document that ends the text.
  EXPECT_EQ(script.substr(0, script.find('\n') + 1), "/bin/sh -eu <<'QUILLMERE_NFS_CLIENT_NAMES_SCRIPT' || exit $?\n");
  const std::string tail = "\nQUILLMERE_NFS_CLIENT_NAMES_SCRIPT\n";
  ASSERT_GE(script.size(), tail.size());
  EXPECT_EQ(script.substr(script.size() - tail.size()), tail);
  // The delimiter appears only on the first and the last line.
  size_t first = script.find("QUILLMERE_NFS_CLIENT_NAMES_SCRIPT");
  size_t second = script.find("QUILLMERE_NFS_CLIENT_NAMES_SCRIPT", first + 1);
  EXPECT_EQ(second, script.size() - tail.size() + 1);
  EXPECT_EQ(script.find("QUILLMERE_NFS_CLIENT_NAMES_SCRIPT", second + 1), std::string::npos);

  const std::string body = withoutMergeProgram(script);
  EXPECT_NE(body.find("\nwanted='10.0.0.7 192.168.5.2'\n"), std::string::npos);
  EXPECT_NE(body.find("-v final_nl=\"$final_nl\" <MERGE> \"$hosts\" >\"$staged\" || fail_names CONFLICT\n"),
            std::string::npos);
  EXPECT_EQ(body.find("{{"), std::string::npos);
  // The text is identical for the same specs.
  EXPECT_EQ(RenderDarwinNFSClientNameScript(clients({"10.0.0.7", "192.168.5.2"})), script);

  const std::string none = withoutMergeProgram(RenderDarwinNFSClientNameScript(clients({"8.8.8.8"})));
  EXPECT_NE(none.find("\nwanted=''\n"), std::string::npos);
  EXPECT_EQ(RenderDarwinNFSClientNameScript({}), RenderDarwinNFSClientNameScript(clients({"127.0.0.1"})));
}

// The rendered script must parse under /bin/sh, and the values put into it must be the words the
// inner shell sees: run everything up to the first file access with the host file checks
// replaced by a print of the two variables.
TEST(RenderDarwinNFSClientNameScript, InnerShellSeesTheQuotedValues) {
  const std::string script = RenderDarwinNFSClientNameScript(clients({"192.168.5.2", "10.0.0.7"}));
  auto syntax = runCommand(background(), {"/bin/sh", "-n", "-c", script});
  ASSERT_TRUE(syntax);
  EXPECT_EQ(syntax->exitCode, 0) << syntax->err;

  // Take the here-document's body and evaluate only its "wanted=" line and the merge word.
  size_t bodyStart = script.find('\n') + 1;
  std::string body =
      script.substr(bodyStart, script.size() - bodyStart - std::string("QUILLMERE_NFS_CLIENT_NAMES_SCRIPT\n").size());
  size_t w = body.find("\nwanted=");
  ASSERT_NE(w, std::string::npos);
  std::string wantedLine = body.substr(w + 1, body.find('\n', w + 1) - w - 1);
  const std::string mergeWord = quoteShell(darwinNFSClientNameMergeProgram());
  auto r = runCommand(
      background(), {"/bin/sh", "-c",
                     wantedLine + "\nmerge=" + mergeWord + "\nprintf '%s' \"$wanted\" && printf '\\001%s' \"$merge\""});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->exitCode, 0) << r->err;
  EXPECT_EQ(r->out, "10.0.0.7 192.168.5.2\001" + std::string(darwinNFSClientNameMergeProgram()));
}

}  // namespace
}  // namespace quillmere::hostnfs
