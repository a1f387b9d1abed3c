#include "support/update_host.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace quillmere::testsupport {

using nlohmann::json;
using namespace updatehost;

namespace {

const std::string kInstaller = QM_SOURCE_DIR "/sim/install-helper.sh";
const std::string kMulticall = QM_BINARY_DIR "/tests/qm-e2e-multicall";
const std::string kClient = QM_BINARY_DIR "/tools/qm-client/qm-client";
const std::string kStoreCheck = QM_BINARY_DIR "/tests/qm-store-check";
const std::string kWork = "/Library/PrivilegedHelperTools/com.quillmere.install-work/clients.app";
const std::string kReleasesInHost = "/Users/quill/releases";

std::string describe(const std::string& step, const SimResult& r) {
  return step + ": status " + std::to_string(r.status) + "\n" + r.out + r.err;
}

}  // namespace

std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\"'\"'";
    else
      out += c;
  }
  return out + "'";
}

TestRelease Release(const std::string& name) {
  TestRelease r;
  r.name = name;
  r.dir = QM_BINARY_DIR "/test-releases/" + name;
  std::ifstream in(r.dir + "/authorization.json");
  std::stringstream text;
  text << in.rdbuf();
  r.version = json::parse(text.str(), nullptr, false).value("version", "");
  return r;
}

std::string TestRelease::ArchiveInHost() const {
  return kReleasesInHost + "/" + name + ".zip";
}

std::string TestRelease::EnvelopeInHost() const {
  return kReleasesInHost + "/" + name + ".envelope.json";
}

UpdateHost::~UpdateHost() {
  box_.Stop();
  if (!disk_.empty()) std::filesystem::remove_all(disk_);
}

std::string UpdateHost::NewDiskDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/qm-update-disk.XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return "";
  return tmpl;
}

bool UpdateHost::MakeEnrolledDisk(const std::string& dir, std::string* err) {
  SimSandbox box;
  if (!box.Boot(dir, {}, err)) return false;
  auto step = [&](const std::string& name, const std::string& script) {
    auto r = box.Sh("set -e; " + script);
    if (r.status != 0 && err) *err = describe(name, r);
    return r.status == 0;
  };
  const TestRelease a = Release("a");
  std::string hand = "mkdir -p " + kReleasesInHost;
  for (const char* name : {"a", "b", "failing"}) {
    TestRelease r = Release(name);
    hand += "; cp " + ShellQuote(r.dir + "/helper.zip") + " " + ShellQuote(r.ArchiveInHost()) + "; cp " +
            ShellQuote(r.dir + "/envelope.json") + " " + ShellQuote(r.EnvelopeInHost());
  }
  hand += "; chown -R 501:20 " + kReleasesInHost + "; chmod 0644 " + kReleasesInHost + "/*";
  // The installer: release A at the stable path, started by launchd; the app's roles recorded
  // from its work bundle (the app and its background daemon), which then becomes the app; the
  // update trust enrolled with the release's envelope and archive, handed over by the account.
  bool done =
      step("install release A", "/bin/sh " + ShellQuote(kInstaller) + " --version " + ShellQuote(a.version) + " " +
                                    ShellQuote(a.dir + "/quillmere")) &&
      step("stage the app", "rm -rf " + ShellQuote(kWork) + "; mkdir -p " + ShellQuote(kWork + "/Contents/MacOS") +
                                "; cp " + ShellQuote(kMulticall) + " " +
                                ShellQuote(kWork + "/Contents/MacOS/quillmere") + "; cp " + ShellQuote(kClient) + " " +
                                ShellQuote(kWork + "/Contents/MacOS/quillmered") + "; chmod -R 0755 " +
                                ShellQuote(kWork)) &&
      step("install roles",
           ShellQuote(kStable) + " --quillmere-helper-install-roles --user 501 --client-bundle " + ShellQuote(kWork)) &&
      step("install the app", "rm -rf /Applications/Quillmere.app; cp -a " + ShellQuote(kWork) +
                                  " /Applications/Quillmere.app; mkdir -p /Users/quill/bin; cp " + ShellQuote(kClient) +
                                  " " + kOtherProgram + "; chown -R 501:20 /Users/quill/bin") &&
      step("hand over the releases", hand) &&
      step("enroll", ShellQuote(kStable) + " --quillmere-helper-enroll-update --user 501 --authorization " +
                         ShellQuote(a.EnvelopeInHost()) + " --artifact " + ShellQuote(a.ArchiveInHost()));
  box.Stop();
  return done;
}

