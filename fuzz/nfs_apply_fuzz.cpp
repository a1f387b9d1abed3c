// The nfs_apply operation end to end on a scratch root: the request payload is decoded,
// validated and rendered, the prepared /etc/exports and /etc/nfs.conf are written as temporary
// files, and a recording shell carries out the scripts' install lines on copies of the system
// files under the scratch root (nothing runs; the host's /etc and /Library are never read or
// written). Checked for every input:
// - the reply is "ok", "bad_request" or "failed" and encodes to one JSON line;
// - a refused request ("bad_request") runs no script and changes no file;
// - every install line copies a temporary file of this operation onto one of the four files the
//   operation owns, and no temporary file outlives the reply;
// - after an accepted apply over a file without marker text, /etc/exports holds exactly one
//   managed block with one line per entry, and a release afterwards leaves no line of that block
//   behind, whatever the paths held.
// Input: one selector byte (bit 0: caller 502 instead of 501; bit 1: the system refuses
// /etc/exports; bit 2: /etc/exports is missing; bit 3: /etc/nfs.conf already holds the settings
// block; bit 4: the system server reports running), one length byte and that many bytes of the
// current /etc/exports, then the payload.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "fuzz_support.hpp"
#include "hostnfs/render.hpp"
#include "privilegedhelper/nfs_apply.hpp"
#include "privilegedhelper/nfs_supervisor.hpp"

using namespace quillmere;
using namespace quillmere::privilegedhelper;

namespace {

const std::string kNotPermitted = "exit status 1\n/usr/bin/touch: cannot touch '/etc/exports': Operation not permitted";
const char* const kOwned[] = {kSystemExportsPath, kNFSConfPath, kPrivateExportsPath, kManagedNFSPlistPath};

// The scratch root that stands in for "/": the four system files the operation owns live under it.
struct Root {
  std::string dir;   // the scratch root
  std::string temp;  // the operation's $TMPDIR
  std::string at(std::string_view path) const { return dir + std::string(path); }
};

const Root& root() {
  static const Root r = [] {
    Root r;
    r.dir = fuzz::scratchDir() + "/root";
    r.temp = fuzz::scratchDir() + "/tmp";
    for (const char* d : {"/etc", "/Library/PrivilegedHelperTools", "/Library/LaunchDaemons"})
      QM_FUZZ_CHECK(mkdirAll(r.dir + d, 0755).has_value());
    QM_FUZZ_CHECK(mkdirAll(r.temp, 0700).has_value());
    // The temporary files go where the default writer puts them, which is inside the scratch folder.
    QM_FUZZ_CHECK(::setenv("TMPDIR", r.temp.c_str(), 1) == 0);
    return r;
  }();
  return r;
}

bool isOwned(std::string_view path) {
  return std::any_of(std::begin(kOwned), std::end(kOwned), [&](const char* p) { return path == p; });
}

// Records every script; carries out its install lines on the scratch root. A selected failure
// ("/sbin/nfsd enable" refused as macOS refuses it under the exports switch) installs nothing.
struct Shell {
  bool systemRefuses = false;
  bool running = false;
  std::vector<std::string> scripts;

  ShellOutput operator()(const Context&, const std::string& script) {
    scripts.push_back(script);
    if (script == "/sbin/nfsd status") {
      return {running ? "nfsd service is enabled\nnfsd is running (pid 7, 8 threads)\n" : "", {}};
    }
    if (systemRefuses && script.find("/sbin/nfsd enable") != std::string::npos) {
      return {"", Error::make(kNotPermitted)};
    }
    static const std::regex install(R"(^/usr/bin/install -m 0644 (?:-o root -g wheel )?'([^']*)' '?([^' ]+)'?$)");
    size_t at = 0;
    while (at < script.size()) {
      size_t nl = script.find('\n', at);
      if (nl == std::string::npos) nl = script.size();
      std::string line = script.substr(at, nl - at);
      at = nl + 1;
      if (!line.starts_with("/usr/bin/install")) continue;
      std::smatch m;
      QM_FUZZ_CHECK_MSG(std::regex_match(line, m, install), line);
      const std::string from = m[1], to = m[2];
      QM_FUZZ_CHECK_MSG(from.starts_with(root().temp + "/quillmere-") && from.find("/..") == std::string::npos, line);
      QM_FUZZ_CHECK_MSG(isOwned(to), line);
      auto content = readFile(from);
      QM_FUZZ_CHECK_MSG(content.has_value(), line);
      QM_FUZZ_CHECK(atomicWriteFile(root().at(to), *content, 0644).has_value());
    }
    return {"", {}};
  }
};

void setUp() {
  static bool done = false;
  if (done) return;
  done = true;
  fuzz::confinePlatform();
  (void)root();
  logSink() = [](std::string_view) {};
  auto& o = nfsOps();
  o.readFile = [](const std::string& path) -> Result<std::string> {
    QM_FUZZ_CHECK_MSG(isOwned(path), path);
    return readFile(root().at(path));
  };
  o.createExports = []() -> Status {
    auto fd = createExclusive(root().at(kSystemExportsPath), 0644);
    if (!fd) return fail(fd.error());
    return fd->close();
  };
  o.homeDir = [](uint32_t uid) -> Result<std::string> { return "/Users/u" + std::to_string(uid); };
  o.managedNFSProcess = [] { return pid_t{0}; };
}

std::map<std::string, std::string> snapshot() {
  std::map<std::string, std::string> out;
  for (const char* p : kOwned) {
    auto t = readFile(root().at(p));
    out[p] = t ? *t : "<missing>";
  }
  return out;
}

std::vector<std::string> tempLeftovers() {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(root().temp, ec)) names.push_back(e.path().filename());
  QM_FUZZ_CHECK_MSG(!ec, ec.message());
  return names;
}

