#include "privilegedhelper/installed_peer.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <vector>

#include "base/fs.hpp"
#include "base/io.hpp"
#include "base/strings.hpp"
#include "platform/ops.hpp"
#include "privilegedhelper/local_roles.hpp"
#include "privilegedhelper/ops.hpp"

namespace quillmere::privilegedhelper {

namespace {

Error errorOf(const Status& s) {
  return s ? Error() : s.error();
}

bool listedUser(const std::vector<std::string>& users, const std::string& user) {
  return std::any_of(users.begin(), users.end(), [&](const std::string& u) { return trimSpace(u) == user; });
}

void addCapability(PeerIdentity& identity, const std::string& cap) {
  if (std::find(identity.Capabilities.begin(), identity.Capabilities.end(), cap) == identity.Capabilities.end()) {
    identity.Capabilities.push_back(cap);
  }
}

// Grants of the policy path: every client role of every installed release that names the caller.
Result<PeerIdentity> grantInstalledReleases(const helperupdate::ProtectedStore& store,
                                            const helperupdate::Policy& policy, const PeerEvidence& evidence,
                                            PeerIdentity identity) {
  auto state = TRY(store.Read(background()));
  std::vector<const helperupdate::Version*> releases = {&state.Current};
  if (state.Previous) releases.push_back(&*state.Previous);
  if (state.Transaction && !journalTerminal(*state.Transaction)) {
    releases.push_back(&state.Transaction->Candidate);
    releases.push_back(&state.Transaction->Previous);
  }
  for (const auto* release : releases) {
    // An installed release is proved again for everything but expiry and the rollback floor:
    // its own start of validity is the clock, and its own sequence is just above the floor.
    const auto& stored = release->Authorization;
    auto verified = TRY(policy.Verify(release->Envelope, stored.Sequence - 1,
                                      std::chrono::system_clock::time_point(std::chrono::seconds(stored.NotBefore))));
    for (auto role : verified.Clients) {
      if (role.User == helperupdate::InstalledUser) {
        if (!listedUser(policy.Users, evidence.User)) continue;
        role.User = evidence.User;
      }
      for (const auto& cap : role.Capabilities) {
        if (!helperupdate::AuthorizePeer(evidence, {role}, role.Role, cap)) continue;
        addCapability(identity, cap);
        if (role.Role == helperupdate::RoleUpdateManager && cap == "background_update_v1") {
          identity.UpdateManager = true;
        } else {
          identity.MutationAllowed = true;
        }
      }
    }
  }
  return identity;
}

}  // namespace

Result<InstalledStore> openInstalledUpdateStore() {
  const std::string root = platform::ops().installedUpdateRoot();
  auto store = TRY(helperupdate::NewProtectedStore(root));
  auto policy = store.Policy();
  if (!policy) return fail(Error::join({policy.error(), errorOf(store.Close())}));
  if (policy->Product != kInstalledProduct || policy->Platform != kInstalledPlatform ||
      policy->Architecture != kInstalledArchitecture || policy->ABI != kInstalledABI) {
    (void)store.Close();
    return fail("installed helper policy target mismatch");
  }
  return InstalledStore{std::move(store), std::move(*policy)};
}

Result<PeerEvidence> collectPeerEvidence(int32_t pid, const std::string& user) {
  auto& ops = platform::ops();
  // Both readings go through one open record, which stays with the process it was opened for.
  auto record = TRY(ops.openProcessRecord(pid));
  auto before = TRY(record->startIdentity());
  auto hash = TRY(ops.processCDHash(pid));
  auto after = record->startIdentity();
  if (!after) {
    // The record fails with ESRCH once its process has exited, whoever has the pid since.
    if (after.error().errnum() == ESRCH) return fail("helper peer process changed");
    return fail(after.error());
  }
  // The hash belongs to the process only if the same process was there on both sides of it.
  if (before.pid != pid || after->pid != pid || before.start != after->start) {
    return fail("helper peer process changed");
  }
  return PeerEvidence{user, hexEncode(hash), before.start, pid, true};
}

Result<InstalledPeerResult> authorizeInstalledPeer(const PeerEvidence& evidence, PeerIdentity identity) {
  const std::string root = platform::ops().installedUpdateRoot();
  std::string policyPath;
  policyPath.reserve(root.size() + 1 + helperupdate::PolicyFileName.size());
  policyPath.append(root).append(1, '/').append(helperupdate::PolicyFileName);
  struct stat st {};
  if (::stat(policyPath.c_str(), &st) != 0 && errno == ENOENT) {
    // Without a role store either, the caller is not judged here. Any other failure to read the
    // store refuses the caller.
    auto local = authorizeLocalPeer(evidence, identity);
    if (!local && isNotExist(local.error())) return InstalledPeerResult{std::move(identity), false};
    return InstalledPeerResult{TRY(std::move(local)), true};
  }

  auto installed = TRY(openInstalledUpdateStore());
  ScopeGuard close([&] { (void)installed.store.Close(); });
  identity.User = evidence.User;
  identity.StartIdentity = evidence.StartIdentity;
  identity.ImageID = evidence.ImageID;

  // The helper's own recovery worker, running from the store's recovery copy.
  if (evidence.User == "0" && cleanPath(identity.Path) == cleanPath(installed.store.RecoveryPath())) {
    auto recovery = TRY(installed.store.RecoveryVersion());
    TRY(verifyRunningProtectedImage(identity.Path, recovery.Authorization));
    identity.Role = kRecoveryRole;
    return InstalledPeerResult{std::move(identity), true};
  }
  if (!listedUser(installed.policy.Users, evidence.User)) return fail("helper caller account is not installed");
  if (!isManagedDaemonOrApp(identity.Path)) return InstalledPeerResult{std::move(identity), true};
  auto granted = TRY(grantInstalledReleases(installed.store, installed.policy, evidence, std::move(identity)));
  return InstalledPeerResult{std::move(granted), true};
}

Status verifyRunningProtectedImage(const std::string& path, const helperupdate::Authorization& authorization) {
  auto fd = TRY(openFile(path, O_RDONLY | O_NONBLOCK | O_NOCTTY));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return fail("helper process image invalid");
  const int64_t size = helperupdate::EntrySize(authorization);
  const std::string digest = helperupdate::EntryDigest(authorization);
  // One byte more than authorized is read, so a longer file shows as a size that differs.
  FdReader file(fd.get());
  auto read = TRY(copyAndHash(background(), file, nullptr, static_cast<uint64_t>(std::max<int64_t>(size, 0)) + 1));
  if (read.size != static_cast<uint64_t>(size) || read.sha256 != digest) {
    return fail("helper process image differs from authorized slot");
  }
  return ok();
}

}  // namespace quillmere::privilegedhelper
