// Installed-peer authorization: once a signed update policy or a local role store is installed,
// a connecting process is judged by it. The evidence about the process is read with its start
// time observed on both sides of the code-directory hash, so a recycled pid is noticed.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "base/error.hpp"
#include "helperupdate/authorization.hpp"
#include "helperupdate/store.hpp"
#include "privilegedhelper/peer.hpp"

namespace quillmere::privilegedhelper {

// The target an installed policy must name.
inline constexpr const char* kInstalledProduct = "quillmere";
inline constexpr const char* kInstalledPlatform = "darwin";
inline constexpr const char* kInstalledArchitecture = "arm64";
inline constexpr int64_t kInstalledABI = 1;

inline constexpr const char* kRecoveryRole = "recovery";

// Whether a transaction has ended ("committed" or "rolled_back").
bool journalTerminal(const helperupdate::Journal& journal);

struct InstalledStore {
  helperupdate::ProtectedStore store;
  helperupdate::Policy policy;
};
// The installed store with its policy; the caller closes the store.
Result<InstalledStore> openInstalledUpdateStore();

// The evidence of updatePeerEvidence (peer verification's installed-trust branch).
Result<PeerEvidence> collectPeerEvidence(int32_t pid, const std::string& user);

struct InstalledPeerResult {
  PeerIdentity identity;
  bool handled = false;  // false only when neither a policy nor a role store is installed
};
// The identity completed from the installed trust, as installedPeer gives it to peer verification;
// an error refuses the caller.
Result<InstalledPeerResult> authorizeInstalledPeer(const PeerEvidence& evidence, PeerIdentity identity);

// No error when the file at `path` is a regular file whose size and digest are those that the
// authorization names for the running executable.
Status verifyRunningProtectedImage(const std::string& path, const helperupdate::Authorization& authorization);

}  // namespace quillmere::privilegedhelper
