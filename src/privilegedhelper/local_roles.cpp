#include "privilegedhelper/local_roles.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "base/fs.hpp"
#include "base/io.hpp"
#include "base/strings.hpp"
#include "helperupdate/store.hpp"
#include "platform/ops.hpp"
#include "privilegedhelper/protocol.hpp"

namespace quillmere::privilegedhelper {

namespace {

std::string installedRoot() {
  return platform::ops().installedUpdateRoot();
}

std::vector<ClientRole> rolesOfUser(const std::vector<ClientRole>& roles, const std::string& user) {
  std::vector<ClientRole> out;
  for (const auto& r : roles) {
    if (r.User == user) out.push_back(r);
  }
  return out;
}

// The last decoded store and the bytes it was decoded from: every read opens, checks and reads the
// file, and decodes it only when the bytes differ.
struct DecodedRoles {
  std::string data;
  localRoleTrust trust;
};
std::mutex gDecodedMu;
std::optional<DecodedRoles> gDecoded;

Error errorOf(const Status& s) {
  return s ? Error() : s.error();
}

}  // namespace

const std::vector<std::string>& daemonRoleCapabilities() {
  static const std::vector<std::string> caps = {"nfs_config_v1", "nfs_access_probe_v1", "wsl_install_v1",
                                                "client_trust_update_v1", "guest_runtime_firewall_v1"};
  return caps;
}

const std::vector<std::string>& updateManagerRoleCapabilities() {
  static const std::vector<std::string> caps = {"background_update_v1", "client_trust_update_v1"};
  return caps;
}

std::vector<ClientRole> installRoleRecords(const std::string& user, const std::string& appImageID,
                                           const std::optional<std::string>& daemonImageID) {
  std::vector<ClientRole> roles = {
      {std::string(helperupdate::RoleDaemon), user, appImageID, daemonRoleCapabilities()},
      {std::string(helperupdate::RoleUpdateManager), user, appImageID, updateManagerRoleCapabilities()},
  };
  if (daemonImageID)
    roles.push_back({std::string(helperupdate::RoleDaemon), user, *daemonImageID, daemonRoleCapabilities()});
  return roles;
}

namespace {

Status checkRoleImage(const struct stat& st) {
  if (!S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & 022) != 0 || st.st_nlink != 1) {
    return fail("helper install image must be protected root-owned regular file");
  }
  return ok();
}

Status checkRoleFile(const struct stat& st) {
  TRY(checkRoleImage(st));
  if ((st.st_mode & 077) != 0) return fail("helper role file must be private");
  return ok();
}

Result<struct stat> fileStatus(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(Error::fromErrno("stat", errno));
  return st;
}

}  // namespace

Status validateLocalRoleImage(int fd) {
  return checkRoleImage(TRY(fileStatus(fd)));
}

Status validateLocalRoleFile(int fd) {
  return checkRoleFile(TRY(fileStatus(fd)));
}

