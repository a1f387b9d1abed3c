// Sharing host folders over NFS: the apply operation's records and validation, the NFS lock, the
// shell runner and the temporary files of the prepared system files, and the table of the
// operations that reach the file system, so that tests can run the logic on files of their own.
#pragma once

#include <sys/types.h>

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "privilegedhelper/ops.hpp"
#include "privilegedhelper/peer.hpp"
#include "privilegedhelper/protocol.hpp"

namespace quillmere::privilegedhelper {

inline constexpr const char* kSystemExportsPath = "/etc/exports";
inline constexpr const char* kNFSConfPath = "/etc/nfs.conf";
inline constexpr std::string_view kNFSSettingsBeginMarker = "# Quillmere managed NFS settings begin";
inline constexpr std::string_view kNFSSettingsEndMarker = "# Quillmere managed NFS settings end";
// The helper's own block of /etc/nfs.conf, always exactly these lines.
inline constexpr std::string_view kNFSSettingsBlock =
    "# Quillmere managed NFS settings begin\n"
    "nfs.server.mount.require_resv_port = 0\n"
    "nfs.server.materialize_dataless_files = 1\n"
    "# Quillmere managed NFS settings end\n";
inline constexpr size_t kMaxNFSExportEntries = 256;
inline constexpr size_t kMaxNFSHostPathBytes = 1024;

struct NFSExportEntry {
  std::string HostPath;
  std::string ClientIP;
  std::string Network;
  std::string Mask;

  template <class V>
  void jsonFields(V& v) {
    v("host_path", HostPath);
    v("client_ip", ClientIP, json::OmitEmpty);
    v("network", Network, json::OmitEmpty);
    v("mask", Mask, json::OmitEmpty);
  }
  // Two entries are the same when all four strings are equal byte for byte.
  friend bool operator==(const NFSExportEntry&, const NFSExportEntry&) = default;
  Status Validate() const;
};

struct NFSApplyPayload {
  std::vector<NFSExportEntry> Entries;  // the complete desired list; empty releases everything
  bool ReadOnly = false;                // accepted, not acted upon
  std::string ConfigDigest;             // accepted, not acted upon
  bool Reconcile = false;               // change only exports whose ownership is proven
  std::vector<NFSExportEntry> KnownEntries;

  template <class V>
  void jsonFields(V& v) {
    v("entries", Entries);
    v("read_only", ReadOnly, json::OmitEmpty);
    v("config_digest", ConfigDigest, json::OmitEmpty);
    v("reconcile", Reconcile, json::OmitEmpty);
    v("known_entries", KnownEntries, json::OmitEmpty);
  }
  Status Validate() const;
};

struct NFSStatusPayload {
  bool NFSDRunning = false;
  bool ManagedPresent = false;
  int64_t ExportCount = 0;
  std::string ConfigDigest;

  template <class V>
  void jsonFields(V& v) {
    v("nfsd_running", NFSDRunning);
    v("managed_present", ManagedPresent);
    v("export_count", ExportCount);
    v("config_digest", ConfigDigest, json::OmitEmpty);
  }
};

// The operations of the NFS subsystem that reach the file system or other processes; tests
// replace entries under NFSOpsOverride.
struct NFSOps {
  // The whole content of a file; a missing file is an error for which isNotExist holds.
  std::function<Result<std::string>(const std::string& path)> readFile;
  // A new temporary file named from `pattern` (its '*' replaced by a random part) holding
  // `content`, mode 0644; returns its path.
  std::function<Result<std::string>(std::string_view pattern, std::string_view content)> writeTempFile;
  // Creates /etc/exports empty (exclusive create, mode 0644).
  std::function<Status()> createExports;
  // The home folder of a user id, from the user database.
  std::function<Result<std::string>(uint32_t uid)> homeDir;
  // The process id of the managed NFS server, 0 when it does not run.
  std::function<pid_t()> managedNFSProcess;
};
NFSOps& nfsOps();

class NFSOpsOverride {
 public:
  NFSOpsOverride() : saved_(nfsOps()) {}
  ~NFSOpsOverride() { nfsOps() = saved_; }
  NFSOpsOverride(const NFSOpsOverride&) = delete;
  NFSOpsOverride& operator=(const NFSOpsOverride&) = delete;

 private:
  NFSOps saved_;
};

// The process-wide lock that serialises applies and access probes.
std::mutex& nfsLock();

// Takes the NFS lock (conditionally, for at most 20 seconds, when the request reconciles) and runs
// the operation.
Message nfsApply(const Context& ctx, darwinHandler& handler, const PeerIdentity& identity, const Message& request);
// The operation itself; the caller holds the NFS lock.
Message nfsApplyLocked(const Context& ctx, darwinHandler& handler, const PeerIdentity& identity,
                       const Message& request);

// Runs `/bin/sh -c script` bound to the context: its standard output and, when it fails, an error
// reading "exit status N", a line feed and the trimmed standard error.
ShellOutput defaultRunSh(const Context& ctx, const std::string& script);
// Default of NFSOps::writeTempFile: in $TMPDIR (else /tmp), created 0600, written, closed,
// made 0644; removed again when any of that fails.
Result<std::string> writeDarwinNFSTempFile(std::string_view pattern, std::string_view content);
// Whether `/sbin/nfsd status` succeeds and reports a running server.
bool nfsdRunning(const Context& ctx, darwinHandler& handler);
// The system refused /etc/exports: the helper's own server has to serve the exports.
bool darwinManagedNFSFallbackRequired(const Error& err);
// An IPv4 address as text: dotted decimal without leading zeros, or its IPv4-mapped IPv6 form.
bool isIPv4Text(std::string_view s);

}  // namespace quillmere::privilegedhelper
