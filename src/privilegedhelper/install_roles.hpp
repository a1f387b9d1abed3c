// The installer's command that records, in the local role store, which executable images of the
// desktop app may talk to the helper for one user. It runs once as root from the installed helper.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace quillmere::privilegedhelper {

inline constexpr const char* kInstallRolesFlag = "--quillmere-helper-install-roles";
inline constexpr const char* kInstallWorkBundle =
    "/Library/PrivilegedHelperTools/com.quillmere.install-work/clients.app";
inline constexpr const char* kCodesignTool = "/usr/bin/codesign";
inline constexpr std::chrono::seconds kCodesignTimeout{5};

// Exit status 0 when the roles were written, 1 when the command failed, 2 when it is malformed.
int runInstallRoles(const std::vector<std::string>& args);

// The 40-digit code-directory hash of a protected executable, measured by the code-signing tool.
Result<std::string> installedFileCDHash(const std::string& path);
// The hash of the first whole line "CDHash=" followed by 40 lower-case hexadecimal digits.
Result<std::string> cdHashFromCodesignOutput(std::string_view output);

}  // namespace quillmere::privilegedhelper
