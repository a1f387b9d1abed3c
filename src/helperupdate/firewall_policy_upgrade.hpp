// Widening an enrolled store's trust policy in its one controlled case: a standard "windows"
// release policy from before the guest firewall capability becomes the standard policy that
// includes it, for the same signer, together with a signed candidate that asks for the new
// capability and is staged at the same time. Every other policy is refused, so a store enrolled
// for "darwin" always answers "firewall policy migration trust target mismatch".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/io.hpp"
#include "helperupdate/authorization.hpp"
#include "helperupdate/store.hpp"

namespace quillmere::helperupdate {

// The standard "windows" capability sets before and after the guest firewall capability.
std::vector<std::string> previousWindowsCapabilities();
std::vector<std::string> currentWindowsCapabilities();

// Same number of entries, none repeated in `a`, each of `a` in `b` (exact comparison).
bool sameCapabilities(const std::vector<std::string>& a, const std::vector<std::string>& b);

// Re-validates the store directory, then migrates under the store lock and returns the policy in
// force afterwards. The state file is never changed; the candidate is only staged.
Result<Policy> UpgradeFirewallPolicy(const Context& ctx, const ProtectedStore& store, std::string_view expectedKey,
                                     std::string_view authorization, std::string_view signature, Reader& candidate);

}  // namespace quillmere::helperupdate
