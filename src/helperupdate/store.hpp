// The protected update store: one root-owned private directory reached only through a confining
// directory handle, the file lock that serialises its writers across processes, the safe open of
// every protected file, atomic replacement of small files, and the state file.
//
// ProtectedStore is the one object the update engine sees, as its repository and its release
// slots. Its members are defined by concern, one file each:
//   store.cpp        opening and the root rule, the lock, the safe open, atomic writes, the state
//                    file, the policy and the recovery record
//   store_slots.cpp  release slots: staging, unpacking of app bundles (with bundle_extract.cpp),
//                    verification, activation and the bundle copy
// Enrollment and the recovery copy (store_enroll.cpp), the canary (store_canary.cpp) and the
// clean-up after a transaction (store_cleanup.cpp) work on a store from outside (enrollment.hpp);
// the engine sees the store itself as its Repository and Slots (update_interfaces.hpp). The durable steps (full flush,
// rename) and the identity checks go through the platform seam (platform/ops.hpp).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/io.hpp"
#include "base/json.hpp"
#include "helperupdate/authorization.hpp"
#include "helperupdate/bundle_index.hpp"
#include "helperupdate/state.hpp"
#include "helperupdate/update_interfaces.hpp"

namespace quillmere::helperupdate {

// Fixed names inside the store.
inline constexpr std::string_view StateFileName = "state.json";
inline constexpr std::string_view PolicyFileName = "policy.json";
inline constexpr std::string_view RecoveryFileName = "recovery.json";
inline constexpr std::string_view LockFileName = "update.lock";
inline constexpr std::string_view ActiveFileName = "active";
inline constexpr std::string_view RolesFileName = "roles.json";

// Read bounds: a file of this many bytes or more is refused.
inline constexpr size_t maxStateBytes = 524288;
inline constexpr size_t maxMetadataBytes = 131072;
inline constexpr size_t maxBundleIndexBytes = 16777216;

// Period of the lock poll.
inline constexpr std::chrono::milliseconds lockPollInterval{20};

// "<sha256>.zip" for an app bundle, "<sha256>" for a bare executable.
std::string storedArtifactName(const Authorization& a);

class ProtectedStore final : public Repository, public Slots {
 public:
  ProtectedStore() = default;
  ProtectedStore(ProtectedStore&&) noexcept = default;
  ProtectedStore& operator=(ProtectedStore&&) noexcept = default;

  // Closes the directory handle.
  Status Close();
  // The absolute path of the store directory.
  const std::string& path() const { return path_; }
  // The confining handle on the store directory.
  const ConfinedDir& root() const { return root_; }
  bool enrollment() const { return enrollment_; }

  // Re-validates the store directory by the root rule.
  Status validateAuthority() const;

  // Waits for the store's single update lock, polling every 20 ms, until held or until the
  // context ends (its error is returned).
  Result<UpdateLock> Lock(const Context& ctx) const override;
  Result<State> Read(const Context& ctx) const override;
  Status Save(const Context& ctx, const State& state) const override;

  // Replaces `name` through a fresh ".write-<id>": write, full flush, close, rename, directory
  // flush. A failure leaves the old file untouched.
  Status atomicWrite(std::string_view name, std::string_view data, mode_t mode) const;
  // Safe open and a read of fewer than 131,072 bytes.
  Result<std::string> readSmall(std::string_view name) const;
  // The safe-open check of an opened protected file against its name in the store.
  Status verifyFile(std::string_view name, int fd) const;
  // Opens a protected file read-only through the handle (no symbolic link followed) and applies
  // the safe-open check.
  Result<UniqueFd> openProtected(std::string_view name) const;

  // The installed policy and the recovery version.
  Result<::quillmere::helperupdate::Policy> Policy() const;
  Result<Version> RecoveryVersion() const;
  // Absolute path of the recovery executable; never fails.
  std::string RecoveryPath() const;

  // Release slots (staging, verification, activation), defined in store_slots.cpp.
  Status Stage(const Context& ctx, const Authorization& a, Reader& artifact) const override;
  // Unpacks the archive from `archive`, the descriptor whose bytes were just proved to be the
  // authorized ones (never re-opened by name).
  Status stageBundle(const Context& ctx, const Authorization& a, UniqueFd archive) const;
  Status Verify(const Context& ctx, const Version& v) const override;
  Status verifyArtifact(const Context& ctx, const Authorization& a) const;
  // The same over an opened stored artifact (read from its current offset).
  Status verifyArtifactFd(const Context& ctx, const Authorization& a, int fd) const;
  Status verifyBundleAt(const Context& ctx, std::string_view dir, const Authorization& a) const;
  Result<bundleIndex> readBundleIndex(const Authorization& a) const;
  Status Activate(const Context& ctx, const Version& v) const override;
  Result<std::string> ActivePath() const;
  Result<Version> ActiveVersion() const;
  // Copies the bundle directory `from` to the new directory `to`, both in the store; the copy is
  // durable when it returns (one flush of the file system after every file and directory).
  Status copyBundle(const Context& ctx, std::string_view from, std::string_view to) const;

 private:
  friend Result<ProtectedStore> openStore(const std::string& path, bool enrollment);
  ConfinedDir root_;
  std::string path_;
  bool enrollment_ = false;
};

Result<ProtectedStore> NewProtectedStore(const std::string& path);
Result<ProtectedStore> NewEnrollmentStore(const std::string& path);

// Validates the store directory by the root rule and returns a confining handle on exactly the
// directory that was validated.
Result<ConfinedDir> openPrivilegedRoot(const std::string& path);
// The store directory must be a private directory (no link, mode & 077 == 0) owned by root, and
// the process must run as root.
Status validatePrivilegedRoot(const std::string& path);
// The opened file has one link, belongs to the effective user and is private.
Status validateUpdateFile(int fd);

}  // namespace quillmere::helperupdate
