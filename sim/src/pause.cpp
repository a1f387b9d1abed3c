#include "pause.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common.hpp"

namespace qmsim {
namespace {

constexpr useconds_t kPollMicros = 10000;

struct HeldCall {
  std::string record;  // full path
  pid_t pid = 0;
  std::string line;  // "PID ARGS..."
};

// The live held calls of a tool, oldest first. Records of calls that died while held are
// dropped.
std::vector<HeldCall> heldCalls(const std::string& tool) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(pausedDir(tool).c_str())) {
    while (auto* e = ::readdir(d))
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  std::vector<HeldCall> out;
  for (auto& n : names) {
    HeldCall c;
    c.record = pausedDir(tool) + "/" + n;
    auto dash = n.rfind('-');
    auto pid = dash == std::string::npos ? std::nullopt : parseDecimal(n.substr(dash + 1));
    auto text = readFile(c.record);
    if (!pid || !text) continue;
    c.pid = static_cast<pid_t>(*pid);
    if (!processAlive(c.pid)) {
      ::unlink(c.record.c_str());
      continue;
    }
    c.line = trim(*text);
    out.push_back(std::move(c));
  }
  return out;
}

int usage() {
  std::fprintf(stderr,
               "usage: qm-sim-pause list TOOL\n"
               "       qm-sim-pause wait TOOL [SECONDS]\n"
               "       qm-sim-pause release TOOL PID|all\n"
               "       qm-sim-pause hold TOOL PID [ARGS...]\n"
               "TOOL is launchctl or ditto\n");
  return 2;
}

}  // namespace

bool isPausableTool(const std::string& tool) {
  return tool == "launchctl" || tool == "ditto";
}

std::string pausedDir(const std::string& tool) {
  return std::string(kStateDir) + "/paused/" + tool;
}

bool makePausedDir(const std::string& tool) {
  std::string base = std::string(kStateDir) + "/paused";
  for (auto& d : {base, pausedDir(tool)}) {
    if (!mkdirs(d, 01777) || ::chmod(d.c_str(), 01777) != 0) return false;
  }
  return true;
}

void holdIfPaused(const std::string& tool, pid_t pid, const std::vector<std::string>& args) {
  const std::string sw = "pause-" + tool;
  if (!switchOn(sw)) return;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%020lld-%d", static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec,
                static_cast<int>(pid));
  std::string record = pausedDir(tool) + "/" + stamp;
  std::string line = std::to_string(pid);
  for (auto& a : args) line += " " + a;
  // Without a record (a folder this user cannot write) the call is still held; only turning
  // the switch off lets it go. The record is written under a hidden name and renamed into place,
  // so `list` and `wait` never read one that is still empty.
  const std::string hidden = pausedDir(tool) + "/." + stamp;
  bool recorded = writeFile(hidden, line + "\n", 0644) && ::rename(hidden.c_str(), record.c_str()) == 0;
  if (!recorded) ::unlink(hidden.c_str());
  for (;;) {
    if (!switchOn(sw)) {
      if (recorded) ::unlink(record.c_str());
      return;
    }
    if (recorded && !pathExists(record)) return;
    if (!processAlive(pid)) break;  // the call was killed while held (a script's hold outlives it)
    ::usleep(kPollMicros);
  }
  if (recorded) ::unlink(record.c_str());
}

int pauseMain(int argc, char** argv) {
  if (argc < 3) return usage();
  std::string cmd = argv[1], tool = argv[2];
  if (!isPausableTool(tool)) return usage();
  if (cmd == "list" && argc == 3) {
    for (auto& c : heldCalls(tool)) std::printf("%s\n", c.line.c_str());
    return 0;
  }
  if (cmd == "wait" && (argc == 3 || argc == 4)) {
    auto secs = argc == 4 ? parseDecimal(argv[3]) : std::optional<long long>(10);
    if (!secs) return usage();
    for (long long waited = 0;; waited += kPollMicros) {
      auto calls = heldCalls(tool);
      if (!calls.empty()) {
        std::printf("%s\n", calls.front().line.c_str());
        return 0;
      }
      if (waited >= *secs * 1000000) break;
      ::usleep(kPollMicros);
    }
    std::fprintf(stderr, "qm-sim-pause: no %s call is held\n", tool.c_str());
    return 1;
  }
  if (cmd == "release" && argc == 4) {
    std::string which = argv[3];
    auto pid = parseDecimal(which);
    if (which != "all" && !pid) return usage();
    int released = 0;
    for (auto& c : heldCalls(tool))
      if (which == "all" || c.pid == *pid) released += ::unlink(c.record.c_str()) == 0;
    if (released == 0 && which != "all") {
      std::fprintf(stderr, "qm-sim-pause: no held %s call of pid %s\n", tool.c_str(), which.c_str());
      return 1;
    }
    return 0;
  }
  if (cmd == "hold" && argc >= 4) {
    auto pid = parseDecimal(argv[3]);
    if (!pid) return usage();
    holdIfPaused(tool, static_cast<pid_t>(*pid), std::vector<std::string>(argv + 4, argv + argc));
    return 0;
  }
  return usage();
}

}  // namespace qmsim
