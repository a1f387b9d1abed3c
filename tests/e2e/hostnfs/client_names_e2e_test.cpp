// The host-names script run for real by /bin/sh inside the simulated macOS host, against the
// sandbox's own /etc/hosts, with the BSD stat, ls and xattr and the BSD awk of that host.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "hostnfs/client_names.hpp"
#include "hostnfs/render.hpp"
#include "support/sim_sandbox.hpp"

namespace quillmere::hostnfs {
namespace {

using namespace std::string_literals;
using quillmere::testsupport::SimResult;
using quillmere::testsupport::SimSandbox;

const std::string kBegin = "# Quillmere managed NFS client names begin\n";
const std::string kEnd = "# Quillmere managed NFS client names end\n";
const std::string kUserLines =
    "##\n# Host Database\n##\n127.0.0.1\tlocalhost\n255.255.255.255\tbroadcasthost\n::1             localhost\n";
const std::string kNextScript = "echo next-script-ran\n";

std::string nameLine(const std::string& ip) {
  std::string n = ip;
  for (auto& c : n)
    if (c == '.') c = '-';
  return ip + "\tquillmere-nfs-" + n + ".invalid\n";
}

std::vector<DarwinNFSExportSpec> clients(const std::vector<std::string>& ips) {
  std::vector<DarwinNFSExportSpec> out;
  for (const auto& ip : ips) out.push_back({"/Users/quill/Projects", ip, "", ""});
  return out;
}

std::string failure(const std::string& tag) {
  return "[QM-NFS-HOSTS-" + tag + "] 本机名称配置无法安全更新，请检查 /etc/hosts 后重试。\n";
}

class ClientNamesScript : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = SimSandbox::UnavailableReason();
    if (!why.empty()) GTEST_SKIP() << why;
    std::string err;
    ASSERT_TRUE(sim_.Start({}, &err)) << err;
  }

  SimResult sh(const std::string& script, const std::string& input = "") { return sim_.Sh(script, {.input = input}); }
  void setHosts(const std::string& content, const std::string& mode = "0644") {
    auto r = sh("cat > /etc/hosts && chmod " + mode + " /etc/hosts", content);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  std::string hosts() { return sim_.Run({"/bin/cat", "/etc/hosts"}).out; }
  // What a refusal must leave unchanged: the kind of file, its content and its status.
  std::string snapshot() {
    return sh("if [ -L /etc/hosts ]; then echo link; readlink /etc/hosts; fi; cat /etc/hosts 2>&1; "
              "/usr/bin/stat -f '%u:%g:%l:%Lp:%f:%d:%i:%z:%m' /etc/hosts; /usr/bin/xattr /etc/hosts")
        .out;
  }
  std::string statField(const std::string& fmt) { return sim_.Run({"/usr/bin/stat", "-f", fmt, "/etc/hosts"}).out; }
  // Staged files left in /etc.
  std::string staged() {
    return sh("cd /etc && for f in .quillmere-nfs-hosts.*; do if [ -e \"$f\" ]; then echo \"$f\"; fi; done").out;
  }
  // The script as the apply operation runs it: followed directly by the next script.
  SimResult publish(const std::vector<DarwinNFSExportSpec>& specs) {
    return sh(RenderDarwinNFSClientNameScript(specs) + kNextScript);
  }

  void expectPublished(const SimResult& r, const std::string& want) {
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "next-script-ran\n");
    EXPECT_EQ(hosts(), want);
    EXPECT_EQ(statField("%u:%g:%l"), "0:0:1\n");
    EXPECT_EQ(staged(), "");
  }

  SimSandbox sim_;
};

TEST_F(ClientNamesScript, PublishReplacesOldBlockAndKeepsUserLines) {
  setHosts(kUserLines + kBegin + nameLine("192.168.5.3") + kEnd + "10.1.1.1 nas # mine\n\n", "0640");
  auto r = publish({{"/Users/quill/A", "192.168.5.2", "", ""},
                    {"/Users/quill/B", "192.168.5.2", "", ""},
                    {"/Users/quill/C", "10.0.0.7", "", ""},
                    {"/Users/quill/D", "8.8.8.8", "", ""},
                    {"/Users/quill/E", "", "192.168.5.0", ""}});
  expectPublished(
      r, kUserLines + "10.1.1.1 nas # mine\n\n" + kBegin + nameLine("10.0.0.7") + nameLine("192.168.5.2") + kEnd);
  EXPECT_EQ(statField("%Lp"), "640\n");  // the mode is kept

  // Diagnostics describe the file that was checked.
  EXPECT_TRUE(std::regex_search(
      r.err, std::regex("(^|\n)nfs-hosts-check uid=0 gid=0 links=1 mode=640 flags=0 device=[0-9]+ inode=[0-9]+\n")))
      << r.err;
  EXPECT_NE(r.err.find("nfs-hosts-check acl_lines=1 attribute_names=\n"), std::string::npos) << r.err;
}

