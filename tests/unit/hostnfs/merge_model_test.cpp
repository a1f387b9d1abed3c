// The host-names merge program against a model of its rules, on generated hosts files: user
// lines with and without names and comments, addresses that are wanted, private, public or
// malformed, generated names in any letter case, old blocks well and badly formed, stray
// markers, a missing final line feed. Each file is merged by the program under each awk and by
// the model; the exit status and the output must agree.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/fs.hpp"
#include "base/subprocess.hpp"
#include "hostnfs/client_names.hpp"

namespace quillmere::hostnfs {
namespace {

const std::string kBegin(DarwinNFSClientNamesBeginMarker);
const std::string kEnd(DarwinNFSClientNamesEndMarker);

std::string nameFor(const std::string& ip) {
  std::string s = ip;
  std::replace(s.begin(), s.end(), '.', '-');
  return "quillmere-nfs-" + s + ".invalid";
}

// Fields split at runs of blanks and tabs, blanks and tabs at both ends ignored.
std::vector<std::string> fields(const std::string& s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    size_t start = i;
    while (i < s.size() && s[i] != ' ' && s[i] != '\t') ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

bool privateIP(const std::string& ip) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = ip.find('.', start);
    parts.push_back(ip.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 4) return false;
  int v[4];
  for (int i = 0; i < 4; ++i) {
    const std::string& p = parts[i];
    if (p.empty() || p.size() > 3 || !std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return false;
    if (p.size() > 1 && p[0] == '0') return false;
    v[i] = std::stoi(p);
    if (v[i] > 255) return false;
  }
  return v[0] == 10 || (v[0] == 172 && v[1] >= 16 && v[1] <= 31) || (v[0] == 192 && v[1] == 168);
}

std::string lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// The merge rules: nullopt when the content is refused, otherwise the merged file.
std::optional<std::string> modelMerge(const std::vector<std::string>& wanted, const std::string& input) {
  for (const auto& w : wanted)
    if (!privateIP(w)) return std::nullopt;
  std::map<std::string, std::string> owner;
  for (const auto& w : wanted) owner[nameFor(w)] = w;

  std::vector<std::string> lines;
  for (size_t start = 0; start < input.size();) {
    size_t lf = input.find('\n', start);
    if (lf == std::string::npos) lf = input.size();
    lines.push_back(input.substr(start, lf - start));
    start = lf + 1;
  }
  const bool finalNl = !input.empty() && input.back() == '\n';

  bool inBlock = false, seenBegin = false;
  std::vector<std::pair<std::string, size_t>> kept;
  std::set<std::string> covered;
  for (size_t nr = 1; nr <= lines.size(); ++nr) {
    const std::string& line = lines[nr - 1];
    if (line == kBegin) {
      if (inBlock || seenBegin) return std::nullopt;
      inBlock = seenBegin = true;
      continue;
    }
    if (line == kEnd) {
      if (!inBlock) return std::nullopt;
      inBlock = false;
      continue;
    }
    if (inBlock) {
      auto f = fields(line);
      if (f.size() != 2 || !privateIP(f[0]) || f[1] != nameFor(f[0])) return std::nullopt;
      continue;
    }
    kept.emplace_back(line, nr);
    auto f = fields(line.substr(0, line.find('#')));
    if (f.size() >= 2 && std::find(wanted.begin(), wanted.end(), f[0]) != wanted.end()) covered.insert(f[0]);
    for (size_t i = 1; i < f.size(); ++i) {
      auto o = owner.find(lower(f[i]));
      if (o != owner.end() && f[0] != o->second) return std::nullopt;
    }
  }
  if (inBlock) return std::nullopt;

  std::string out;
  bool endsWithNl = true;
  for (const auto& [line, nr] : kept) {
    out += line;
    endsWithNl = !(nr == lines.size() && !finalNl);
    if (endsWithNl) out += '\n';
  }
  std::vector<std::string> missing;
  for (const auto& w : wanted)
    if (!covered.count(w) && std::find(missing.begin(), missing.end(), w) == missing.end()) missing.push_back(w);
  if (missing.empty()) return out;
  if (!kept.empty() && !endsWithNl) out += '\n';
  out += kBegin + "\n";
  for (const auto& w : missing) out += w + "\t" + nameFor(w) + "\n";
  out += kEnd + "\n";
  return out;
}

// Generated hosts files and wanted lists, reproducible from the case number.
class HostsGenerator {
 public:
  explicit HostsGenerator(uint32_t seed) : rng_(seed) {}

  std::vector<std::string> wanted() {
    std::vector<std::string> out;
    int n = pick(4);
    for (int i = 0; i < n; ++i) {
      // Mostly private addresses; now and then one the program must refuse.
      out.push_back(pick(12) == 0 ? any(kAddresses) : any(kPrivate));
    }
    return out;
  }

  std::string hosts() {
    std::string out;
    int n = pick(9);
    for (int i = 0; i < n; ++i) out += line() + "\n";
    if (pick(3) == 0 && !out.empty()) out.pop_back();  // no final line feed
    return out;
  }

 private:
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  template <class T>
  std::string any(const T& pool) {
    return pool[static_cast<size_t>(pick(static_cast<int>(std::size(pool))))];
  }
  std::string blanks() {
    static const char* kBlanks[] = {"", "", " ", "\t", "  ", " \t "};
    return any(kBlanks);
  }
  std::string randomCase(std::string s) {
    for (auto& c : s)
      if (c >= 'a' && c <= 'z' && pick(3) == 0) c = static_cast<char>(c - 'a' + 'A');
    return s;
  }
  std::string name() {
    switch (pick(4)) {
      case 0:
        return nameFor(any(kPrivate));
      case 1:
        return randomCase(nameFor(any(kAddresses)));
      default:
        return any(kUserNames);
    }
  }
  std::string line() {
    switch (pick(12)) {
      case 0:
        return kBegin;
      case 1:
        return kEnd;
      case 2: {  // a line of an old block, mostly well formed
        std::string ip = any(kPrivate);
        if (pick(4) == 0) return ip + "\t" + name();
        return blanks() + ip + (pick(2) ? "\t" : " ") + nameFor(ip) + blanks();
      }
      case 3:
        return pick(2) ? "" : blanks();
      case 4:
        return any(kOddLines);
      case 5:
        return "# " + name() + " " + any(kAddresses);
      default: {  // a user line: an address, names, perhaps a comment
        std::string s = blanks() + any(kAddresses);
        int names = pick(4);
        for (int i = 0; i < names; ++i) s += (pick(2) ? "\t" : " ") + name();
        if (pick(4) == 0) s += " #" + (pick(2) ? name() : std::string(" note"));
        return s + blanks();
      }
    }
  }

  static constexpr const char* kPrivate[] = {"10.0.0.7",   "192.168.5.2",  "192.168.5.10",
                                             "172.16.0.1", "172.31.255.9", "10.255.255.255"};
  static constexpr const char* kAddresses[] = {
      "10.0.0.7", "192.168.5.2",   "192.168.5.10", "172.16.0.1",   "172.31.255.9",  "172.32.0.1",
      "8.8.8.8",  "127.0.0.1",     "::1",          "192.168.05.2", "10.0.0.256",    "1.2.3",
      "fe80::1",  "192.168.5.2\r", "0.0.0.0",      "10.0.0.07",    "192.168.5.2.1", "10.0.0.7#x"};
  static constexpr const char* kUserNames[] = {"localhost",     "my-vm",     "vm.local",
                                               "broadcasthost", "QUILLMERE", "quillmere-nfs-.invalid"};
  static constexpr const char* kOddLines[] = {"# Quillmere managed NFS client names begin ",
                                              "# Quillmere managed NFS client names end\r",
                                              " # Quillmere managed NFS client names begin",
                                              "\xff\xfe bytes",
                                              "%s %d\\n",
                                              "255.255.255.255 broadcasthost"};

  std::mt19937 rng_;
};

class MergeModel : public ::testing::TestWithParam<std::string> {};

TEST_P(MergeModel, AgreesWithTheProgramOnGeneratedFiles) {
  const std::string awk = GetParam();
  if (::access(awk.c_str(), X_OK) != 0) GTEST_SKIP() << awk << " is not installed";
  auto dir = TempDir::create("/tmp", "qm-hostnfs-model-");
  ASSERT_TRUE(dir) << dir.error().message();
  const std::string hosts = dir->path() + "/hosts";
  int refused = 0, published = 0;
  for (uint32_t seed = 1; seed <= 400; ++seed) {
    HostsGenerator gen(seed);
    const auto wanted = gen.wanted();
    const std::string input = gen.hosts();
    std::string wantedText;
    for (const auto& w : wanted) wantedText += (wantedText.empty() ? "" : " ") + w;

    auto fd = openFile(hosts, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_TRUE(fd);
    ASSERT_TRUE(writeAll(fd->get(), input));
    fd->reset();
    const std::string finalNl = (!input.empty() && input.back() == '\n') ? "1" : "0";
    auto r = runCommand(background(),
                        {awk, "-v", "wanted=" + wantedText, "-v", "final_nl=" + finalNl,
                         std::string(darwinNFSClientNameMergeProgram()), hosts},
                        {.env = std::vector<std::string>{"LC_ALL=C", "PATH=/usr/bin:/bin"}});
    ASSERT_TRUE(r) << r.error().message();

    const auto want = modelMerge(wanted, input);
    SCOPED_TRACE(testing::Message() << "case " << seed << ", wanted \"" << wantedText << "\", hosts file:\n"
                                    << input << "\n(end of file)");
    if (!want) {
      ++refused;
      EXPECT_EQ(r->exitCode, 1);
    } else {
      if (want->find(kBegin) != std::string::npos) ++published;
      EXPECT_EQ(r->exitCode, 0) << r->err;
      EXPECT_EQ(r->out, *want);
    }
    if (HasFailure()) break;  // one reported case is enough to reproduce
  }
  // The generator reaches both outcomes often enough to mean something.
  EXPECT_GT(refused, 40);
  EXPECT_GT(published, 40);
}

INSTANTIATE_TEST_SUITE_P(Awks, MergeModel, ::testing::Values("/usr/bin/original-awk", "/usr/bin/mawk", "/usr/bin/gawk"),
                         [](const auto& info) {
                           std::string n = info.param.substr(info.param.rfind('/') + 1);
                           std::replace(n.begin(), n.end(), '-', '_');
                           return n;
                         });

}  // namespace
}  // namespace quillmere::hostnfs
