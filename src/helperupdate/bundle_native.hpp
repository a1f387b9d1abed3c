// Installation of a verified stored app bundle at the helper's fixed place outside the store: a
// candidate copy beside the installed bundle, its permissions normalised, checked by the system's
// code-signing verifier and against the signed authorization, the old bundle moved aside into the
// store, and the switch by rename. Refused unless the state carries an update transaction.
#pragma once

#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "helperupdate/authorization.hpp"
#include "helperupdate/store.hpp"

namespace quillmere::helperupdate {

// Where launchd runs the helper from; keeping it fixed keeps the installation's identity.
inline constexpr std::string_view stableHelperBundlePath =
    "/Library/PrivilegedHelperTools/com.quillmere.privilegedhelper.app";

// The programs the check and the copy run, by their exact paths.
inline constexpr std::string_view dittoProgram = "/usr/bin/ditto";
inline constexpr std::string_view plutilProgram = "/usr/bin/plutil";
inline constexpr std::string_view codesignProgram = "/usr/bin/codesign";

// Checks the executable `executable` (which must be "<bundle>/Contents/MacOS/quillmere") of a
// bundle against the authorization's entry identity and bundle identifier, then runs the system's
// code-signing verifier over the bundle.
Status verifyNativeBundle(const Context& ctx, const std::string& executable, const Authorization& a);

// Installs the stored version at `installed` (an ".app" path) and returns the installed executable.
// At every instant `installed` holds the old bundle, nothing, or the new bundle, and the old one is
// at `installed` or moved aside in the store as "displaced-<tag>.app".
Result<std::string> installVerifiedBundle(const Context& ctx, const ProtectedStore& store, const std::string& installed,
                                          const Version& v);

// Directories 0755; regular files keep their execute bits and become owner read-write, group and
// other read; symbolic links are left alone and never followed; anything else is refused.
Status normalizeInstalledBundle(const std::string& bundle);

// Installs the store's active version at `installed` (the stable path by default).
Result<std::string> materializeStableBundle(const Context& ctx, const ProtectedStore& store,
                                            const std::string& installed = std::string(stableHelperBundlePath));

// Both the state's current version and the recovery version must be app bundles.
Status validateNativeStoreLayout(const ProtectedStore& store);

}  // namespace quillmere::helperupdate
