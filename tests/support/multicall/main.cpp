// qm-e2e-multicall: one executable that is both the privileged helper and a client of it, for the
// end-to-end tests and the demo in the simulated host.
//
// The helper lets the console user's desktop app change state only when the app's executable has
// the helper's own code identity (the same bytes). The product's helper has no client mode, so
// this program carries both: installed as the helper bundle's executable it runs the helper's own
// mode selection (the daemon among them), and installed as the desktop app it is the protocol
// client qm-client, built from that tool's source. Two copies of this one file are then two
// programs with equal code identity, as the released app and helper are.
//
//   qm-e2e-multicall --quillmere-privileged-helper        the helper (any mode flag of the helper)
//   qm-e2e-multicall --read-greeting [--socket PATH]      connect, send nothing, print whatever
//                                                         the helper sends until it closes
//   qm-e2e-multicall [qm-client arguments]                the protocol client
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "privilegedhelper/run.hpp"

int qmClientMain(int argc, char** argv);

namespace {

using namespace quillmere;
using namespace quillmere::privilegedhelper;

// A refused caller is told so before it says anything; a client that writes first may find the
// connection already closed. This reads the helper's first words without sending any.
int readGreeting(const std::vector<std::string>& args) {
  std::string socketPath = kHelperSocketPath;
  for (size_t i = 2; i < args.size(); ++i) {
    if (args[i] == "--socket" && i + 1 < args.size()) {
      socketPath = args[++i];
    } else {
      std::fprintf(stderr, "usage: qm-e2e-multicall --read-greeting [--socket PATH]\n");
      return 2;
    }
  }
  auto fd = dialDarwin(background(), socketPath);
  if (!fd) {
    std::fprintf(stderr, "qm-e2e-multicall: %s\n", fd.error().message().c_str());
    return 3;
  }
  std::string got;
  for (;;) {
    pollfd p{fd->get(), POLLIN, 0};
    int n = ::poll(&p, 1, 10000);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) {
      std::fprintf(stderr, "qm-e2e-multicall: the helper neither wrote nor closed within 10 seconds\n");
      break;
    }
    char buf[4096];
    ssize_t r = ::read(fd->get(), buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;  // closed (a reset after the helper's words counts as closed)
    got.append(buf, static_cast<size_t>(r));
  }
  std::fwrite(got.data(), 1, got.size(), stdout);
  return got.empty() ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  if (args.size() >= 2 && args[1] == "--read-greeting") return readGreeting(args);
  if (auto [handled, status] = RunIfRequested(args); handled) return status;
  return qmClientMain(argc, argv);
}
