// Enrollment of the protected store (the trust policy, the first current version and the
// independent recovery copy that the recovery job runs from), the store's private write-and-read
// test, and the removal of the bundles that a finished transaction moved aside.
//
// store_enroll.cpp owns Enroll and copyRecovery, store_canary.cpp Canary, store_cleanup.cpp
// CleanupTransactionArtifacts. The readers Policy, RecoveryVersion and RecoveryPath are members
// of ProtectedStore.
#pragma once

#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "helperupdate/authorization.hpp"
#include "helperupdate/store.hpp"

namespace quillmere::helperupdate {

inline constexpr std::string_view RecoveryExecutableName = "recovery";
inline constexpr std::string_view RecoveryBundleName = "recovery.app";

// Under the store lock: refuses an enrolled (or unreadable) store, verifies the envelope with the
// given policy above sequence 0, stages the release, makes the recovery copy, writes
// recovery.json, activates the release, saves the first state and writes policy.json last, so an
// interrupted enrollment leaves a store that is not yet enrolled. Earlier steps are not undone.
Status Enroll(const Context& ctx, const ProtectedStore& store, std::string_view authorization,
              std::string_view signature, Reader& release, const Policy& policy);

// Copies the stored version to "recovery.app" (an app bundle) or "recovery" (an executable),
// exclusively, byte for byte, makes the copy durable (a bundle: every file and directory written,
// then one flush of the file system) and flushes the store directory before returning: once the
// store names the copy, it survives a power loss complete.
Status copyRecovery(const Context& ctx, const ProtectedStore& store, const Version& v);

// Writes 32 random bytes to a fresh private file of the store, flushes them, reads them back and
// removes the file on every way out: "helper private canary failed" when they differ.
Status Canary(const Context& ctx, const ProtectedStore& store);

// For the finished (committed or rolled back) transaction `transaction` of the state: verifies
// the current and previous versions, then removes every "displaced-<id>-<attempt>-<digest12>.app"
// that its worker runs can have made, and flushes the store directory.
Status CleanupTransactionArtifacts(const Context& ctx, const ProtectedStore& store, std::string_view transaction);

// "displaced-<transaction>-<attempt>-<first 12 digits of sha256>.app".
std::string displacedBundleName(std::string_view transaction, uint32_t attempt, std::string_view sha256);

}  // namespace quillmere::helperupdate
