// A simulated Mac for the self-update tests: a host with a disk on which an installer has put
// release A of the helper at its stable path, recorded the desktop app's roles for user 501 and
// enrolled the update trust. Such a disk is made once and copied for every case, so each case
// boots its own enrolled host in about a second; the app (uid 501) then drives updates over the
// helper socket, and the host can be crashed and booted again from the same disk.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/sim_sandbox.hpp"

namespace quillmere::testsupport {

// One signed release of the build's test releases (QM_BINARY_DIR/test-releases/NAME).
struct TestRelease {
  std::string name;
  std::string version;                 // the authorization's version, which its helper also reports
  std::string dir;                     // on the build host
  std::string ArchiveInHost() const;   // where the app hands the archive over, owned by 501
  std::string EnvelopeInHost() const;  // the signed envelope beside it
};
TestRelease Release(const std::string& name);

namespace updatehost {
inline const std::string kStable =
    "/Library/PrivilegedHelperTools/com.quillmere.privilegedhelper.app/Contents/MacOS/quillmere";
inline const std::string kApp = "/Applications/Quillmere.app/Contents/MacOS/quillmere";
inline const std::string kOtherProgram = "/Users/quill/bin/qm-client";
inline const std::string kStore = "/Library/Application Support/Quillmere/HelperUpdate";
inline const std::string kRecoveryExecutable = kStore + "/recovery.app/Contents/MacOS/quillmere";
inline const std::string kHelperLabel = "com.quillmere.privilegedhelper";
inline const std::string kRecoveryLabel = "com.quillmere.privilegedhelper.recovery";
inline const std::string kRecoveryPlist = "/Library/LaunchDaemons/" + kRecoveryLabel + ".plist";
inline const std::string kHelperLog = "/Library/Logs/Quillmere/privhelper.log";
}  // namespace updatehost

std::string ShellQuote(const std::string& s);

class UpdateHost {
 public:
  UpdateHost() = default;
  UpdateHost(const UpdateHost&) = delete;
  UpdateHost& operator=(const UpdateHost&) = delete;
  ~UpdateHost();  // stops the host and removes its disk

  // Makes an enrolled disk in `dir` (see above) and shuts its host down cleanly. On failure the
  // reason, with the outputs of the failed step, is in *err.
  static bool MakeEnrolledDisk(const std::string& dir, std::string* err);
  // A new empty directory for a disk, beneath $TMPDIR or /tmp.
  static std::string NewDiskDir();

  // Boots a private copy of the disk `golden` (a host already up is stopped and its disk removed).
  bool BootCopyOf(const std::string& golden, std::string* err);
  // Boots this host's disk again (after Crash or Stop).
  bool Reboot(std::string* err);
  int Crash(std::string* err = nullptr) { return box_.Crash(err); }
  int Stop() { return box_.Stop(); }
  SimSandbox& box() { return box_; }
  const std::string& disk() const { return disk_; }

  SimResult Sh(const std::string& script, const SimRunOptions& o = {}) const { return box_.Sh(script, o); }

  // Runs a protocol client of the host (by default the app, as uid 501) with --raw; the replies,
  // one parsed object per line (hello first). *status gets the client's exit status.
  std::vector<nlohmann::json> Ask(const std::vector<std::string>& args, const std::string& program = updatehost::kApp,
                                  int* status = nullptr) const;
  // The reply to one operation after hello; an empty object when the helper could not be reached.
  nlohmann::json Call(const std::string& op, const std::string& payload = "",
                      const std::string& program = updatehost::kApp) const;
  // The prepare payload for a release: its envelope and the archive handed over by the app.
  static std::string PreparePayload(const TestRelease& r, const std::string& sourcePath = "");
  // The helper_update_status payload ({} without a transaction); null while the helper is not
  // reachable or answers with another status.
  nlohmann::json Status() const;
  // Polls the status every 200 ms until the transaction is committed or rolled back, or
  // `seconds` pass; returns the last phase seen ("" when none).
  std::string WaitTerminal(int seconds) const;
  // qm-store-check inside the host: its JSON line, or null (with its error in *err).
  nlohmann::json StoreCheck(std::string* err = nullptr) const;
  // The code identity of a file inside the host.
  std::string CDHash(const std::string& file) const;
  // Whether launchd has the job loaded, and its `print` lines.
  bool Loaded(const std::string& label, std::string* print = nullptr) const;
  // The sandbox pid of the parent of a sandbox process.
  pid_t ParentOf(pid_t pid) const;

 private:
  SimSandbox box_;
  std::string disk_;
};

}  // namespace quillmere::testsupport
