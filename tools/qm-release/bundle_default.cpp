// Stand-in for the bundle command while this build has none; a strong definition of
// runBundleCommand elsewhere in the program replaces it at link time.
#include <cstdio>

#include "commands.hpp"

__attribute__((weak)) int runBundleCommand(const std::vector<std::string>& /*args*/) {
  std::fputs("bundle command not built\n", stderr);
  return 1;
}
