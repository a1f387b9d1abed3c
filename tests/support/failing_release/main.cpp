// A helper release that cannot prove itself: its daemon mode exits with status 1 as soon as it
// starts, before it listens. Every other mode is the helper's own, so it can still be bundled,
// signed, staged and installed like any release.
#include <cstdio>
#include <string>
#include <vector>

#include "privilegedhelper/run.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  if (args.size() >= 2 && args[1] == "--quillmere-privileged-helper") {
    std::fputs("failing test release: the daemon exits at start\n", stderr);
    return 1;
  }
  auto [handled, status] = quillmere::privilegedhelper::RunIfRequested(args);
  return handled ? status : 2;
}
