// A host of files and scripts for the NFS operations: the system files live in a map, and the
// shell runner records every script and carries out its install lines on that map, so that an
// apply installs what it prepared and a later ownership test reads it back.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "platform/ops.hpp"
#include "privilegedhelper/nfs_apply.hpp"
#include "privilegedhelper/nfs_supervisor.hpp"

namespace quillmere::testsupport {

using privilegedhelper::darwinHandler;
using privilegedhelper::Message;
using privilegedhelper::NFSExportEntry;
using privilegedhelper::PeerIdentity;
using privilegedhelper::ShellOutput;

inline const std::string kDigest(64, 'd');
inline const std::string kSettings =
    "# Quillmere managed NFS settings begin\n"
    "nfs.server.mount.require_resv_port = 0\n"
    "nfs.server.materialize_dataless_files = 1\n"
    "# Quillmere managed NFS settings end\n";

inline PeerIdentity nfsCaller(uint32_t uid = 501, uint32_t gid = 20) {
  PeerIdentity id;
  id.UID = uid;
  id.GID = gid;
  id.PID = 42;
  id.MutationAllowed = true;
  return id;
}

inline Message applyRequest(const std::string& payload) {
  Message m;
  m.Op = "nfs_apply";
  m.Payload.bytes = payload;
  return m;
}

class NFSHost {
 public:
  NFSHost() : tmp_(TempDir::create("/tmp", "qm-nfs-test-").value()) {
    const char* old = std::getenv("TMPDIR");
    savedTmp_ = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("TMPDIR", tmp_.path().c_str(), 1);
    auto& o = privilegedhelper::nfsOps();
    o.readFile = [this](const std::string& path) -> Result<std::string> {
      std::lock_guard lk(mu);
      if (auto e = readErrors.find(path); e != readErrors.end())
        return fail(Error::fromErrno("open " + path, e->second));
      auto it = files.find(path);
      if (it == files.end()) return fail(Error::fromErrno("open " + path, ENOENT));
      return it->second;
    };
    o.createExports = [this]() -> Status {
      std::lock_guard lk(mu);
      if (createErrno != 0) return fail(Error::fromErrno("open /etc/exports", createErrno));
      files["/etc/exports"] = "";
      return ok();
    };
    o.managedNFSProcess = [this] { return managedPid; };
    platform::ops().nfsConfigDigest = [] { return kDigest; };
    logSink() = [this](std::string_view line) {
      std::lock_guard lk(mu);
      logs.emplace_back(line);
    };
    handler = std::make_unique<darwinHandler>(
        [this](const Context& ctx, const std::string& script) { return run(ctx, script); });
  }
  ~NFSHost() {
    if (savedTmp_) {
      ::setenv("TMPDIR", savedTmp_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

  // Files left in the temporary directory (none after any reply).
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(tmp_.path())) names.push_back(e.path().filename());
    return names;
  }
  std::string file(const std::string& path) {
    std::lock_guard lk(mu);
    return files.count(path) ? files[path] : "<missing>";
  }
  bool logged(const std::string& text) {
    std::lock_guard lk(mu);
    for (const auto& l : logs) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
  // The scripts run so far whose text contains `marker`.
  size_t ran(const std::string& marker) {
    std::lock_guard lk(mu);
    size_t n = 0;
    for (const auto& s : scripts) n += s.find(marker) != std::string::npos;
    return n;
  }

  // What a script answers: the first rule whose marker the script contains (or, with a marker
  // that starts with '=', equals) decides; a script that matches none succeeds with no output. Install lines run before
  // the answer unless it fails before installing.
  struct Rule {
    std::string marker;
    std::string out;
    std::string err;  // a failure's error text; empty succeeds
    bool installs = true;
  };
  std::vector<Rule> rules;
  std::function<void(const Context&, const std::string&)> onScript;

  std::mutex mu;
  std::map<std::string, std::string> files;
  std::map<std::string, int> readErrors;
  int createErrno = 0;
  pid_t managedPid = 0;
  std::vector<std::string> scripts;
  std::vector<std::string> logs;
  std::unique_ptr<darwinHandler> handler;
  platform::OpsOverride platformGuard;
  privilegedhelper::NFSOpsOverride nfsGuard;

 private:
  ShellOutput run(const Context& ctx, const std::string& script) {
    if (onScript) onScript(ctx, script);
    const Rule* rule = nullptr;
    {
      std::lock_guard lk(mu);
      scripts.push_back(script);
      for (const auto& r : rules) {
        bool match =
            r.marker.starts_with('=') ? script == r.marker.substr(1) : script.find(r.marker) != std::string::npos;
        if (match) {
          rule = &r;
          break;
        }
      }
    }
    if (!rule || rule->installs) install(script);
    if (!rule) return {"", {}};
    return {rule->out, rule->err.empty() ? Error() : Error::make(rule->err)};
  }

  // Carries out `/usr/bin/install ... 'FROM' TARGET` lines on the file map.
  void install(const std::string& script) {
    static const std::regex line(R"(^/usr/bin/install -m 0644 (?:-o root -g wheel )?'([^']*)' '?([^' ]+)'?$)");
    size_t at = 0;
    while (at <= script.size()) {
      size_t nl = script.find('\n', at);
      std::string l = script.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
      std::smatch m;
      if (std::regex_match(l, m, line)) {
        auto content = readFile(m[1]);
        std::lock_guard lk(mu);
        files[m[2]] = content ? *content : "<unreadable " + std::string(m[1]) + ">";
      }
      if (nl == std::string::npos) break;
      at = nl + 1;
    }
  }

  TempDir tmp_;
  std::optional<std::string> savedTmp_;
  LogSink savedLog_ = logSink();

 public:
  struct LogRestore {
    LogSink saved;
    ~LogRestore() { logSink() = saved; }
  } logRestore{savedLog_};
};

}  // namespace quillmere::testsupport