TEST_F(ClientNamesScript, LastLineWithoutLineFeedStaysIntact) {
  setHosts("127.0.0.1 localhost\n10.1.1.1 nas", "0600");
  auto r = publish(clients({"192.168.5.2"}));
  expectPublished(r, "127.0.0.1 localhost\n10.1.1.1 nas\n" + kBegin + nameLine("192.168.5.2") + kEnd);
  EXPECT_EQ(statField("%Lp"), "600\n");
}

TEST_F(ClientNamesScript, NothingWrittenWhenNothingChanges) {
  setHosts(kUserLines);
  ASSERT_EQ(publish(clients({"192.168.5.2"})).status, 0);
  const std::string published = snapshot();
  auto again = publish(clients({"192.168.5.2"}));
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "next-script-ran\n");
  EXPECT_NE(again.err.find("nfs-hosts-check uid=0"), std::string::npos);  // checked, then left alone
  EXPECT_EQ(snapshot(), published);                                       // same inode, same time
  EXPECT_EQ(staged(), "");

  // A user line that already names the address leaves nothing to write either.
  setHosts(kUserLines + "192.168.5.2 my-vm\n");
  const std::string before = snapshot();
  EXPECT_EQ(publish(clients({"192.168.5.2"})).status, 0);
  EXPECT_EQ(snapshot(), before);
}