size_t countLines(std::string_view text, std::string_view line) {
  size_t n = 0, at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string_view::npos) nl = text.size();
    n += text.substr(at, nl - at) == line;
    at = nl + 1;
  }
  return n;
}

Message apply(Shell& shell, const PeerIdentity& who, std::string payload) {
  darwinHandler handler([&shell](const Context& ctx, const std::string& s) { return shell(ctx, s); });
  Message request;
  request.ID = 1;
  request.Op = "nfs_apply";
  request.Payload.bytes = std::move(payload);
  Message reply = nfsApply(background(), handler, who, request);
  QM_FUZZ_CHECK_MSG(reply.Status == StatusOK || reply.Status == StatusBadRequest || reply.Status == StatusFailed,
                    reply.Status);
  std::string line = json::encode(reply);
  QM_FUZZ_CHECK_MSG(line.find('\n') == std::string::npos, line);
  QM_FUZZ_CHECK_MSG(tempLeftovers().empty(), line);
  return reply;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return -1;
  setUp();
  const uint8_t sel = data[0];
  const size_t n = std::min<size_t>(data[1], size - 2);
  const std::string exports(reinterpret_cast<const char*>(data) + 2, n);
  std::string payload(reinterpret_cast<const char*>(data) + 2 + n, size - 2 - n);

  // The scratch root as this input describes it.
  for (const char* p : kOwned) (void)::unlink(root().at(p).c_str());
  if (!(sel & 4)) QM_FUZZ_CHECK(atomicWriteFile(root().at(kSystemExportsPath), exports, 0644).has_value());
  std::string conf = "nfs.server.verbose = 1\n";
  if (sel & 8)
    conf = hostnfs::ReplaceManagedBlock(conf, kNFSSettingsBeginMarker, kNFSSettingsEndMarker, kNFSSettingsBlock);
  QM_FUZZ_CHECK(atomicWriteFile(root().at(kNFSConfPath), conf, 0644).has_value());

  PeerIdentity who;
  who.UID = (sel & 1) ? 502 : 501;
  who.GID = 20;
  who.PID = 42;
  who.MutationAllowed = true;
  Shell shell;
  shell.systemRefuses = (sel & 2) != 0;
  shell.running = (sel & 16) != 0;

  const auto before = snapshot();
  Message reply = apply(shell, who, payload);
  if (reply.Status == StatusBadRequest) {
    QM_FUZZ_CHECK_MSG(shell.scripts.empty(), reply.Error);
    QM_FUZZ_CHECK_MSG(snapshot() == before, reply.Error);
    return 0;
  }
  if (reply.Status != StatusOK) return 0;

  NFSApplyPayload p;
  QM_FUZZ_CHECK(json::decode(payload, p).has_value());
  NFSStatusPayload status;
  QM_FUZZ_CHECK_MSG(json::decode(reply.Payload.bytes, status).has_value(), reply.Payload.bytes);
  QM_FUZZ_CHECK(status.ExportCount == static_cast<int64_t>(p.Entries.size()));
  QM_FUZZ_CHECK(status.ManagedPresent == !p.Entries.empty());

  // A file that held no marker text before: the installed file holds one block with the rendered
  // lines, and a release removes every one of them.
  if (exports.find("# Quillmere managed exports") != std::string::npos || (sel & 2) || p.Entries.empty()) return 0;
  std::vector<hostnfs::DarwinNFSExportSpec> specs;
  for (const auto& e : p.Entries) specs.push_back({e.HostPath, e.ClientIP, e.Network, e.Mask});
  const std::string block = hostnfs::RenderDarwinNFSManagedBlock(specs, who.UID, who.GID);
  const auto after = snapshot();
  const std::string& installed = after.at(kSystemExportsPath);
  QM_FUZZ_CHECK_MSG(installed.find(block) != std::string::npos, installed);
  QM_FUZZ_CHECK_MSG(countLines(installed, hostnfs::DarwinNFSExportsBeginMarker) == 1, installed);
  QM_FUZZ_CHECK_MSG(countLines(installed, hostnfs::DarwinNFSExportsEndMarker) == 1, installed);

  shell.scripts.clear();
  Message release = apply(shell, who, R"({"entries":[]})");
  QM_FUZZ_CHECK_MSG(release.Status == StatusOK, release.Error + "\n" + installed);
  const std::string released = snapshot().at(kSystemExportsPath);
  for (const auto& s : specs) {
    std::string line = hostnfs::renderDarwinNFSExportLine(
        s.HostPath, s.ClientIP, s.Network.empty() ? hostnfs::DefaultDarwinNFSNetwork : std::string_view(s.Network),
        s.Mask.empty() ? hostnfs::DefaultDarwinNFSMask : std::string_view(s.Mask), who.UID, who.GID);
    line.pop_back();
    // The same text may stand among the lines that were in the file before, as someone else's.
    QM_FUZZ_CHECK_MSG(countLines(released, line) <= countLines(exports, line), released);
  }
  QM_FUZZ_CHECK_MSG(released.find(std::string(hostnfs::DarwinNFSExportsBeginMarker) + "\n" +
                                  std::string(hostnfs::DarwinNFSExportsEndMarker) + "\n") != std::string::npos,
                    released);
  return 0;
}
