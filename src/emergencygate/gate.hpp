// The managed desktop-app executable rule: which executables count as the desktop app that the
// console user may use to change system state.
#pragma once

#include <string_view>

namespace quillmere::emergencygate {

bool isManagedDarwinDesktopAppExecutable(std::string_view path);

}  // namespace quillmere::emergencygate