bool UpdateHost::BootCopyOf(const std::string& golden, std::string* err) {
  box_.Stop();
  if (!disk_.empty()) std::filesystem::remove_all(disk_);
  disk_ = NewDiskDir();
  auto r = RunCaptured({"/bin/cp", "-a", golden + "/.", disk_});
  if (r.status != 0) {
    if (err) *err = describe("copy the disk", r);
    return false;
  }
  return Reboot(err);
}

bool UpdateHost::Reboot(std::string* err) {
  if (!box_.Boot(disk_, {}, err)) return false;
  // launchd starts the installed helper at boot; it listens a moment later.
  for (int i = 0; i < 200; ++i) {
    if (box_.Sh("[ -S /Library/PrivilegedHelperTools/com.quillmere.privhelper.sock ]").status == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;  // a host without a serving helper is for the caller to notice
}

std::vector<json> UpdateHost::Ask(const std::vector<std::string>& args, const std::string& program, int* status) const {
  std::vector<std::string> argv = {program, "--raw"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = box_.Run(argv, {.user = "501:20"});
  if (status) *status = r.status;
  std::vector<json> replies;
  size_t at = 0;
  for (size_t nl; (nl = r.out.find('\n', at)) != std::string::npos; at = nl + 1) {
    replies.push_back(json::parse(r.out.substr(at, nl - at), nullptr, false));
  }
  return replies;
}

json UpdateHost::Call(const std::string& op, const std::string& payload, const std::string& program) const {
  std::vector<std::string> args = {op};
  if (!payload.empty()) args.push_back(payload);
  auto replies = Ask(args, program);
  return replies.size() == 2 && replies[1].is_object() ? replies[1] : json::object();
}

std::string UpdateHost::PreparePayload(const TestRelease& r, const std::string& sourcePath) {
  std::ifstream in(r.dir + "/envelope.json");
  std::stringstream text;
  text << in.rdbuf();
  return json{{"envelope", json::parse(text.str())},
              {"source_path", sourcePath.empty() ? r.ArchiveInHost() : sourcePath}}
      .dump();
}

json UpdateHost::Status() const {
  json reply = Call("helper_update_status");
  if (reply.value("status", "") != "ok") return json();
  return reply.contains("payload") ? reply["payload"] : json::object();
}

std::string UpdateHost::WaitTerminal(int seconds) const {
  std::string phase;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    json s = Status();
    if (s.is_object()) phase = s.value("phase", "");
    if (phase == "committed" || phase == "rolled_back") return phase;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return phase;
}

json UpdateHost::StoreCheck(std::string* err) const {
  auto r = box_.Run({kStoreCheck});
  if (r.status != 0) {
    if (err) *err = describe("qm-store-check", r);
    return json();
  }
  return json::parse(r.out, nullptr, false);
}

std::string UpdateHost::CDHash(const std::string& file) const {
  auto r = box_.Run({"/usr/bin/codesign", "--display", "--verbose=4", file});
  std::smatch m;
  if (r.status != 0 || !std::regex_search(r.err, m, std::regex(R"(\nCDHash=([0-9a-f]{40})\n)"))) return "";
  return m[1];
}

bool UpdateHost::Loaded(const std::string& label, std::string* print) const {
  auto r = box_.Run({"/bin/launchctl", "print", "system/" + label});
  if (print) *print = r.out;
  return r.status == 0;
}

pid_t UpdateHost::ParentOf(pid_t pid) const {
  auto r = box_.Sh("awk '{print $4}' /proc/" + std::to_string(pid) + "/stat");
  return static_cast<pid_t>(std::atoi(r.out.c_str()));
}

}  // namespace quillmere::testsupport
