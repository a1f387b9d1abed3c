#include "base/log.hpp"

#include <unistd.h>

#include <ctime>
#include <mutex>

namespace quillmere {

void writeWarnLine(std::string_view message) {
  static std::mutex mu;
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  std::string line = fmt::format("{} WARN {}\n", stamp, message);
  std::lock_guard lk(mu);
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

LogSink& logSink() {
  static LogSink sink = writeWarnLine;
  return sink;
}

void logLine(std::string_view message) {
  auto& sink = logSink();
  if (sink) sink(message);
}

}  // namespace quillmere
