// The local role store: roles.json in the installed update directory, naming which executable
// images (by code-directory hash) of which user may act as the desktop app's daemon or update
// manager, with which capabilities. Readers take no lock and rely on the atomic replacement;
// writers hold the update store's file lock for the whole read-merge-write.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "helperupdate/authorization.hpp"
#include "privilegedhelper/peer.hpp"

namespace quillmere::privilegedhelper {

using helperupdate::ClientRole;

inline constexpr const char* kLocalRolesFileName = "roles.json";
inline constexpr const char* kLocalRolesTempPrefix = ".roles-";
inline constexpr size_t kMaxLocalRoleBytes = 65536;
inline constexpr size_t kMaxLocalRoles = 16;
inline constexpr std::chrono::seconds kLocalRolesLockTimeout{10};

// The content of roles.json.
struct localRoleTrust {
  int64_t Schema = 0;
  std::vector<ClientRole> Current;
  std::vector<ClientRole> Previous;  // omitted when empty

  template <class V>
  void jsonFields(V& v) {
    v("schema", Schema);
    v("current", Current);
    v("previous", Previous, json::OmitEmpty);
  }
  friend bool operator==(const localRoleTrust&, const localRoleTrust&) = default;
};

// The capabilities of the daemon role and of the update-manager role that the installer and the
// hand-over grant.
const std::vector<std::string>& daemonRoleCapabilities();
const std::vector<std::string>& updateManagerRoleCapabilities();
// The grants for one user: daemon and update manager for the app image, and daemon for the
// daemon image when there is one.
std::vector<ClientRole> installRoleRecords(const std::string& user, const std::string& appImageID,
                                           const std::optional<std::string>& daemonImageID);

// Reads and validates roles.json. A missing file gives the system's does-not-exist error
// (isNotExist), which writers test for.
Result<localRoleTrust> readLocalRoles();

// The caller's identity completed from the store (current roles, then previous ones). An error
// refuses the caller.
Result<PeerIdentity> authorizeLocalPeer(const PeerEvidence& evidence, PeerIdentity identity);
Result<PeerIdentity> authorizeLocalRoles(const PeerEvidence& evidence, const std::vector<ClientRole>& roles,
                                         PeerIdentity identity);

// Merges `roles` into the store under the store lock, waiting for it at most 10 seconds.
Status writeLocalRoles(const std::vector<ClientRole>& roles);
// The same with the lock already held by the caller.
Status writeLocalRolesUnlocked(const std::vector<ClientRole>& roles);

// The users' new roles replace their current ones, which become their previous ones; other
// users' roles stay. Writing a user's current roles again changes nothing.
localRoleTrust mergeLocalRoles(const localRoleTrust& stored, const std::vector<ClientRole>& roles);
bool sameCurrentRoleEnrollment(const std::vector<ClientRole>& current, const std::vector<ClientRole>& roles,
                               const std::set<std::string>& users);

// Creates the directory (mode 0700) when missing and checks that it and every parent up to "/"
// is a real directory owned by root and writable by nobody else. Runs only as root.
Status prepareLocalRoleRoot(const std::string& dir);
// An open executable named by a role: a regular file owned by root, not writable by group or
// others, with one hard link.
Status validateLocalRoleImage(int fd);
// The role file: as an image, and private.
Status validateLocalRoleFile(int fd);
Status syncLocalRoleRoot(const std::string& dir);

// Runs `work` holding the update store's lock, taken within the context.
Status withLocalRolesLock(const Context& ctx, const std::function<Status()>& work);

}  // namespace quillmere::privilegedhelper
