// The host-names merge program run by each awk that it must work under: the BSD awk of macOS
// (original-awk here), mawk and gawk, the way the script runs it (C locale, -v wanted and
// final_nl, the hosts file as operand).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/fs.hpp"
#include "base/subprocess.hpp"
#include "hostnfs/client_names.hpp"

namespace quillmere::hostnfs {
namespace {

using namespace std::string_literals;

const std::string kBegin = "# Quillmere managed NFS client names begin\n";
const std::string kEnd = "# Quillmere managed NFS client names end\n";
std::string line(const std::string& ip) {
  std::string name = ip;
  for (auto& c : name)
    if (c == '.') c = '-';
  return ip + "\tquillmere-nfs-" + name + ".invalid\n";
}

struct MergeCase {
  std::string name;
  std::string wanted;
  std::string input;
  std::optional<std::string> want;  // nullopt: the program must refuse (exit 1)
};

class MergeProgram : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (::access(GetParam().c_str(), X_OK) != 0) GTEST_SKIP() << GetParam() << " is not installed";
    auto d = TempDir::create("/tmp", "qm-hostnfs-merge-");
    ASSERT_TRUE(d) << d.error().message();
    dir_ = std::move(*d);
  }

  // Runs the program over `input`; returns (exit code, standard output).
  std::pair<int, std::string> run(const std::string& wanted, const std::string& input) {
    const std::string hosts = dir_.path() + "/hosts";
    auto fd = openFile(hosts, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_TRUE(fd);
    if (!fd) return {-1, ""};
    EXPECT_TRUE(writeAll(fd->get(), input));
    fd->reset();
    const std::string finalNl = (!input.empty() && input.back() == '\n') ? "1" : "0";
    auto r = runCommand(background(),
                        {GetParam(), "-v", "wanted=" + wanted, "-v", "final_nl=" + finalNl,
                         std::string(darwinNFSClientNameMergeProgram()), hosts},
                        {.env = std::vector<std::string>{"LC_ALL=C", "PATH=/usr/bin:/bin"}});
    EXPECT_TRUE(r) << r.error().message();
    if (!r) return {-1, ""};
    EXPECT_EQ(r->err, "") << GetParam();
    return {r->exitCode, r->out};
  }

  TempDir dir_;
};

TEST_P(MergeProgram, Cases) {
  const std::string block2 = kBegin + line("10.0.0.7") + line("192.168.5.2") + kEnd;
  const std::string longLine = std::string(1 << 20, 'x') + " tail";
  const std::vector<MergeCase> cases = {
      // Publishing.
      {"empty file", "10.0.0.7 192.168.5.2", "", block2},
      {"block appended after the user's lines", "10.0.0.7 192.168.5.2", "127.0.0.1\tlocalhost\n\n::1 localhost\n",
       "127.0.0.1\tlocalhost\n\n::1 localhost\n" + block2},
      {"last line without a line feed kept intact", "10.0.0.7 192.168.5.2", "127.0.0.1 localhost\n1.2.3.4 last",
       "127.0.0.1 localhost\n1.2.3.4 last\n" + block2},
      {"nothing wanted keeps a missing final line feed", "", "a\nb", "a\nb"},
      {"old block replaced at the end, other lines keep their order", "10.0.0.7 192.168.5.2",
       "a\n" + kBegin + line("192.168.5.3") + kEnd + "b\nc\n", "a\nb\nc\n" + block2},
      {"old block removed when nothing is wanted", "", "a\n" + kBegin + line("192.168.5.3") + kEnd + "b", "a\nb"},
      {"block as the last line without a line feed", "",
       "a\n" + kBegin + line("192.168.5.3") + kEnd.substr(0, kEnd.size() - 1), "a\n"},
      {"unchanged file reproduces itself", "10.0.0.7 192.168.5.2", "a\n" + block2, "a\n" + block2},
      {"empty block accepted", "192.168.5.2", "a\n" + kBegin + kEnd, "a\n" + kBegin + line("192.168.5.2") + kEnd},
      {"block lines with blanks instead of a tab", "192.168.5.2",
       kBegin + "  192.168.5.2   quillmere-nfs-192-168-5-2.invalid \n" + kEnd, kBegin + line("192.168.5.2") + kEnd},
      {"user bytes survive: CR, invalid UTF-8, blanks, percent signs, empty lines", "192.168.5.2",
       "a\r\n\xff\xfe bad\n  \n%s %d\\n\n\n"s,
       "a\r\n\xff\xfe bad\n  \n%s %d\\n\n\n"s + kBegin + line("192.168.5.2") + kEnd},
      {"marker with a trailing blank is a user line", "", "# Quillmere managed NFS client names begin \nx\n",
       "# Quillmere managed NFS client names begin \nx\n"},
      {"a line of one megabyte", "192.168.5.2", longLine + "\n", longLine + "\n" + kBegin + line("192.168.5.2") + kEnd},
      // Covered addresses.
      {"a user line names a wanted address", "10.0.0.7 192.168.5.2", "192.168.5.2\tmy-vm\n",
       "192.168.5.2\tmy-vm\n" + kBegin + line("10.0.0.7") + kEnd},
      {"every wanted address covered: no block, old block dropped", "192.168.5.2",
       "192.168.5.2 my-vm # mine\n" + kBegin + line("192.168.5.2") + kEnd, "192.168.5.2 my-vm # mine\n"},
      {"user line with the generated name for the same address covers it", "192.168.5.2",
       "192.168.5.2 QUILLMERE-NFS-192-168-5-2.INVALID\n", "192.168.5.2 QUILLMERE-NFS-192-168-5-2.INVALID\n"},
      {"an address alone covers nothing", "192.168.5.2", "192.168.5.2\n",
       "192.168.5.2\n" + kBegin + line("192.168.5.2") + kEnd},
      {"a commented-out line covers nothing", "192.168.5.2", "# 192.168.5.2 my-vm\n",
       "# 192.168.5.2 my-vm\n" + kBegin + line("192.168.5.2") + kEnd},
      {"a generated name in a comment is no conflict", "192.168.5.2",
       "10.0.0.9 other # quillmere-nfs-192-168-5-2.invalid\n",
       "10.0.0.9 other # quillmere-nfs-192-168-5-2.invalid\n" + kBegin + line("192.168.5.2") + kEnd},
      {"the generated name of an address that is not wanted is no conflict", "192.168.5.2",
       "10.0.0.9 quillmere-nfs-192-168-5-3.invalid\n",
       "10.0.0.9 quillmere-nfs-192-168-5-3.invalid\n" + kBegin + line("192.168.5.2") + kEnd},
      // Conflicts.
      {"generated name given to another address", "192.168.5.2", "10.0.0.9 quillmere-nfs-192-168-5-2.invalid\n",
       std::nullopt},
      {"conflict in upper case", "192.168.5.2", "10.0.0.9 QUILLMERE-NFS-192-168-5-2.INVALID\n", std::nullopt},
      {"conflict in mixed case as an alias", "192.168.5.2", "10.0.0.9\tvm Quillmere-Nfs-192-168-5-2.Invalid\n",
       std::nullopt},
      {"conflict after a covered line", "192.168.5.2", "192.168.5.2 vm\n::1 quillmere-nfs-192-168-5-2.invalid\n",
       std::nullopt},
      // Malformed blocks.
      {"block line with three fields", "192.168.5.2",
       kBegin + "192.168.5.2\tquillmere-nfs-192-168-5-2.invalid extra\n" + kEnd, std::nullopt},
      {"block line with a public address", "", kBegin + line("8.8.8.8") + kEnd, std::nullopt},
      {"block line with a wrong name", "", kBegin + "192.168.5.2\tquillmere-nfs-192-168-5-3.invalid\n" + kEnd,
       std::nullopt},
      {"block line with a leading zero", "", kBegin + line("192.168.05.2") + kEnd, std::nullopt},
      {"block line with an upper-case name", "", kBegin + "192.168.5.2\tQUILLMERE-NFS-192-168-5-2.INVALID\n" + kEnd,
       std::nullopt},
      {"empty line inside the block", "", kBegin + "\n" + kEnd, std::nullopt},
      {"second begin marker after a closed block", "", kBegin + kEnd + "x\n" + kBegin + kEnd, std::nullopt},
      {"begin marker inside the block", "", kBegin + kBegin + kEnd, std::nullopt},
      {"end marker outside a block", "", "a\n" + kEnd, std::nullopt},
      {"block never closed", "", "a\n" + kBegin + line("192.168.5.2"), std::nullopt},
      // Wanted list checked too.
      {"a wanted public address", "192.168.5.2 8.8.8.8", "a\n", std::nullopt},
      {"a wanted address with a leading zero", "192.168.005.2", "a\n", std::nullopt},
  };
  for (const auto& c : cases) {
    auto [code, out] = run(c.wanted, c.input);
    if (c.want) {
      EXPECT_EQ(code, 0) << GetParam() << ": " << c.name;
      EXPECT_EQ(out, *c.want) << GetParam() << ": " << c.name;
    } else {
      EXPECT_EQ(code, 1) << GetParam() << ": " << c.name;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Awks, MergeProgram,
                         ::testing::Values("/usr/bin/original-awk", "/usr/bin/mawk", "/usr/bin/gawk"),
                         [](const auto& info) {
                           std::string n = info.param.substr(info.param.rfind('/') + 1);
                           for (auto& c : n)
                             if (c == '-') c = '_';
                           return n;
                         });

}  // namespace
}  // namespace quillmere::hostnfs
