#include "privilegedhelper/local_roles.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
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

// The last decoded store, with the current roles followed by the previous ones, the bytes it was
// decoded from and the identity of the file they were read from. Every read still opens the file
// and runs every check on it; reading and decoding are skipped only while the open file shows the
// same device, inode, size, modification and change times, and those times lie at least
// kLocalRolesSettle before the moment the cached bytes were read (a write within the file system's
// timestamp granularity could otherwise leave both times unchanged). Otherwise the file is read,
// and decoded unless its bytes are the cached ones.
struct CachedRoles {
  std::string data;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{}, ctime{};
  bool settled = false;
  localRoleTrust trust;
  std::vector<ClientRole> all;
};
constexpr std::chrono::seconds kLocalRolesSettle{1};
std::mutex gCachedMu;
std::shared_ptr<const CachedRoles> gCached;

bool sameTime(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool sameFile(const CachedRoles& c, const struct stat& st) {
  return c.settled && c.dev == st.st_dev && c.ino == st.st_ino && c.size == st.st_size &&
         sameTime(c.mtime, st.st_mtim) && sameTime(c.ctime, st.st_ctim);
}

// Whether `t` lies at least the settle time before `now`.
bool settledBefore(const timespec& t, const timespec& now) {
  auto at = std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
  auto current = std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
  return at + kLocalRolesSettle <= current;
}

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

namespace {

// readLocalRoles, shared with the other readers of the same file.
Result<std::shared_ptr<const CachedRoles>> loadLocalRoles() {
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
  {
    std::lock_guard lk(gCachedMu);
    if (gCached && sameFile(*gCached, opened)) return gCached;
  }
  timespec readAt{};
  ::clock_gettime(CLOCK_REALTIME, &readAt);
  auto data = TRY(readAtMost(fd->get(), kMaxLocalRoleBytes + 1));
  if (data.size() > kMaxLocalRoleBytes) return fail("helper role trust too large");
  auto cached = std::make_shared<CachedRoles>();
  std::shared_ptr<const CachedRoles> last;
  {
    std::lock_guard lk(gCachedMu);
    last = gCached;
  }
  if (last && last->data == data) {
    cached->trust = last->trust;
    cached->all = last->all;
  } else {
    localRoleTrust& trust = cached->trust;
    TRY(decodeUpdate(data, trust));
    if (trust.Schema != 1 || trust.Current.empty() || trust.Current.size() > kMaxLocalRoles ||
        trust.Previous.size() > kMaxLocalRoles) {
      return fail("helper role trust schema invalid");
    }
    cached->all = trust.Current;
    cached->all.insert(cached->all.end(), trust.Previous.begin(), trust.Previous.end());
  }
  cached->data = std::move(data);
  cached->dev = opened.st_dev;
  cached->ino = opened.st_ino;
  cached->size = opened.st_size;
  cached->mtime = opened.st_mtim;
  cached->ctime = opened.st_ctim;
  // Reused only when the bytes cannot have changed without the times showing it; a file that
  // changed too recently is read again next time.
  cached->settled = settledBefore(opened.st_mtim, readAt) && settledBefore(opened.st_ctim, readAt);
  std::shared_ptr<const CachedRoles> out = std::move(cached);
  std::lock_guard lk(gCachedMu);
  gCached = out;
  return out;
}

}  // namespace

Result<localRoleTrust> readLocalRoles() {
  return TRY(loadLocalRoles())->trust;
}

Result<PeerIdentity> authorizeLocalPeer(const PeerEvidence& evidence, PeerIdentity identity) {
  auto stored = TRY(loadLocalRoles());
  // The current roles followed by the previous ones.
  return authorizeLocalRoles(evidence, stored->all, std::move(identity));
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
    // The grant test passes only for a role of the evidence's user and image, so a role of another
    // user or image grants none of its capabilities and is not tested for each of them. For a role
    // that matches, the test over the whole list (which holds the role) answers as over the role
    // alone: only the evidence itself can still fail it.
    if (role.User != evidence.User || role.ImageID != evidence.ImageID) continue;
    for (const auto& cap : role.Capabilities) {
      if (!helperupdate::AuthorizePeer(evidence, roles, role.Role, cap)) continue;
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
