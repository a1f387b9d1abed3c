// The diagnostic log: one warning-level record per call, one line on standard error made of the
// date and time, the level word "WARN" and the message. Safe from many threads at once.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>

namespace quillmere {

// Writes one line "YYYY/MM/DD HH:MM:SS WARN message" with a single write call.
void writeWarnLine(std::string_view message);

// Formats with {fmt} and logs through the replaceable log operation (see platform/ops.hpp).
void logLine(std::string_view message);

template <class... Args>
void logf(fmt::format_string<Args...> f, Args&&... args) {
  logLine(fmt::format(f, std::forward<Args>(args)...));
}

// Where logLine sends its text; the platform table installs it, tests may replace it.
using LogSink = std::function<void(std::string_view)>;
LogSink& logSink();

}  // namespace quillmere