TEST_F(ClientNamesScript, NoPrivateClientAndNoMarkerLeavesFileUntouchedUnchecked) {
  // Nothing to publish and no block: the script ends before any check, even on a file it
  // would refuse.
  setHosts(kUserLines + "last", "0666");
  const std::string before = snapshot();
  auto r = publish(clients({"127.0.0.1", "8.8.8.8", "fd00::1"}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "next-script-ran\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(snapshot(), before);
}

TEST_F(ClientNamesScript, BlockRemovedWhenNoPrivateClientRemains) {
  setHosts(kUserLines + kBegin + nameLine("192.168.5.2") + kEnd + "10.1.1.1 nas");
  auto r = publish(clients({"8.8.8.8"}));
  expectPublished(r, kUserLines + "10.1.1.1 nas");
  // A release (no specs at all) on a file without the block changes nothing more.
  const std::string before = snapshot();
  EXPECT_EQ(publish({}).status, 0);
  EXPECT_EQ(snapshot(), before);
}

TEST_F(ClientNamesScript, ProvenanceAttributeIsAllowed) {
  setHosts(kUserLines);
  ASSERT_EQ(sh("setfattr -n user.com.apple.provenance -v x /etc/hosts").status, 0);
  auto r = publish(clients({"10.0.0.7"}));
  expectPublished(r, kUserLines + kBegin + nameLine("10.0.0.7") + kEnd);
  EXPECT_NE(r.err.find("nfs-hosts-check acl_lines=1 attribute_names=com.apple.provenance\n"), std::string::npos)
      << r.err;
}

// Client texts that try to break out of their quoting publish nothing of their own and run
// nothing: only the real private address gets a name.
TEST_F(ClientNamesScript, HostileClientTextsChangeNothing) {
  setHosts(kUserLines);
  auto r =
      publish(clients({"192.168.5.2'; touch /tmp/pwned-quote; '", "$(touch /tmp/pwned-subst)",
                       "`touch /tmp/pwned-tick`", "192.168.5.2\nQUILLMERE_NFS_CLIENT_NAMES_SCRIPT\ntouch /tmp/pwned-nl",
                       "\"192.168.5.9\"", "192.168.5.2\xff", "192.168.5.2"}));
  expectPublished(r, kUserLines + kBegin + nameLine("192.168.5.2") + kEnd);
  EXPECT_EQ(sh("ls /tmp | grep pwned; true").out, "");
}

struct Refusal {
  std::string name;
  std::string tag;
  std::string setup;  // shell commands run in the sandbox before the script
  // For CHANGED: what another writer leaves in the file during the merge (the script must not
  // write over it); otherwise the file must be left exactly as it was.
  std::string writerContent = {};
};

void PrintTo(const Refusal& r, std::ostream* os) {
  *os << r.name;
}

const std::string kRefusalHosts = kUserLines + kBegin + nameLine("192.168.5.3") + kEnd + "10.1.1.1 nas\n";

class ClientNamesRefusal : public ClientNamesScript, public ::testing::WithParamInterface<Refusal> {};

// Replaces the sandbox's awk with one that lets another writer change /etc/hosts while the merge
// runs (only the merge program's run, recognised by the generated names in its text).
std::string writerDuringMerge(const std::string& change) {
  return "rm -f /usr/bin/awk && cat > /usr/bin/awk <<'EOF'\n"
         "#!/bin/sh\n"
         "/usr/bin/original-awk \"$@\"\n"
         "status=$?\n"
         "case \"$*\" in *quillmere-nfs-*) " +
         change +
         " ;; esac\n"
         "exit $status\n"
         "EOF\n"
         "chmod 755 /usr/bin/awk\n";
}

TEST_P(ClientNamesRefusal, LeavesHostsByteIdentical) {
  const auto& c = GetParam();
  setHosts(kRefusalHosts);
  auto prep = sh(c.setup);
  ASSERT_EQ(prep.status, 0) << prep.err;
  const std::string before = snapshot();

  auto r = publish(clients({"192.168.5.2", "10.0.0.7"}));
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out, "") << "the script after it must not run";
  ASSERT_GE(r.err.size(), failure(c.tag).size()) << r.err;
  EXPECT_EQ(r.err.substr(r.err.size() - failure(c.tag).size()), failure(c.tag)) << r.err;
  if (c.writerContent.empty()) {
    EXPECT_EQ(snapshot(), before);
  } else {
    EXPECT_EQ(hosts(), c.writerContent);
  }
  EXPECT_EQ(staged(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Tags, ClientNamesRefusal,
    ::testing::Values(
        Refusal{"symlink", "TYPE", "mv /etc/hosts /etc/hosts.real && ln -s hosts.real /etc/hosts"},
        Refusal{"directory", "TYPE", "rm /etc/hosts && mkdir /etc/hosts"},
        Refusal{"owner", "OWNER", "chown 501:20 /etc/hosts"}, Refusal{"group", "OWNER", "chown 0:20 /etc/hosts"},
        Refusal{"hard_link", "LINKS", "ln /etc/hosts /etc/hosts.second"},
        Refusal{"immutable", "FLAGS", "chattr +i /etc/hosts"},
        Refusal{"group_writable", "MODE", "chmod 0664 /etc/hosts"},
        Refusal{"others_writable", "MODE", "chmod 0602 /etc/hosts"},
        Refusal{"group_rwx", "MODE", "chmod 0674 /etc/hosts"},
        Refusal{"world_writable", "MODE", "chmod 0666 /etc/hosts"},
        Refusal{"acl", "ACL", "setfacl -m u:501:r /etc/hosts"},
        Refusal{"other_attribute", "XATTR", "setfattr -n user.com.example.tag -v 1 /etc/hosts"},
        Refusal{"provenance_and_other", "XATTR",
                "setfattr -n user.com.apple.provenance -v 1 /etc/hosts && "
                "setfattr -n user.com.apple.quarantine -v 1 /etc/hosts"},
        Refusal{"too_large", "SIZE", "truncate -s 16777217 /etc/hosts"},
        Refusal{"generated_name_on_other_address", "CONFLICT",
                "echo '10.9.9.9 Quillmere-NFS-192-168-5-2.INVALID' >> /etc/hosts"},
        Refusal{"malformed_block_line", "CONFLICT",
                "printf '%s\\n%s\\n%s\\n' '# Quillmere managed NFS client names begin' '8.8.8.8 x y' "
                "'# Quillmere managed NFS client names end' > /etc/hosts"},
        Refusal{"second_block", "CONFLICT",
                "printf '%s\\n%s\\n' '# Quillmere managed NFS client names begin' "
                "'# Quillmere managed NFS client names end' >> /etc/hosts"},
        Refusal{"unclosed_block", "CONFLICT", "echo '# Quillmere managed NFS client names begin' >> /etc/hosts"},
        Refusal{"nul_byte", "CONFLICT", "printf '10.1.1.2 a\\000b\\n' >> /etc/hosts"},
        Refusal{"changed_in_place", "CHANGED", writerDuringMerge("echo '10.9.9.9 meanwhile' >> /etc/hosts"),
                kRefusalHosts + "10.9.9.9 meanwhile\n"},
        Refusal{"replaced_by_rename", "CHANGED",
                writerDuringMerge("cp -p /etc/hosts /etc/hosts.new && mv /etc/hosts.new /etc/hosts"), kRefusalHosts},
        Refusal{"mode_changed", "CHANGED", writerDuringMerge("chmod 0600 /etc/hosts"), kRefusalHosts}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace quillmere::hostnfs
