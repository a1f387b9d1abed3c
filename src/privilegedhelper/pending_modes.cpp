// The modes that an installer or launchd runs besides the daemon. Until their own units are built
// into this helper, each fails with status 1.
#include "privilegedhelper/run.hpp"

namespace quillmere::privilegedhelper {

int runUpdateEnrollment(const std::vector<std::string>&) {
  return 1;
}
}  // namespace quillmere::privilegedhelper
