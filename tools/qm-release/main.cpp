// qm-release: makes signed helper releases.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "commands.hpp"

namespace {

void usage() {
  std::fputs(
      "usage: qm-release COMMAND [OPTIONS]\n"
      "commands:\n"
      "  keygen     make an Ed25519 release signing key pair\n"
      "  bundle     make a helper.app release archive\n"
      "  authorize  write an authorization document for a release artifact\n"
      "  sign       sign an authorization document into an envelope\n"
      "run 'qm-release COMMAND --help' for the options of a command\n",
      stderr);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    usage();
    return 2;
  }
  std::string_view command = argv[1];
  std::vector<std::string> args(argv + 2, argv + argc);
  if (command == "keygen") return runKeygenCommand(args);
  if (command == "authorize") return runAuthorizeCommand(args);
  if (command == "sign") return runSignCommand(args);
  if (command == "bundle") return runBundleCommand(args);
  if (command == "help" || command == "--help" || command == "-h") {
    usage();
    return 0;
  }
  std::fprintf(stderr, "qm-release: unknown command %s\n", std::string(command).c_str());
  usage();
  return 2;
}
