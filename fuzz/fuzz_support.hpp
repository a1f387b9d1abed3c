// Shared pieces of the fuzz targets: a scratch folder under $TMPDIR that lives as long as the
// process, the platform table pointed at it, a shell runner that records instead of running, and
// the check that stops a run with a message afl-fuzz saves as a crash.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/fs.hpp"
#include "helperupdate/store.hpp"
#include "platform/ops.hpp"

namespace quillmere::fuzz {

// Aborts with the condition and a detail when the condition does not hold: a broken property is
// a crash that afl-fuzz keeps.
[[noreturn]] inline void checkFailed(const char* cond, std::string_view detail) {
  std::fprintf(stderr, "fuzz check failed: %s\n%.*s\n", cond, static_cast<int>(detail.size()), detail.data());
  std::abort();
}
#define QM_FUZZ_CHECK(cond)                                 \
  do {                                                      \
    if (!(cond)) ::quillmere::fuzz::checkFailed(#cond, ""); \
  } while (0)
#define QM_FUZZ_CHECK_MSG(cond, detail)                           \
  do {                                                            \
    if (!(cond)) ::quillmere::fuzz::checkFailed(#cond, (detail)); \
  } while (0)

// The parent of every scratch folder: $TMPDIR when set, else /tmp.
inline std::string scratchParent() {
  const char* t = std::getenv("TMPDIR");
  return (t && *t) ? std::string(t) : std::string("/tmp");
}

// One scratch folder per process, removed at exit. The fuzz scripts point TMPDIR at a folder of
// their own, so a run killed by afl-fuzz leaves nothing elsewhere.
inline const std::string& scratchDir() {
  static TempDir dir = [] {
    auto d = TempDir::create(scratchParent(), "qm-fuzz-");
    if (!d) {
      std::fprintf(stderr, "scratch folder: %s\n", d.error().message().c_str());
      std::abort();
    }
    return std::move(*d);
  }();
  return dir.path();
}

// Points every entry of the platform table that reaches the host's files or processes at the
// scratch folder or at fixed answers. Called once per process.
inline void confinePlatform() {
  auto& o = platform::ops();
  const std::string root = scratchDir() + "/installed-update";
  (void)mkdirAll(root, 0700);
  o.installedUpdateRoot = [root] { return root; };
  o.selfExecutable = []() -> Result<std::string> { return std::string("/nonexistent/quillmere-helper"); };
  o.nfsConfigDigest = [] { return std::string(64, 'd'); };
  o.processCDHash = [](pid_t) -> Result<std::string> { return std::string(20, '\x5a'); };
  o.processPathForPID = [](pid_t) -> Result<std::string> { return std::string("/nonexistent/client"); };
  o.consoleUserID = []() -> Result<uid_t> { return uid_t{501}; };
  o.executableIdentityMatches = [](pid_t) -> Status { return ok(); };
  o.dial = [](const Context&) -> Result<UniqueFd> { return fail(Error::make("no dialling while fuzzing")); };
}

// A shell runner that keeps every script it is given and runs none.
struct RecordingShell {
  std::vector<std::string> scripts;
  Result<std::string> operator()(const Context&, const std::string& script) {
    scripts.push_back(script);
    return std::string();
  }
};

// One protected store in the scratch folder, made once per process, for the targets that read or
// stage into a store.
struct Scratch {
  std::string path;
  helperupdate::ProtectedStore store;
};

inline Scratch& scratch() {
  static Scratch s = [] {
    Scratch s;
    s.path = scratchDir() + "/store";
    QM_FUZZ_CHECK(::mkdir(s.path.c_str(), 0700) == 0);
    auto st = helperupdate::NewProtectedStore(s.path);
    QM_FUZZ_CHECK_MSG(st.has_value(), st ? "" : st.error().message());
    s.store = std::move(*st);
    return s;
  }();
  return s;
}

}  // namespace quillmere::fuzz