Result<localRoleTrust> readLocalRoles() {
  const std::string path = installedRoot() + "/" + kLocalRolesFileName;
  // The final name is never followed: a symbolic link there is refused as the wrong type, as is
  // anything put in place of the file between the open and the checks. O_NONBLOCK keeps a FIFO
  // from stalling the open.
  auto fd = openFile(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (!fd) {
    if (fd.error().errnum() == ELOOP) return fail("helper role trust type invalid");
    return fail(fd.error());
  }
  struct stat opened {};
  if (::fstat(fd->get(), &opened) != 0) return fail(Error::fromErrno("stat " + path, errno));
  auto named = TRY(lstatPath(path));
  if (!S_ISREG(opened.st_mode) || !S_ISREG(named.st_mode) || opened.st_dev != named.st_dev ||
      opened.st_ino != named.st_ino) {
    return fail("helper role trust type invalid");
  }
  TRY(checkRoleFile(opened));  // the status just read is the open file's
  auto data = TRY(readAtMost(fd->get(), kMaxLocalRoleBytes + 1));
  if (data.size() > kMaxLocalRoleBytes) return fail("helper role trust too large");
  {
    std::lock_guard lk(gDecodedMu);
    if (gDecoded && gDecoded->data == data) return gDecoded->trust;
  }
  localRoleTrust trust;
  TRY(decodeUpdate(data, trust));
  if (trust.Schema != 1 || trust.Current.empty() || trust.Current.size() > kMaxLocalRoles ||
      trust.Previous.size() > kMaxLocalRoles) {
    return fail("helper role trust schema invalid");
  }
  std::lock_guard lk(gDecodedMu);
  gDecoded = DecodedRoles{std::move(data), trust};
  return trust;
}

Result<PeerIdentity> authorizeLocalPeer(const PeerEvidence& evidence, PeerIdentity identity) {
  auto trust = TRY(readLocalRoles());
  std::vector<ClientRole> roles = std::move(trust.Current);
  roles.insert(roles.end(), trust.Previous.begin(), trust.Previous.end());
  return authorizeLocalRoles(evidence, roles, std::move(identity));
}

Result<PeerIdentity> authorizeLocalRoles(const PeerEvidence& evidence, const std::vector<ClientRole>& roles,
                                         PeerIdentity identity) {
  bool listed = std::any_of(roles.begin(), roles.end(), [&](const ClientRole& r) { return r.User == evidence.User; });
  if (!listed) return fail("helper caller account is not installed");
  identity.User = evidence.User;
  identity.StartIdentity = evidence.StartIdentity;
  identity.ImageID = evidence.ImageID;
  // A known account's other programs may only ask for the version.
  if (!isManagedDaemonOrApp(identity.Path)) return identity;
  for (const auto& role : roles) {
    for (const auto& cap : role.Capabilities) {
      if (!helperupdate::AuthorizePeer(evidence, {role}, role.Role, cap)) continue;
      if (std::find(identity.Capabilities.begin(), identity.Capabilities.end(), cap) == identity.Capabilities.end()) {
        identity.Capabilities.push_back(cap);
      }
      if (role.Role == helperupdate::RoleUpdateManager &&
          (cap == "background_update_v1" || cap == "client_trust_update_v1")) {
        identity.UpdateManager = true;
      } else if (role.Role == helperupdate::RoleDaemon) {
        identity.MutationAllowed = true;
      }
    }
  }
  return identity;
}

bool sameCurrentRoleEnrollment(const std::vector<ClientRole>& current, const std::vector<ClientRole>& roles,
                               const std::set<std::string>& users) {
  return std::all_of(users.begin(), users.end(),
                     [&](const std::string& u) { return rolesOfUser(current, u) == rolesOfUser(roles, u); });
}

localRoleTrust mergeLocalRoles(const localRoleTrust& stored, const std::vector<ClientRole>& roles) {
  std::set<std::string> users;
  for (const auto& r : roles) users.insert(r.User);
  if (sameCurrentRoleEnrollment(stored.Current, roles, users)) return stored;
  localRoleTrust merged;
  merged.Schema = 1;
  merged.Current = roles;
  for (const auto& r : stored.Current) {
    if (users.contains(r.User)) {
      merged.Previous.push_back(r);
    } else {
      merged.Current.push_back(r);
    }
  }
  for (const auto& r : stored.Previous) {
    if (!users.contains(r.User)) merged.Previous.push_back(r);
  }
  return merged;
}

Status prepareLocalRoleRoot(const std::string& dir) {
  if (platform::ops().effectiveUserID() != 0) return fail("helper role installation requires root");
  TRY(mkdirAll(dir, 0700));
  std::string at = cleanPath(dir);
  for (;;) {
    struct stat named {};
    if (::lstat(at.c_str(), &named) != 0 || !S_ISDIR(named.st_mode))
      return fail("helper role parent is not a directory");
    // Opened without following a link, so the status read is that of the directory just seen.
    auto fd = TRY(openFile(at, O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(Error::fromErrno("stat " + at, errno));
    if (st.st_uid != 0 || (st.st_mode & 022) != 0) return fail("helper role parent is not protected root authority");
    if (at == "/" || at == ".") break;
    at = dirName(at);
  }
  return ok();
}

Status syncLocalRoleRoot(const std::string& dir) {
  return flushDir(dir, platform::ops().fullFlush);
}

Status withLocalRolesLock(const Context& ctx, const std::function<Status()>& work) {
  const std::string dir = installedRoot();
  TRY(prepareLocalRoleRoot(dir));
  auto store = TRY(helperupdate::NewProtectedStore(dir));
  auto lock = store.Lock(ctx);
  if (!lock) return fail(Error::join({lock.error(), errorOf(store.Close())}));
  Status done = work();
  lock->unlock();
  Error err = Error::join({errorOf(done), errorOf(store.Close())});
  if (err) return fail(err);
  return ok();
}

Status writeLocalRoles(const std::vector<ClientRole>& roles) {
  auto [ctx, cancel] = withTimeout(background(), kLocalRolesLockTimeout);
  ScopedCancel done(cancel);
  return withLocalRolesLock(ctx, [&] { return writeLocalRolesUnlocked(roles); });
}

Status writeLocalRolesUnlocked(const std::vector<ClientRole>& roles) {
  if (roles.empty() || roles.size() > kMaxLocalRoles) return fail("helper install roles missing");
  const std::string dir = installedRoot();
  TRY(prepareLocalRoleRoot(dir));
  localRoleTrust next{.Schema = 1, .Current = roles, .Previous = {}};
  if (auto stored = readLocalRoles()) {
    next = mergeLocalRoles(*stored, roles);
  } else if (!isNotExist(stored.error())) {
    return fail(stored.error());
  }
  if (next.Current.size() > kMaxLocalRoles || next.Previous.size() > kMaxLocalRoles) {
    return fail("helper installed role capacity exceeded");
  }
  const std::string data = json::encode(next);

  // The directory was just checked by path; the handle is opened without following a link.
  auto root = TRY(ConfinedDir::open(dir));
  return atomicWriteBeneath(root, kLocalRolesFileName, data, 0600, kLocalRolesTempPrefix, platform::durableOps());
}

}  // namespace quillmere::privilegedhelper
