#include <cstdio>
#include <cstring>
#include <string>

#include "common.hpp"
#include "tools.hpp"

int main(int argc, char** argv) {
  using namespace qmsim;
  std::string name = baseName(argv[0]);
  // "qm-sim-tools NAME ARGS..." runs NAME directly (handy outside the sandbox).
  if (name == "qm-sim-tools" && argc > 1) {
    name = argv[1];
    ++argv;
    --argc;
  }
  struct Entry {
    const char* name;
    int (*fn)(int, char**);
  };
  static const Entry entries[] = {
      {"launchd", launchdMain},
      {"launchctl", launchctlMain},
      {"nfsd", nfsdMain},
      {"rpcinfo", rpcinfoMain},
      {"mount_nfs", mountNfsMain},
      {"codesign", codesignMain},
      {"plutil", plutilMain},
      {"stat", statMain},
      {"ls", lsMain},
      {"xattr", xattrMain},
      {"qm-sim-switch", switchMain},
      {"qm-sim-pause", pauseMain},
  };
  for (auto& e : entries)
    if (name == e.name) return e.fn(argc, argv);
  std::fprintf(stderr, "qm-sim-tools: unknown program %s\n", name.c_str());
  return 127;
}
