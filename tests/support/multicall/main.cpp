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
//   qm-e2e-multicall --hello-then-exec PROGRAM [ARG...]   connect, say hello, print the reply,
//                                                         then exec PROGRAM with the connection
//                                                         open (its number in QM_HELPER_FD)
//   qm-e2e-multicall --send-inherited LINE...             on the connection of QM_HELPER_FD,
//                                                         send each line and print each reply;
//                                                         then "closed" or "open"
//   qm-e2e-multicall [qm-client arguments]                the protocol client
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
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

// Reads one line (without its line feed); false at the end of the stream.
bool readLine(int fd, std::string& line) {
  line.clear();
  char c;
  for (;;) {
    ssize_t r = ::read(fd, &c, 1);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    if (c == '\n') return true;
    line.push_back(c);
  }
}

// A process that is verified when it connects and then becomes another program on the same
// connection.
int helloThenExec(const std::vector<std::string>& args) {
  if (args.size() < 3) return 2;
  auto fd = dialDarwin(background(), kHelperSocketPath);
  if (!fd) return 3;
  const std::string hello = R"({"id":1,"op":"hello","payload":{"app_version":"e2e","protocol_version":1}})"
                            "\n";
  std::string reply;
  if (::write(fd->get(), hello.data(), hello.size()) != static_cast<ssize_t>(hello.size()) ||
      !readLine(fd->get(), reply)) {
    return 3;
  }
  std::printf("%s\n", reply.c_str());
  std::fflush(stdout);
  int keep = fd->release();
  ::fcntl(keep, F_SETFD, 0);
  ::setenv("QM_HELPER_FD", std::to_string(keep).c_str(), 1);
  std::vector<char*> argv;
  for (size_t i = 2; i < args.size(); ++i) argv.push_back(const_cast<char*>(args[i].c_str()));
  argv.push_back(nullptr);
  ::execv(argv[0], argv.data());
  std::perror("execv");
  return 4;
}

int sendInherited(const std::vector<std::string>& args) {
  const char* env = std::getenv("QM_HELPER_FD");
  if (!env) return 2;
  int fd = std::atoi(env);
  std::string reply;
  for (size_t i = 2; i < args.size(); ++i) {
    std::string line = args[i] + "\n";
    if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) break;
    if (!readLine(fd, reply)) break;
    std::printf("%s\n", reply.c_str());
  }
  // The helper closes a refused connection at once; an open one stays quiet.
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 2000) == 0) {
    std::printf("open\n");
  } else if (!readLine(fd, reply)) {
    std::printf("closed\n");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  if (args.size() >= 2 && args[1] == "--read-greeting") return readGreeting(args);
  if (args.size() >= 2 && args[1] == "--hello-then-exec") return helloThenExec(args);
  if (args.size() >= 2 && args[1] == "--send-inherited") return sendInherited(args);
  if (auto [handled, status] = RunIfRequested(args); handled) return status;
  return qmClientMain(argc, argv);
}
