// The installer's enrollment of the machine's update trust: run as root from the installed helper
// executable, it builds the trust policy from the compiled release key and the accounts of the
// local role store, proves that the running program is the signed release it is given, and then
// either enrolls the protected store or opens an ordinary update transaction for the release.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "helperupdate/authorization.hpp"
#include "privilegedhelper/local_roles.hpp"
#include "privilegedhelper/peer.hpp"

namespace quillmere::privilegedhelper {

inline constexpr std::string_view kEnrollUpdateFlag = "--quillmere-helper-enroll-update";
inline constexpr size_t kMaxEnrollmentEnvelopeBytes = 131072;

// The release capabilities that an enrolled Mac grants, in this order.
const std::vector<std::string>& enrollmentCapabilities();

// The compiled release key: 32 bytes decoded from standard base64, surrounding white space ignored.
Result<std::string> enrollmentPublicKey();
Result<std::string> decodeReleaseTrustKey(std::string_view text);

// The policy that enrollment installs for `key` and the users of the current local roles (each
// user once, in order of first occurrence).
helperupdate::Policy enrollmentPolicy(std::string_view key, const localRoleTrust& roles);

// The root checks: a non-zero 32-bit decimal user, run as root, from the installed helper
// executable, which is root-owned, singly linked and written by nobody else. Returns the
// executable path and the installing account's identity (User and UID only).
Result<std::pair<std::string, PeerIdentity>> verifyEnrollmentInstaller(const std::string& user);

Status enrollInstalledUpdateWithAuthority(const Context& ctx, const std::string& user,
                                          const std::string& authorizationPath, const std::string& artifactPath);
Status enrollInstalledUpdate(const Context& ctx, const std::string& user, const std::string& authorizationPath,
                             const std::string& artifactPath);

}  // namespace quillmere::privilegedhelper
