// The file-access probe: proves end to end that the NFS server can read and write a scratch
// folder in the caller's Documents through a loopback mount, then removes everything again.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "privilegedhelper/nfs_apply.hpp"

namespace quillmere::privilegedhelper {

struct NFSAccessProbeResult {
  bool Supported = false;
  bool Verified = false;
  std::string Message;
  std::string CheckedAt;

  template <class V>
  void jsonFields(V& v) {
    v("supported", Supported);
    v("verified", Verified);
    v("message", Message, json::OmitEmpty);
    v("checked_at", CheckedAt, json::OmitEmpty);
  }
};

// The replaceable steps of the probe.
struct ProbeOps {
  // The whole probe under the NFS lock (default runNFSAccessProbeLocked).
  std::function<Result<NFSAccessProbeResult>(const Context&, darwinHandler&, const PeerIdentity&)> run;
  // Mounts the probe folder, checks the host-written token and writes the reply through NFS.
  std::function<Status(const Context&, darwinHandler&, const std::string& probeDir, const std::string& mountDir,
                       const std::string& token, const std::string& reply)>
      roundTrip;
  // The process's plain logger: one line on standard error, date and time first, no level word.
  LogSink plainLog;
  // How long the mount service may take to appear.
  std::chrono::milliseconds mountdWait{15000};
};
ProbeOps& probeOps();

class ProbeOpsOverride {
 public:
  ProbeOpsOverride() : saved_(probeOps()) {}
  ~ProbeOpsOverride() { probeOps() = saved_; }
  ProbeOpsOverride(const ProbeOpsOverride&) = delete;
  ProbeOpsOverride& operator=(const ProbeOpsOverride&) = delete;

 private:
  ProbeOps saved_;
};

Message nfsAccessProbe(const Context& ctx, darwinHandler& handler, const PeerIdentity& identity,
                       const Message& request);
Result<NFSAccessProbeResult> runNFSAccessProbeLocked(const Context& ctx, darwinHandler& handler,
                                                     const PeerIdentity& identity);

// The exports files whose managed blocks are live: the private file alone while the managed
// server serves, else /etc/exports and the private file.
Result<std::vector<std::string>> probeExportPaths(const Context& ctx, darwinHandler& handler);
Result<bool> activeQuillmereNFSExports(const Context& ctx, darwinHandler& handler);
bool managedNFSBlockHasEntries(std::string_view text);
// Whether `path` lies strictly below `root`, both cleaned lexically.
bool pathWithinProbeRoot(std::string_view root, std::string_view path);
Result<Message> nfsApplyProbeRequest(const std::vector<NFSExportEntry>& entries, bool readOnly);
// The TCP port of the loopback mount service (RPC 100005 v3).
Result<std::string> waitProbeMountd(const Context& ctx, darwinHandler& handler);

}  // namespace quillmere::privilegedhelper
